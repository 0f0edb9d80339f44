#include "app/menu.h"

#include "workplace/commands.h"

namespace {

constexpr const char* RETRY = "\nPlease try again!\n\n";

// Carries out one valid choice. Returns true for EXIT.
bool Dispatch(MenuChoice choice) {
  switch (choice) {
    case 1:
      CreateObjectCommand();
      return false;
    case 2:
      RegisterClassCommand();
      return false;
    case 3:
      DeregisterClassCommand();
      return false;
    case 4:
      return true;
    default:
      ConsoleWrite(RETRY);
      return false;
  }
}

}  // namespace

void ShowMenu(MenuChoice& choice) {
  ConsoleWrite("\t====>Ombrix 1.5<=====\n");
  ConsoleWrite("\t1) Create Object\n");
  ConsoleWrite("\t2) Register Object Class\n");
  ConsoleWrite("\t3) Deregister Object Class\n");
  ConsoleWrite("\t4) EXIT\n");
  ConsoleWrite("\t> ");
  ConsoleReadChoice(choice);
}

int RunMenu() {
  ConsoleWrite("Ombrix: Workplace Shell objects from the console\n\n");
  ConsoleWrite("Ombrix 1.5 creates a WPS object on the desktop.\n");
  ConsoleWrite("And does various other things.\n\n");
  MenuChoice choice = 0;
  bool done = false;
  while (!done) {
    ShowMenu(choice);
    // A read that failed, here or in the last command, never repeats the
    // previous choice: the rest of its line is dropped and the menu asked
    // again. Only the end of the input stops the loop short of EXIT.
    switch (ConsoleInputStatus()) {
      case INPUT_ENDED:
        return EXIT_STATUS_ENDED;
      case INPUT_FAILED:
        ConsoleWrite(RETRY);
        ConsoleClearInput();
        if (!ConsoleSkipLine()) return EXIT_STATUS_ENDED;
        break;
      case INPUT_GOOD:
        done = Dispatch(choice);
        break;
    }
  }
  return EXIT_STATUS_DONE;
}
