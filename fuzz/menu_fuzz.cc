// Runs whole dialogues on fuzzed input, fed whole and in fuzzed pieces,
// against the shell double: the dialogue must end, and write, call and
// return the same either way, passing the shell no name longer than its buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include "app/menu.h"
#include "testing/feed.h"
#include "workplace/commands.h"
#include "workplace/pmwp_double.h"

namespace {

// How a dialogue went: what it wrote, its status and the shell calls made.
template <typename FeedInput>
std::string Dialogue(FeedInput feed) {
  pmwpCalls.clear();
  int status = 0;
  std::string trace = feed([&] { status = RunMenu(); });
  if (status != EXIT_STATUS_DONE && status != EXIT_STATUS_ENDED) std::abort();
  trace += "status " + std::to_string(status);
  for (const PmwpCall& call : pmwpCalls) {
    trace += "\n" + call.function;
    for (const std::string& arg : call.args)
      trace += " [" + arg + "]";
    std::size_t longest =
        call.function == "WinRegisterObjectClass" ? MODULE_NAME_SIZE : CLASS_NAME_SIZE;
    if (call.args[0].size() >= CLASS_NAME_SIZE || call.args.back().size() >= longest) std::abort();
  }
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  pmwpCreateResult = fdp.ConsumeBool() ? 0 : 0x80000000;
  pmwpRegisterResult = pmwpDeregisterResult = fdp.ConsumeIntegralInRange<BOOL>(0, 2);
  std::vector<std::size_t> pieces(fdp.ConsumeIntegralInRange<std::size_t>(1, 8));
  for (std::size_t& piece : pieces)
    piece = fdp.ConsumeIntegralInRange<std::size_t>(1, 64);
  std::string input = fdp.ConsumeRemainingBytesAsString();

  auto whole = [&](auto run) { return FeedWhole(input, run); };
  auto split = [&](auto run) { return FeedPieces(Cut(input, pieces), run); };
  if (Dialogue(whole) != Dialogue(split)) std::abort();
  return 0;
}
