#include "app/menu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "console/console.h"
#include "testing/memory_file.h"
#include "workplace/pmwp_double.h"

using namespace std::string_literals;

namespace {

const std::string BANNER =
    "Ombrix: Workplace Shell objects from the console\n\n"
    "Ombrix 1.5 creates a WPS object on the desktop.\n"
    "And does various other things.\n\n";
const std::string MENU =
    "\t====>Ombrix 1.5<=====\n\t1) Create Object\n\t2) Register Object Class\n"
    "\t3) Deregister Object Class\n\t4) EXIT\n\t> ";
const std::string RETRY = "\nPlease try again!\n\n";
const std::string CREATED = "\nObject class: \nCreating object on desktop...\nObject created!\n\n";

std::string CrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct Dialogue {
  std::string input;
  std::string output;  // after the banner, with plain line feeds
  int status;
  std::size_t calls;
  const char* lastName = nullptr;  // the first name of the last shell call
};

void PrintTo(const Dialogue& d, std::ostream* os) {
  *os << testing::PrintToString(d.input);
}

class MenuTest : public testing::TestWithParam<Dialogue> {};

TEST_P(MenuTest, WritesDialogueAndEndsWithStatus) {
  const Dialogue& d = GetParam();
  pmwpCalls.clear();
  int in = MemoryFile(d.input);
  int out = MemoryFile("");
  ConsoleInit(in, out);

  EXPECT_EQ(RunMenu(), d.status);

  EXPECT_EQ(Contents(out), CrLf(BANNER + d.output));
  EXPECT_EQ(pmwpCalls.size(), d.calls);
  if (d.lastName != nullptr) {
    EXPECT_EQ(pmwpCalls.back().args[0], d.lastName);
  }
  close(in);
  close(out);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, MenuTest,
    testing::Values(Dialogue{"4", MENU, 3, 0}, Dialogue{"4\n1 X\n", MENU, 3, 0},
                    Dialogue{"0\n5 65535\n4\n", MENU + RETRY + MENU + RETRY + MENU + RETRY + MENU,
                             3, 0},
                    // The banner never comes back; the menu title follows each command.
                    Dialogue{"1 A 2 D B 3 C\n 4",
                             MENU + CREATED + MENU + "\nDLL: Class name: Class registered!\n\n" +
                                 MENU + "\nClass name: Class deregistered!\n\n" + MENU,
                             3, 3},
                    Dialogue{"0x4", MENU, 3, 0}, Dialogue{"-65532", MENU, 3, 0}));

// A failed read writes the retry message and drops the rest of its line, and
// never runs the last good choice again. The end of the input ends the loop
// with status 1 and nothing more written.
INSTANTIATE_TEST_SUITE_P(
    BadInput, MenuTest,
    testing::Values(
        Dialogue{"65536 1 A\n4", MENU + RETRY + MENU, 3, 0},
        Dialogue{"1 A\nx 1 A\n4", MENU + CREATED + MENU + RETRY + MENU, 3, 1},
        Dialogue{"+\n-x\n\0 1\n4"s, MENU + RETRY + MENU + RETRY + MENU + RETRY + MENU, 3, 0},
        Dialogue{"", MENU, 1, 0}, Dialogue{"\n \t\n", MENU, 1, 0},
        Dialogue{"\x1a"
                 "4",
                 MENU, 1, 0},
        Dialogue{"1 A\n\x1a\n4", MENU + CREATED + MENU, 1, 1}, Dialogue{"abc", MENU + RETRY, 1, 0},
        Dialogue{"x\x1a\n4", MENU + RETRY, 1, 0},
        // The input ends inside a command: it goes on with an empty name.
        Dialogue{"1", MENU + CREATED + MENU, 1, 1, ""},
        Dialogue{"2 D", MENU + "\nDLL: Class name: Class registered!\n\n" + MENU, 1, 1, ""},
        // An over-long name fails its command and then the next choice read,
        // whose line is dropped with the rest of the answer.
        Dialogue{"1 " + std::string(50, 'A') + " 4\n4", MENU + CREATED + MENU + RETRY + MENU, 3, 1,
                 ""}));

}  // namespace
