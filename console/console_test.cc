#include "console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/feed.h"
#include "testing/memory_file.h"

using namespace std::string_literals;

namespace {

// A pipe in packet mode: each read of it takes exactly one write.
struct Pipe {
  int fd[2];
  Pipe() {
    EXPECT_EQ(pipe2(fd, O_DIRECT), 0);
  }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
};

constexpr MenuChoice UNTOUCHED = 777;

// Runs ops against input fed in pieces and returns one token for each read:
// c reads a choice, w a word into 50 bytes, W a word into 5 bytes, k clears
// a failed status, l skips a line. A read that fails gives F, or E where the
// data ended, plus "!" if it touched the choice.
std::string Trace(const std::vector<std::string>& pieces, const std::string& ops) {
  std::string trace;
  FeedPieces(pieces, [&] {
    for (char op : ops) {
      std::string token;
      MenuChoice choice = UNTOUCHED;
      char word[50] = "garbage";
      if (op == 'c') ConsoleReadChoice(choice);
      if (op == 'w') ConsoleReadWord(word, sizeof word);
      if (op == 'W') ConsoleReadWord(word, 5);
      if (op == 'k') {
        ConsoleClearInput();
        continue;
      }
      if (op == 'l') {
        trace += ConsoleSkipLine() ? "L " : "E ";
        continue;
      }
      switch (ConsoleInputStatus()) {
        case INPUT_GOOD:
          token = op == 'c' ? std::to_string(choice) : "[" + std::string(word) + "]";
          break;
        case INPUT_FAILED:
          token = "F";
          break;
        case INPUT_ENDED:
          token = "E";
          break;
      }
      if (ConsoleInputStatus() != INPUT_GOOD) {
        if (op == 'c' && choice != UNTOUCHED) token += "!";
        if (op != 'c' && word[0] != '\0') token += "!";
      }
      trace += token + " ";
    }
  });
  if (!trace.empty()) trace.pop_back();
  return trace;
}

struct ReadCase {
  std::vector<std::string> pieces;
  std::string ops;
  std::string trace;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << '"';
  for (const std::string& piece : c.pieces)
    *os << testing::PrintToString(piece) << "|";
  *os << "\" " << c.ops << " -> " << c.trace;
}

class ReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, GivesItemsStatusAndPendingRest) {
  EXPECT_EQ(Trace(GetParam().pieces, GetParam().ops), GetParam().trace);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ReadTest,
    testing::Values(ReadCase{{"12\n"}, "cc", "12 E"}, ReadCase{{"12"}, "cc", "12 E"},
                    ReadCase{{"1 abc\n"}, "cw", "1 [abc]"}, ReadCase{{"3abc"}, "cw", "3 [abc]"},
                    ReadCase{{"0x1F 0X1F 0x1f 0X1f 017 0 00004"}, "ccccccc", "31 31 31 31 15 0 4"},
                    ReadCase{{"08"}, "cw", "0 [8]"}, ReadCase{{"09"}, "cw", "0 [9]"},
                    ReadCase{{"0x "}, "cw", "0 [x]"}, ReadCase{{"0Xg"}, "cw", "0 [Xg]"},
                    ReadCase{{"+4 -1 -65535 -0"}, "cccc", "4 65535 1 0"},
                    ReadCase{{"-0x1"}, "c", "65535"},
                    ReadCase{{"65535 0xFFFF 0177777"}, "ccc", "65535 65535 65535"},
                    // Out of range: fails, the choice kept, the whole number consumed.
                    ReadCase{{"65536x"}, "ckw", "F [x]"}, ReadCase{{"-65536x"}, "ckw", "F [x]"},
                    ReadCase{{"4294967295x"}, "ckw", "F [x]"},
                    ReadCase{{"4294967296x"}, "ckw", "F [x]"},
                    ReadCase{{"99999999999999999999x"}, "ckw", "F [x]"},
                    ReadCase{{"0x100000000x"}, "ckw", "F [x]"},
                    // No number: fails with the sign or the letter still pending.
                    ReadCase{{"+ 4"}, "ckw", "F [+]"}, ReadCase{{"-a"}, "ckw", "F [-a]"},
                    ReadCase{{"+"}, "ckw", "F [+]"}, ReadCase{{"a"}, "ckw", "F [a]"},
                    ReadCase{{"\xb9"}, "ckw", "F [\xb9]"}, ReadCase{{"+-1"}, "ckw", "F [+-1]"},
                    // Once failed, every read fails at once and consumes nothing.
                    ReadCase{{"x 5 y"}, "cccwkw", "F F F F [x]"},
                    ReadCase{{" \t\n\v\f\r\n  7"}, "c", "7"}, ReadCase{{"  \n\n "}, "cc", "E E"}));

INSTANTIATE_TEST_SUITE_P(
    Words, ReadTest,
    testing::Values(ReadCase{{"ab cd"}, "ww", "[ab] [cd]"}, ReadCase{{"word"}, "ww", "[word] E"},
                    ReadCase{{"\x80\xff\t5"}, "wc", "[\x80\xff] 5"},
                    ReadCase{{"ab\0cd"s}, "wwkc", "[ab] F F"}, ReadCase{{"\0"s}, "w", "F"},
                    // Capacity 5 holds 4 characters; a longer word is refused whole.
                    ReadCase{{"abcd abcde x"}, "WWkw", "[abcd] F [x]"},
                    ReadCase{{std::string(100000, 'a') + " x"}, "WkW", "F [x]"},
                    ReadCase{{"ab", "cd", "e x"}, "WkW", "F [x]"}));

INSTANTIATE_TEST_SUITE_P(
    TextMode, ReadTest,
    testing::Values(ReadCase{{"1\r\n2"}, "cc", "1 2"}, ReadCase{{"a\rb"}, "w", "[ab]"},
                    ReadCase{{"a\r\r\nb"}, "ww", "[a] [b]"},
                    // Ctrl+Z is the end of the data, also after a carriage return.
                    ReadCase{{"\x1a"
                              "5"},
                             "cc",
                             "E E"},
                    ReadCase{{"\r\x1a"
                              "5"},
                             "c",
                             "E"},
                    ReadCase{{"ab\x1a"
                              "cd"},
                             "ww",
                             "[ab] [cd]"},
                    ReadCase{{"12\x1a"
                              "3"},
                             "cc",
                             "12 3"},
                    ReadCase{{"+\x1a"
                              "1"},
                             "ckw",
                             "F [+]"}));

// Each piece is one system read: items, prefixes and carriage returns that a
// block boundary cuts in two must read as if whole.
INSTANTIATE_TEST_SUITE_P(
    SplitReads, ReadTest,
    testing::Values(ReadCase{{"1", "2"}, "c", "12"}, ReadCase{{"0", "x1F"}, "c", "31"},
                    ReadCase{{"0x", "1F"}, "c", "31"}, ReadCase{{"0x", " "}, "cw", "0 [x]"},
                    ReadCase{{"0", "x", "g"}, "cw", "0 [xg]"}, ReadCase{{"-", "1"}, "c", "65535"},
                    ReadCase{{"+", " 1"}, "ckw", "F [+]"}, ReadCase{{"ab", "cd"}, "w", "[abcd]"},
                    ReadCase{{"ab\r", "\ncd"}, "ww", "[ab] [cd]"},
                    ReadCase{{"ab\r", "cd"}, "w", "[abcd]"}, ReadCase{{"\r", "\r", "7"}, "c", "7"},
                    ReadCase{{"4", "\r\n"}, "cc", "4 E"},
                    ReadCase{{"ab\x1a", "cd"}, "ww", "[ab] [cd]"},
                    ReadCase{{" ", "\n", "\t", "9"}, "c", "9"}));

INSTANTIATE_TEST_SUITE_P(SkipLine, ReadTest,
                         testing::Values(ReadCase{{"x y\n7"}, "cklc", "F L 7"},
                                         ReadCase{{"x y"}, "ckl", "F E"},
                                         ReadCase{{"x", " y", "\n7"}, "cklc", "F L 7"},
                                         ReadCase{{"x\x1a\n7"}, "cklc", "F E E"},
                                         ReadCase{{"\x1a"}, "ckc", "E E"}));

// Blank runs and words are scanned many bytes at a time: their ends must be
// found at every offset of such a stride, and low bytes that end nothing
// (1 to 8, 14 to 31) must stay inside a word.
TEST(Scan, FindsEndsAtEveryOffset) {
  for (std::size_t k = 1; k < 150; ++k) {
    for (char end : {' ', '\t', '\n', '\v', '\f', '\0', '\x1a'}) {
      std::string blanks, word(k, 'w');
      for (std::size_t i = 0; i < k; ++i)
        blanks += " \t\n\v\f\r"[i % 6];
      word[k / 2] = '\x01';
      word[k - 1] = '\x1f';
      std::string input = blanks + word + end + "5" + std::string(200, ' ') + "x";
      char got[256];
      int in = MemoryFile(input);
      ConsoleInit(in, -1);
      ConsoleReadWord(got, sizeof got);
      EXPECT_EQ(got, word) << k;
      MenuChoice choice = UNTOUCHED;
      ConsoleReadChoice(choice);
      // A NUL stays pending and is no number; any other end is passed.
      EXPECT_EQ(choice, end == '\0' ? UNTOUCHED : 5) << k;
      close(in);
    }
  }
}

// The fixture's output is a packet pipe, so each read of it is one write(2).
class WriteTest : public testing::Test {
 protected:
  void SetUp() override {
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    ConsoleInit(-1, out.fd[1]);
  }
  std::string NextWrite() {
    char buf[65536];
    ssize_t n = read(out.fd[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  Pipe out;
};

TEST_F(WriteTest, LineFeedsBecomeCrLfInOneWrite) {
  ConsoleWrite("\nab\n\ncd");
  ConsoleWrite(nullptr);
  ConsoleWrite("");
  ConsoleWrite("\t> ");
  EXPECT_EQ(NextWrite(), "\r\nab\r\n\r\ncd");
  EXPECT_EQ(NextWrite(), "\t> ");
  EXPECT_FALSE(ConsoleOutputFailed());
}

TEST_F(WriteTest, LongTextIsStillOneWrite) {
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += "line\n";
  std::string expected;
  for (int i = 0; i < 300; ++i)
    expected += "line\r\n";
  ConsoleWrite(text.c_str());
  EXPECT_EQ(NextWrite(), expected);
}

TEST_F(WriteTest, ReaderGoneFailsChannelAndLaterWritesAreDropped) {
  // The reader's end is closed, so the write meets EPIPE.
  close(out.fd[0]);
  out.fd[0] = -1;
  ConsoleWrite("lost\n");
  EXPECT_TRUE(ConsoleOutputFailed());
  // A live pipe behind the same descriptor now: a later write that the
  // failed channel still made would arrive in it.
  Pipe again;
  ASSERT_EQ(dup2(again.fd[1], out.fd[1]), out.fd[1]);
  ASSERT_EQ(fcntl(again.fd[0], F_SETFL, O_NONBLOCK), 0);
  ConsoleWrite("also lost\n");
  EXPECT_TRUE(ConsoleOutputFailed());
  char got[64];
  EXPECT_EQ(read(again.fd[0], got, sizeof got), -1) << "a write after the failure went out";
}

TEST(WriteFaults, FullDeviceFailsChannel) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ConsoleInit(-1, full);
  ConsoleWrite("x");
  EXPECT_TRUE(ConsoleOutputFailed());
  close(full);
}

TEST(WriteFaults, PartialWritesToSlowNonBlockingReaderAreContinued) {
  // A small non-blocking pipe takes a long text in pieces, with EAGAIN
  // whenever it is full: every byte must still arrive, in order.
  int fd[2];
  ASSERT_EQ(pipe2(fd, O_NONBLOCK), 0);
  int size = fcntl(fd[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(size, 0) << "F_SETPIPE_SZ: " << std::strerror(errno);
  // Five times what the pipe holds, so that the writer meets EAGAIN.
  std::string text;
  for (int i = 0; i < 5 * size; ++i)
    text += static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (int i = 0; got.size() < text.size() && i < 100000; ++i) {  // 10 s at most
      ssize_t n = read(fd[0], buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      usleep(100);
    }
  });
  ConsoleInit(-1, fd[1]);
  ConsoleWrite(text.c_str());
  reader.join();
  EXPECT_EQ(got, text);
  EXPECT_FALSE(ConsoleOutputFailed());
  close(fd[0]);
  close(fd[1]);
}

TEST(ReadFaults, UnreadableInputIsEndOfData) {
  // A directory or a closed descriptor cannot be read: both end the data.
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  for (int fd : {dir, -1}) {
    ConsoleInit(fd, -1);
    MenuChoice choice = UNTOUCHED;
    ConsoleReadChoice(choice);
    EXPECT_EQ(ConsoleInputStatus(), INPUT_ENDED);
    EXPECT_EQ(choice, UNTOUCHED);
  }
  close(dir);
}

}  // namespace
