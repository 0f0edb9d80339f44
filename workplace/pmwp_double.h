// A test double of the shell library: records each call with copies of its
// arguments and answers with the results the test sets.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "workplace/pmwp.h"

struct PmwpCall {
  std::string function;
  std::vector<std::string> args;  // "(null)" for a null pointer
  std::uint32_t flags;
  bool titleIsClassName;  // WinCreateObject got one buffer for both
};

extern std::vector<PmwpCall> pmwpCalls;
extern HOBJECT pmwpCreateResult;
extern BOOL pmwpRegisterResult;
extern BOOL pmwpDeregisterResult;
// Called at each call, if set, before it returns.
extern std::function<void()> pmwpOnCall;
