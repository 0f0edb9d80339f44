#include <unistd.h>

#include <csignal>

#include "app/menu.h"
#include "console/console.h"

int main() {
  // A reader that went away fails the write instead of killing the tool;
  // so does a file size limit (ulimit -f), which the profile's writes then
  // meet as a full disk would be met.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
  ConsoleInit(STDIN_FILENO, STDOUT_FILENO);
  // Every write is on standard output when it returns: nothing is left to flush.
  return RunMenu();
}
