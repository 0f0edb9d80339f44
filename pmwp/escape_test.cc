// The store's error line: what is escaped, what is kept, and lines longer
// than one write.
#include "pmwp/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/memory_file.h"

namespace {

// text escaped through a buffer of size bytes, refilled until it is done.
std::string Escape(std::string_view text, std::size_t size) {
  std::string out, buffer(size, '\0');
  while (!text.empty()) {
    std::size_t n = EscapeSome(text, buffer.data(), size);
    if (n == 0) return out + "<no progress>";
    out.append(buffer, 0, n);
  }
  return out;
}

TEST(Escape, UnprintableBecomesEscapesAndTextStays) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      // Printable ASCII and valid UTF-8 text stay, up to four bytes.
      {"/home/me/desktop.db", "/home/me/desktop.db"},
      {"caf\u00e9 \u65e5\u672c \U0001f600 \u00a0\ufffd",
       "caf\u00e9 \u65e5\u672c \U0001f600 \u00a0\ufffd"},
      // What was escaped before.
      {"a\\b\nc\td", "a\\\\b\\nc\\td"},
      {"\x1b[31m\x7f\x01"s + '\0', "\\x1b[31m\\x7f\\x01\\x00"},
      // C1 controls, as lone bytes and as UTF-8 (U+0080-U+009F); U+00A0 is text.
      {"\x9b"
       "2J\x80\x9f",
       "\\x9b2J\\x80\\x9f"},
      {"\xc2\x9b"
       "2J\xc2\x80\xc2\x9f\xc2\xa0",
       "\\xc2\\x9b2J\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
      // Line and paragraph separators, direction marks, embeddings,
      // overrides and isolates, not their neighbours.
      {"\u2027\u2028\u2029\u202a\u202e\u202f",
       "\u2027\\xe2\\x80\\xa8\\xe2\\x80\\xa9\\xe2\\x80\\xaa\\xe2\\x80\\xae\u202f"},
      {"\u2065\u2066\u2069\u206a", "\u2065\\xe2\\x81\\xa6\\xe2\\x81\\xa9\u206a"},
      {"\u200d\u200e\u200f\u2010", "\u200d\\xe2\\x80\\x8e\\xe2\\x80\\x8f\u2010"},
      {"\u061b\u061c\u061d", "\u061b\\xd8\\x9c\u061d"},
      // Not UTF-8: overlong forms, surrogates, past U+10FFFF, bytes never used.
      {"\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
      {"\xe0\x80\xaf\xf0\x80\x80\xaf", "\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
      {"\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
      {"\xf4\x90\x80\x80\xf5\x80\x80\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80\\x80\\x80"},
      {"\xfe\xff", "\\xfe\\xff"},
      // Cut short: at the end, before ASCII, before a whole sequence; and a
      // lone continuation byte.
      {"x\xe6\x97", "x\\xe6\\x97"},
      {"\xf0\x9f\x98"
       "a",
       "\\xf0\\x9f\\x98a"},
      {"\xe6\xe6\x97\xa5", "\\xe6\u65e5"},
      {"\xa9", "\\xa9"},
  };
  // Escaped whole, and a character at a time: a buffer's end never splits one.
  for (std::size_t size : {std::size_t{4096}, ESCAPE_MAX, ESCAPE_MAX + 3}) {
    for (const auto& [text, escaped] : cases) {
      EXPECT_EQ(Escape(text, size), escaped) << testing::PrintToString(text) << " size " << size;
    }
  }
}

TEST(Escape, ErrorLineIsOneLineHoweverLong) {
  for (int repeat : {1, 5000}) {
    std::string path, shown;
    for (int i = 0; i < repeat; ++i) {
      path += "/\xe6\x97\xa5\n\x9b";
      shown += "/\xe6\x97\xa5\\n\\x9b";
    }
    int fd = MemoryFile("");
    WriteErrorLine(fd, path, "out of\x1b memory");
    EXPECT_EQ(Contents(fd), "pmwp: " + shown + ": out of\\x1b memory\n") << repeat;
    close(fd);
  }
}

}  // namespace
