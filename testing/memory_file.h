// Files in memory for tests, benchmarks and fuzzers to hand the console as
// its input or output.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// A file holding data, positioned at its start.
inline int MemoryFile(const std::string& data) {
  int fd = memfd_create("ombrix", 0);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::abort();
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Everything in the file, from its start.
inline std::string Contents(int fd) {
  std::string data(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) std::abort();
  return data;
}

// Runs call with standard error going to a file; returns what it wrote there.
template <typename Call>
std::string StandardError(Call call) {
  int saved = dup(STDERR_FILENO);
  int err = MemoryFile("");
  dup2(err, STDERR_FILENO);
  call();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string written = Contents(err);
  close(err);
  return written;
}
