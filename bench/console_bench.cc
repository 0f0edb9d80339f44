// The reader and writer on their own: input from a file in memory, output to
// /dev/null. Run build/default/console_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "console/console.h"
#include "testing/memory_file.h"

namespace {

template <typename Read>
void ReadAll(benchmark::State& state, const std::string& input, Read read) {
  int in = MemoryFile(input);
  int null = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    lseek(in, 0, SEEK_SET);
    ConsoleInit(in, null);
    while (ConsoleInputStatus() != INPUT_ENDED) {
      read();
      ConsoleClearInput();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
  close(in);
  close(null);
}

void ReadChoices(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 100000; ++i)
    input += "4 0x1F 017 -1\n";
  MenuChoice choice = 0;
  ReadAll(state, input, [&] { ConsoleReadChoice(choice); });
  benchmark::DoNotOptimize(choice);
}

void ReadWords(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 100000; ++i)
    input += "WPFolder MYDLL\tMyClass\n";
  char word[50];
  ReadAll(state, input, [&] { ConsoleReadWord(word, sizeof word); });
}

// One word far over its buffer's capacity, refused after a scan of it all.
void ReadLongWord(benchmark::State& state) {
  std::string input(static_cast<std::size_t>(state.range(0)), 'W');
  char word[50];
  ReadAll(state, input, [&] { ConsoleReadWord(word, sizeof word); });
}

void SkipWhiteSpace(benchmark::State& state) {
  std::string input;
  while (input.size() < static_cast<std::size_t>(state.range(0)))
    input += "   \t  \n";
  MenuChoice choice = 0;
  ReadAll(state, input, [&] { ConsoleReadChoice(choice); });
}

void ReadCrLfLines(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 100000; ++i)
    input += "MyClass\r\n";
  char word[50];
  ReadAll(state, input, [&] { ConsoleReadWord(word, sizeof word); });
}

// Items of 5 bytes against blocks of a power of two: the block boundaries
// fall at every place in "0x1F ", so the look-ahead of the number reader
// meets them all.
void ReadAcrossBlocks(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 1 << 20; ++i)
    input += "0x1F ";
  MenuChoice choice = 0;
  ReadAll(state, input, [&] { ConsoleReadChoice(choice); });
}

void SkipBadLines(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 100000; ++i)
    input += "no number at all here\n";
  MenuChoice choice = 0;
  ReadAll(state, input, [&] {
    ConsoleReadChoice(choice);
    ConsoleClearInput();
    ConsoleSkipLine();
  });
}

void WriteMenu(benchmark::State& state) {
  int null = open("/dev/null", O_WRONLY);
  ConsoleInit(-1, null);
  for (auto _ : state) {
    ConsoleWrite("\t====>Ombrix 1.5<=====\n");
    ConsoleWrite("\t1) Create Object\n");
    ConsoleWrite("\t2) Register Object Class\n");
    ConsoleWrite("\t3) Deregister Object Class\n");
    ConsoleWrite("\t4) EXIT\n");
    ConsoleWrite("\t> ");
  }
  state.SetItemsProcessed(state.iterations() * 6);
  close(null);
}

BENCHMARK(ReadChoices);
BENCHMARK(ReadWords);
BENCHMARK(ReadLongWord)->Arg(1 << 24);
BENCHMARK(SkipWhiteSpace)->Arg(1 << 24);
BENCHMARK(ReadCrLfLines);
BENCHMARK(ReadAcrossBlocks);
BENCHMARK(SkipBadLines);
BENCHMARK(WriteMenu);

}  // namespace

BENCHMARK_MAIN();
