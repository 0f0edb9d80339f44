// Runs code with the console reading given input, either whole from a file
// or in pieces through a packet-mode pipe, each piece one system read; the
// reader must give the same results either way. Returns what the code wrote.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "testing/memory_file.h"

template <typename Run>
std::string RunOnInput(int in, Run run) {
  int out = MemoryFile("");
  ConsoleInit(in, out);
  run();
  std::string written = Contents(out);
  close(out);
  return written;
}

// All of input in one file, so the reads take it in blocks as large as they can.
template <typename Run>
std::string FeedWhole(const std::string& input, Run run) {
  int in = MemoryFile(input);
  std::string written = RunOnInput(in, run);
  close(in);
  return written;
}

// Each piece one read (a piece over PIPE_BUF is split further). The pieces
// come from a thread, since they may be more than the pipe holds.
template <typename Run>
std::string FeedPieces(const std::vector<std::string>& pieces, Run run) {
  int fd[2];
  if (pipe2(fd, O_DIRECT) != 0) std::abort();
  std::thread writer([&] {
    // A write that a signal cuts short moves the next read's start; any
    // split must read alike.
    bool broken = false;
    for (const std::string& piece : pieces) {
      for (std::size_t at = 0; at < piece.size() && !broken;) {
        ssize_t n = write(fd[1], piece.data() + at, piece.size() - at);
        if (n > 0) at += static_cast<std::size_t>(n);
        broken = n <= 0 && errno != EINTR;
      }
    }
    close(fd[1]);
  });
  std::string written = RunOnInput(fd[0], run);
  // Let the writer finish whatever the reads left, through the signals (of
  // libFuzzer's timer, say) that cut blocking calls short.
  char rest[4096];
  for (ssize_t n = 1; n > 0 || (n < 0 && errno == EINTR);) {
    n = read(fd[0], rest, sizeof rest);
  }
  writer.join();
  close(fd[0]);
  return written;
}

// input cut into pieces of the given sizes, taken in turn.
inline std::vector<std::string> Cut(const std::string& input,
                                    const std::vector<std::size_t>& sizes) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0, i = 0; at < input.size(); at += pieces.back().size(), ++i) {
    pieces.push_back(input.substr(at, sizes[i % sizes.size()]));
  }
  return pieces;
}
