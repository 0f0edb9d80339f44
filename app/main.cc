#include <unistd.h>

#include <csignal>

#include "app/menu.h"
#include "console/console.h"

int main() {
  // A reader that went away fails the write instead of killing the tool.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  ConsoleInit(STDIN_FILENO, STDOUT_FILENO);
  // Every write is on standard output when it returns: nothing is left to flush.
  return RunMenu();
}
