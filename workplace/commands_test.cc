#include "workplace/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console/console.h"
#include "testing/memory_file.h"
#include "workplace/pmwp_double.h"

namespace {

// Set to make the commands' buffers unobtainable, as when memory runs out.
bool failAllocations = false;

void* TestHeap(std::size_t size) {
  return failAllocations ? nullptr : std::malloc(size);
}

// The output of the command that is running.
int runningOut = -1;

// Runs a command with input as its answers and returns what it wrote.
std::string RunCommand(void (*command)(), const std::string& input) {
  int in = MemoryFile(input);
  int out = runningOut = MemoryFile("");
  ConsoleInit(in, out);
  command();
  std::string written = Contents(out);
  close(in);
  close(out);
  return written;
}

class CommandTest : public testing::Test {
 protected:
  void SetUp() override {
    pmwpCalls.clear();
    pmwpCreateResult = pmwpRegisterResult = pmwpDeregisterResult = 1;
    failAllocations = false;
    CommandHeap = TestHeap;
    pmwpOnCall = nullptr;
  }
};

TEST_F(CommandTest, CreateSucceedsOnAnyNonZeroHandle) {
  for (HOBJECT handle : {1u, 0x80000000u, 0xFFFFFFFFu}) {
    pmwpCalls.clear();
    pmwpCreateResult = handle;
    EXPECT_EQ(RunCommand(CreateObjectCommand, "WPFolder rest\n"),
              "\r\nObject class: \r\nCreating object on desktop...\r\nObject created!\r\n\r\n");
    ASSERT_EQ(pmwpCalls.size(), 1u);
    const PmwpCall& call = pmwpCalls[0];
    EXPECT_EQ(call.function, "WinCreateObject");
    EXPECT_EQ(call.args,
              (std::vector<std::string>{"WPFolder", "WPFolder", "(null)", "<WP_DESKTOP>"}));
    EXPECT_EQ(call.flags, CO_FAILIFEXISTS);
    EXPECT_TRUE(call.titleIsClassName);
  }
}

TEST_F(CommandTest, EachCallComesRightAfterItsLastAnswer) {
  // What stands on the output while the shell works: every prompt, and not
  // yet "Creating object on desktop...", which reports a finished call.
  std::string during;
  pmwpOnCall = [&] { during = Contents(runningOut); };
  RunCommand(CreateObjectCommand, "A");
  EXPECT_EQ(during, "\r\nObject class: ");
  RunCommand(RegisterClassCommand, "D C");
  EXPECT_EQ(during, "\r\nDLL: Class name: ");
  RunCommand(DeregisterClassCommand, "C");
  EXPECT_EQ(during, "\r\nClass name: ");
}

TEST_F(CommandTest, CreateFailureQuotesTheWordAsTyped) {
  pmwpCreateResult = 0;
  EXPECT_EQ(RunCommand(CreateObjectCommand, "wpFOLDER\n"),
            "\r\nObject class: \r\nCreating object on desktop...\r\n"
            "ERROR!  'wpFOLDER' may not exist!  Or object already created on the desktop\r\n\r\n");
  // No word at all: the call is still made, with the empty name.
  EXPECT_EQ(RunCommand(CreateObjectCommand, ""),
            "\r\nObject class: \r\nCreating object on desktop...\r\n"
            "ERROR!  '' may not exist!  Or object already created on the desktop\r\n\r\n");
  EXPECT_EQ(pmwpCalls.back().args[0], "");
}

TEST_F(CommandTest, RegisterAsksDllFirstButPassesClassFirst) {
  // Both answers on one line: the second prompt is written, nothing waits.
  EXPECT_EQ(RunCommand(RegisterClassCommand, "MYDLL MyClass\n"),
            "\r\nDLL: Class name: Class registered!\r\n\r\n");
  ASSERT_EQ(pmwpCalls.size(), 1u);
  EXPECT_EQ(pmwpCalls[0].function, "WinRegisterObjectClass");
  EXPECT_EQ(pmwpCalls[0].args, (std::vector<std::string>{"MyClass", "MYDLL"}));
}

TEST_F(CommandTest, ClassCallsSucceedOnlyOnExactlyOne) {
  for (BOOL result : {0u, 2u, 0xFFFFFFFFu}) {
    pmwpRegisterResult = pmwpDeregisterResult = result;
    EXPECT_EQ(RunCommand(RegisterClassCommand, "D C"),
              "\r\nDLL: Class name: Error!  DLL/Classname is invalid!\r\n\r\n");
    EXPECT_EQ(RunCommand(DeregisterClassCommand, "C"),
              "\r\nClass name: Error!  Classname is invalid!\r\n\r\n");
  }
  pmwpDeregisterResult = 1;
  EXPECT_EQ(RunCommand(DeregisterClassCommand, "WPClock"),
            "\r\nClass name: Class deregistered!\r\n\r\n");
  EXPECT_EQ(pmwpCalls.back().function, "WinDeregisterObjectClass");
  EXPECT_EQ(pmwpCalls.back().args, (std::vector<std::string>{"WPClock"}));
}

TEST_F(CommandTest, NamesFillTheirBuffersWhole) {
  std::string cls(49, 'C');
  std::string dll(59, 'D');
  RunCommand(RegisterClassCommand, dll + " " + cls);
  EXPECT_EQ(pmwpCalls.back().args, (std::vector<std::string>{cls, dll}));
  // One character more is refused, and the shell gets the empty name.
  RunCommand(DeregisterClassCommand, cls + "C");
  EXPECT_EQ(pmwpCalls.back().args, (std::vector<std::string>{""}));
  RunCommand(RegisterClassCommand, dll + "D " + cls);
  EXPECT_EQ(pmwpCalls.back().args, (std::vector<std::string>{"", ""}));
}

TEST_F(CommandTest, NoBufferMeansNoPromptAndNoCall) {
  failAllocations = true;
  for (auto command : {CreateObjectCommand, RegisterClassCommand, DeregisterClassCommand}) {
    EXPECT_EQ(RunCommand(command, "WPFolder WPFolder\n"), "\r\nOut of memory!\r\n\r\n");
  }
  EXPECT_TRUE(pmwpCalls.empty());
}

}  // namespace
