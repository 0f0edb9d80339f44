// Drives the console reader with fuzzed input and a fuzzed sequence of reads,
// fed whole and in fuzzed pieces: every read must give the same result
// either way, and no word may reach past its buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>

#include "testing/feed.h"

namespace {

constexpr std::size_t CAPACITIES[] = {1, 2, 5, 50, 60};

std::string Trace(const std::string& ops) {
  std::string trace;
  for (char c : ops) {
    auto op = static_cast<unsigned char>(c);
    switch (op % 8) {
      case 0:
      case 1: {
        MenuChoice choice = 777;
        ConsoleReadChoice(choice);
        trace += "c" + std::to_string(choice);
        break;
      }
      case 2:
      case 3:
      case 4: {
        std::size_t capacity = CAPACITIES[op / 8 % 5];
        // Exactly the capacity, so that AddressSanitizer sees any overrun.
        auto word = std::make_unique<char[]>(capacity);
        ConsoleReadWord(word.get(), capacity);
        if (strnlen(word.get(), capacity) >= capacity) std::abort();
        trace += "w[" + std::string(word.get()) + "]";
        break;
      }
      case 5:
        ConsoleClearInput();
        break;
      default:
        trace += ConsoleSkipLine() ? "L" : "E";
        break;
    }
    trace += static_cast<char>('0' + ConsoleInputStatus());
  }
  // What stays pending: read it all out, word by word and line by line.
  for (int status = INPUT_GOOD; status != INPUT_ENDED;) {
    ConsoleClearInput();
    char word[4096];
    ConsoleReadWord(word, sizeof word);
    trace += "r[" + std::string(word) + "]";
    if (ConsoleInputStatus() == INPUT_FAILED) trace += ConsoleSkipLine() ? "L" : "E";
    status = ConsoleInputStatus();
  }
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::vector<std::size_t> pieces(fdp.ConsumeIntegralInRange<std::size_t>(1, 8));
  for (std::size_t& piece : pieces)
    piece = fdp.ConsumeIntegralInRange<std::size_t>(1, 64);
  std::string ops = fdp.ConsumeRandomLengthString(64);
  std::string input = fdp.ConsumeRemainingBytesAsString();

  std::string whole, split;
  FeedWhole(input, [&] { whole = Trace(ops); });
  FeedPieces(Cut(input, pieces), [&] { split = Trace(ops); });
  if (whole != split) std::abort();
  return 0;
}
