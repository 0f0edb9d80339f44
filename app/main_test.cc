// The built tool, run as a process: whole dialogues byte for byte, exit
// statuses, broken channels, and prompts that must appear before it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "testing/memory_file.h"
#include "testing/profile.h"

namespace {

const std::string MENU =
    "\t====>Ombrix 1.5<=====\r\n\t1) Create Object\r\n\t2) Register Object Class\r\n"
    "\t3) Deregister Object Class\r\n\t4) EXIT\r\n\t> ";
const std::string BANNER =
    "Ombrix: Workplace Shell objects from the console\r\n\r\n"
    "Ombrix 1.5 creates a WPS object on the desktop.\r\n"
    "And does various other things.\r\n\r\n";
const std::string CREATED =
    "\r\nObject class: \r\nCreating object on desktop...\r\nObject created!\r\n\r\n";
const std::string REGISTERED = "\r\nDLL: Class name: Class registered!\r\n\r\n";
const std::string NOT_REGISTERED = "\r\nDLL: Class name: Error!  DLL/Classname is invalid!\r\n\r\n";
const std::string DEREGISTERED = "\r\nClass name: Class deregistered!\r\n\r\n";
const std::string NOT_DEREGISTERED = "\r\nClass name: Error!  Classname is invalid!\r\n\r\n";

std::string NotCreated(const std::string& name) {
  return "\r\nObject class: \r\nCreating object on desktop...\r\nERROR!  '" + name +
         "' may not exist!  Or object already created on the desktop\r\n\r\n";
}

struct Outcome {
  std::string output;
  std::string errors;  // what went to standard error
  int status;          // the exit status, or -1 when a signal ended it
};

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the tool on profile (an in-memory desktop unless given) with inFd,
// outFd and errFd as its standard input, output and error (-1: closed), and
// with any arguments given.
pid_t Start(int inFd, int outFd, const std::string& profile = ":memory:", int errFd = STDERR_FILENO,
            char* const* argv = nullptr) {
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target : {0, 1, 2}) {
    int fd = target == 0 ? inFd : target == 1 ? outFd : errFd;
    if (fd < 0) {
      posix_spawn_file_actions_addclose(&actions, target);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
  }
  // Default signal handling, whatever this runner inherited: a tool that
  // only survives because SIGPIPE or SIGINT came in ignored proves nothing.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  char name[] = "ombrix";
  char* const plain[] = {name, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, OMBRIX_BINARY, &actions, &attr, argv ? argv : plain, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

Outcome RunTool(const std::string& input, const std::string& profile = ":memory:") {
  int in = MemoryFile(input);
  int out = MemoryFile("");
  int err = MemoryFile("");
  Outcome outcome;
  outcome.status = Wait(Start(in, out, profile, err));
  outcome.output = Contents(out);
  outcome.errors = Contents(err);
  close(in);
  close(out);
  close(err);
  return outcome;
}

TEST(Ombrix, ScriptedSessionAgainstTheStandInShell) {
  Outcome got = RunTool(
      "1 WPFolder\n1 WPFolder\n1 WPObject\n2\nMYDLL MyClass\n1 MyClass\n"
      "3 MyClass\n3 MyClass\n7\n4\n");
  EXPECT_EQ(got.output, BANNER + MENU + CREATED + MENU + NotCreated("WPFolder") + MENU +
                            NotCreated("WPObject") + MENU + REGISTERED + MENU + CREATED + MENU +
                            DEREGISTERED + MENU + NOT_DEREGISTERED + MENU +
                            "\r\nPlease try again!\r\n\r\n" + MENU);
  EXPECT_EQ(got.status, 3);
}

TEST(Ombrix, EndsWithStatusOneWhenInputEndsFirst) {
  // In a command, and at the menu after a failed read.
  Outcome got = RunTool("2 MYDLL");
  EXPECT_EQ(got.output, BANNER + MENU + NOT_REGISTERED + MENU);
  EXPECT_EQ(got.status, 1);
  got = RunTool("1 WPClock\nnonsense");
  EXPECT_TRUE(got.output.ends_with(MENU + "\r\nPlease try again!\r\n\r\n")) << got.output;
  EXPECT_EQ(got.status, 1);
}

TEST(Ombrix, RefusesOverLongNameWholeAndRecovers) {
  std::string name(1 << 20, 'W');
  Outcome got = RunTool("1 " + name + " 4\n4\n");
  EXPECT_EQ(got.output,
            BANNER + MENU + NotCreated("") + MENU + "\r\nPlease try again!\r\n\r\n" + MENU);
  EXPECT_EQ(got.status, 3);
}

TEST(Ombrix, IgnoresItsArguments) {
  int in = MemoryFile("4");
  int out = MemoryFile("");
  char a0[] = "ombrix", a1[] = "--help", a2[] = "5";
  char* const argv[] = {a0, a1, a2, nullptr};
  EXPECT_EQ(Wait(Start(in, out, ":memory:", STDERR_FILENO, argv)), 3);
  EXPECT_EQ(lseek(out, 0, SEEK_END), static_cast<off_t>((BANNER + MENU).size()));
  close(in);
  close(out);
}

TEST(Ombrix, LostOutputNeitherKillsNorStopsTheDialogue) {
  // A closed standard output, a pipe whose reader has gone (EPIPE, and
  // SIGPIPE unless ignored), and a full device: every write fails, yet the
  // input still decides the status.
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  close(pipeFd[0]);
  int full = open("/dev/full", O_WRONLY);
  for (int out : {-1, pipeFd[1], full}) {
    for (auto [input, status] : {std::pair{"1 WPFolder\n4\n", 3}, std::pair{"1 WPFolder\n", 1}}) {
      int in = MemoryFile(input);
      EXPECT_EQ(Wait(Start(in, out)), status) << input;
      close(in);
    }
  }
  close(pipeFd[1]);
  close(full);
}

TEST(Ombrix, UnreadableInputIsTheEndOfTheData) {
  // Closed, empty, a directory, and a descriptor open for writing only,
  // whose reads fail with EBADF.
  int empty = open("/dev/null", O_RDONLY);
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  int writeOnly = open("/dev/null", O_WRONLY);
  for (int in : {-1, empty, dir, writeOnly}) {
    int out = MemoryFile("");
    EXPECT_EQ(Wait(Start(in, out)), 1) << in;
    EXPECT_EQ(lseek(out, 0, SEEK_END), static_cast<off_t>((BANNER + MENU).size()));
    close(out);
  }
  for (int fd : {empty, dir, writeOnly})
    close(fd);
}

TEST(Ombrix, InterruptKillsItAsUsual) {
  // No handler of its own: SIGINT at the prompt ends it by the signal.
  int toTool[2];
  ASSERT_EQ(pipe(toTool), 0);
  int out = MemoryFile("");
  pid_t pid = Start(toTool[0], out);
  close(toTool[0]);
  for (int ms = 0;
       ms < 10000 && lseek(out, 0, SEEK_END) < static_cast<off_t>((BANNER + MENU).size()); ++ms) {
    usleep(1000);
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  close(toTool[1]);
  close(out);
}

// Answers each prompt only once it has appeared: a prompt still buffered
// when the tool starts to wait would leave both sides waiting until the
// deadline.
TEST(Ombrix, EveryPromptIsShownBeforeTheToolWaits) {
  int toTool[2], fromTool[2];
  ASSERT_EQ(pipe(toTool), 0);
  ASSERT_EQ(pipe(fromTool), 0);
  pid_t pid = Start(toTool[0], fromTool[1]);
  close(toTool[0]);
  close(fromTool[1]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string seen;
  auto waitFor = [&](const std::string& prompt) {
    while (seen.size() < prompt.size() ||
           seen.compare(seen.size() - prompt.size(), prompt.size(), prompt) != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fromTool[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(fromTool[0], buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  auto answer = [&](const char* text) { ASSERT_GT(write(toTool[1], text, strlen(text)), 0); };

  const std::pair<const char*, const char*> steps[] = {{"\t> ", "1\n"},
                                                       {"Object class: ", "WPClock\n"},
                                                       {"\t> ", "2\n"},
                                                       {"DLL: ", "MYDLL\n"},
                                                       {"Class name: ", "MyClass\n"},
                                                       {"\t> ", "3\n"},
                                                       {"Class name: ", "MyClass\n"},
                                                       {"\t> ", "4\n"}};
  for (auto [prompt, reply] : steps) {
    ASSERT_TRUE(waitFor(prompt)) << "no prompt " << testing::PrintToString(prompt) << " after "
                                 << testing::PrintToString(seen);
    answer(reply);
  }
  close(toTool[1]);
  EXPECT_EQ(Wait(pid), 3);
  EXPECT_NE(seen.find("Class deregistered!"), std::string::npos);
  close(fromTool[0]);
}

// Desktops that last, each in a scratch folder of the test's own.
class Profile : public testing::Test {
 protected:
  void TearDown() override {
    std::filesystem::remove_all(scratch);
  }
  std::filesystem::path scratch = ScratchFolder();
  std::string profile = scratch / "desktop.db";
};

TEST_F(Profile, WhatOneRunRecordsTheNextFinds) {
  Outcome first = RunTool("2 MYDLL MyClass\n1 WPClock\n3 WPFolder\n4\n", profile);
  EXPECT_EQ(first.output, BANNER + MENU + REGISTERED + MENU + CREATED + MENU + DEREGISTERED + MENU);
  Outcome second = RunTool("1 MyClass\n1 WPClock\n1 WPFolder\n2 MYDLL MyClass\n4\n", profile);
  EXPECT_EQ(second.output, BANNER + MENU + CREATED + MENU + NotCreated("WPClock") + MENU +
                               NotCreated("WPFolder") + MENU + NOT_REGISTERED + MENU);
  for (const Outcome& run : {first, second}) {
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.errors, "");
  }
  // A handle is never given again, not even once its object is gone.
  EXPECT_EQ(Sql(profile, "SELECT handle, class, title FROM objects ORDER BY handle"),
            "1|WPClock|WPClock\n2|MyClass|MyClass\n");
  EXPECT_EQ(Sql(profile, "DELETE FROM objects"), "");
  EXPECT_EQ(RunTool("1 MyClass\n4\n", profile).output, BANNER + MENU + CREATED + MENU);
  EXPECT_EQ(Sql(profile, "SELECT handle FROM objects"), "3\n");
}

// Every file and folder below root, with what each file holds.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path()] =
        entry.is_directory() ? "folder" : std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

TEST_F(Profile, AnythingButAProfileIsLeftAsItWas) {
  std::string noise(8192, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<char>(i * 151 % 251);
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"noise.db", [&](auto& path) { std::ofstream(path, std::ios::binary) << noise; },
       "file is not a database"},
      {"other.db",
       [](auto& path) { Sql(path, "CREATE TABLE notes (text); INSERT INTO notes VALUES ('x')"); },
       "not a pmwp profile"},
      {"newer.db",
       [](auto& path) {
         Sql(path,
             "PRAGMA application_id = 1347245904; PRAGMA user_version = 2;"
             " CREATE TABLE classes (name); CREATE TABLE objects (handle)");
       },
       "profile of layout 2, newer than 1"},
      {"folder.db", [](auto& path) { std::filesystem::create_directory(path); }, "Is a directory"},
      {"file/desktop.db", [](auto& path) { std::ofstream(path.parent_path()) << "a file"; },
       "Not a directory"},
  };
  const std::string failed = BANNER + MENU + NotCreated("WPClock") + MENU + NOT_REGISTERED + MENU +
                             NOT_DEREGISTERED + MENU;
  for (const Case& c : cases) {
    std::filesystem::path path = scratch / c.name;
    c.make(path);
    auto before = Snapshot(scratch);
    Outcome got = RunTool("1 WPClock\n2 MYDLL MyClass\n3 WPFolder\n4\n", path);
    EXPECT_EQ(got.output, failed) << c.name;
    EXPECT_EQ(got.status, 3);
    // One line for each of the three calls.
    std::string lines;
    for (int call = 0; call < 3; ++call)
      lines.append("pmwp: ").append(path.string()).append(": ").append(c.reason).append("\n");
    EXPECT_EQ(got.errors, lines);
    EXPECT_EQ(Snapshot(scratch), before) << c.name;
  }
}

}  // namespace
