// The menu loop: the whole dialogue from the banner to EXIT.
#pragma once

#include "console/console.h"

constexpr int EXIT_STATUS_DONE = 3;   // the user chose EXIT
constexpr int EXIT_STATUS_ENDED = 1;  // the input ended first

// Writes the banner, then shows the menu and carries out each choice until
// EXIT or the end of the input. Returns the exit status.
int RunMenu();

// Writes the menu block and reads the answer into choice, which a failed
// read leaves as it was.
void ShowMenu(MenuChoice& choice);
