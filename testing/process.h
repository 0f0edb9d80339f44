// Programs of the build run as processes for tests: what they wrote to
// standard output and error, and how they ended.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testing/memory_file.h"

struct Outcome {
  std::string output;
  std::string errors;  // what went to standard error
  int status;          // the exit status, or -1 when a signal ended it
};

inline int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs program with args (argv[0] is its name) and input, in a child that
// first calls prepare (to change its environment, limits or user; failing
// which it ends with 99).
inline Outcome RunProgram(
    const char* program, const std::vector<std::string>& args, const std::string& input = "",
    const std::function<bool()>& prepare = [] { return true; }) {
  int in = MemoryFile(input);
  int out = MemoryFile("");
  int err = MemoryFile("");
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  std::string name = program;
  argv.push_back(name.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!prepare()) _exit(99);
    execv(program, argv.data());
    _exit(98);
  }
  Outcome outcome;
  outcome.status = Wait(pid);
  outcome.output = Contents(out);
  outcome.errors = Contents(err);
  for (int fd : {in, out, err})
    close(fd);
  return outcome;
}
