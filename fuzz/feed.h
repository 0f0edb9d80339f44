// Runs code with the console reading given bytes either in one piece, from a
// file, or through a packet-mode pipe in pieces of given sizes, each piece
// one system read. The results of the two must not differ.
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

// Whatever run wrote to the console's output.
template <typename Run>
std::string Feed(const std::string& input, const std::vector<std::size_t>& pieces, Run run) {
  int out = MemoryFile("");
  int fd[2] = {-1, -1};
  std::thread writer;
  if (pieces.empty()) {
    fd[0] = MemoryFile(input);
  } else {
    if (pipe2(fd, O_DIRECT) != 0) std::abort();
    writer = std::thread([&] {
      // Any split must read alike, so a write that a signal cuts short just
      // moves the next piece's start.
      std::size_t at = 0;
      for (std::size_t i = 0; at < input.size(); ++i) {
        std::size_t n = std::min(pieces[i % pieces.size()], input.size() - at);
        ssize_t w = write(fd[1], input.data() + at, n);
        if (w > 0) {
          at += static_cast<std::size_t>(w);
        } else if (errno != EINTR) {
          break;
        }
      }
      close(fd[1]);
    });
  }
  ConsoleInit(fd[0], out);
  run();
  // Let the writer finish whatever the reads left, through the signals of
  // libFuzzer's timer that cut blocking calls short.
  char rest[4096];
  for (ssize_t n = 1; n > 0 || (n < 0 && errno == EINTR);) {
    n = read(fd[0], rest, sizeof rest);
  }
  if (writer.joinable()) writer.join();
  close(fd[0]);

  std::string written = Contents(out);
  close(out);
  return written;
}
