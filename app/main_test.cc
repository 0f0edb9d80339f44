// The built tool, run as a process: whole dialogues byte for byte, exit
// statuses, broken channels, and prompts that must appear before it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "testing/memory_file.h"
#include "testing/process.h"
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
  // One line for each refusal, in its order; none for a success.
  EXPECT_EQ(got.errors,
            "pmwp: :memory:: an object of the class 'WPFolder' titled 'WPFolder' is at"
            " <WP_DESKTOP> already\n"
            "pmwp: :memory:: the class 'WPObject' is abstract: no object can be made of it\n"
            "pmwp: :memory:: the class 'MyClass' is not registered\n");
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

// The state letter of a process in /proc: S while it sleeps (in a read, a
// poll or a wait), Z once it has ended; '?' when there is none.
char State(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat{std::istreambuf_iterator<char>(file), {}};
  std::size_t name = stat.rfind(')');
  return name != std::string::npos && name + 2 < stat.size() ? stat[name + 2] : '?';
}

TEST(Ombrix, WaitsForLateAnswersOnANonBlockingInput) {
  // An input inherited in non-blocking mode reads EAGAIN until the answers
  // come: that is no end of the data. Each answer is written only once the
  // tool has shown its prompt and gone to sleep for the next one.
  static_cast<void>(
      std::signal(SIGPIPE, SIG_IGN));  // a tool that ended must fail the test, not end it
  int toTool[2];
  ASSERT_EQ(pipe(toTool), 0);
  ASSERT_EQ(fcntl(toTool[0], F_SETFL, O_NONBLOCK), 0);
  int out = MemoryFile("");
  pid_t pid = Start(toTool[0], out);
  close(toTool[0]);
  const std::pair<std::string, const char*> steps[] = {{BANNER + MENU, "1 WPClock\n"},
                                                       {BANNER + MENU + CREATED + MENU, "4\n"}};
  for (const auto& [shown, answer] : steps) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (State(pid) != 'Z' && std::chrono::steady_clock::now() < deadline &&
           (lseek(out, 0, SEEK_END) < static_cast<off_t>(shown.size()) || State(pid) != 'S')) {
      usleep(1000);
    }
    EXPECT_GT(write(toTool[1], answer, strlen(answer)), 0) << answer;
  }
  close(toTool[1]);
  EXPECT_EQ(Wait(pid), 3);
  EXPECT_EQ(Contents(out), BANNER + MENU + CREATED + MENU);
  close(out);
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
  // What the tests make stands for the user's own files, which the store
  // takes only when no one else may read them.
  void SetUp() override {
    umask(077);
  }
  void TearDown() override {
    // A small file system mounted here by a test that stopped short.
    umount2((scratch / "small").c_str(), MNT_DETACH);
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
  EXPECT_EQ(first.errors, "");
  // Each refusal says why in one line; the dialogue is as it was.
  const std::string line = "pmwp: " + profile + ": ";
  EXPECT_EQ(second.errors,
            line +
                "an object of the class 'WPClock' titled 'WPClock' is at <WP_DESKTOP> already\n" +
                line + "the class 'WPFolder' is not registered\n" + line +
                "the class 'MyClass' is registered already\n");
  for (const Outcome& run : {first, second})
    EXPECT_EQ(run.status, 3);
  // Handles go on from run to run, whatever was deregistered meanwhile.
  EXPECT_EQ(RunTool("3 MyClass\n2 MYDLL MyClass\n1 MyClass\n1 WPShredder\n4\n", profile).output,
            BANNER + MENU + DEREGISTERED + MENU + REGISTERED + MENU + NotCreated("MyClass") + MENU +
                CREATED + MENU);
  EXPECT_EQ(Sql(profile, "SELECT handle, class, title FROM objects ORDER BY handle"),
            "1|WPClock|WPClock\n2|MyClass|MyClass\n3|WPShredder|WPShredder\n");
}

// Runs tool on input as RunTool does, in a child that first calls prepare
// (to change its environment, or its user, failing which it ends with 99).
Outcome RunPrepared(const std::string& input, const char* tool,
                    const std::function<bool()>& prepare) {
  return RunProgram(tool, {}, input, prepare);
}

// How many times what occurs in text.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
    ++n;
  return n;
}

TEST_F(Profile, FileSizeLimitFailsTheCallsThatPassIt) {
  // 3,000 registrations under ulimit -f 64: each call that would write past
  // the limit fails with its line (EFBIG, as on a full disk), and the
  // dialogue goes on to EXIT; SIGXFSZ, at its default, would end it. The
  // dialogue and its lines go to pipes, which no file size limit holds back.
  std::string many;
  for (int i = 0; i < 3000; ++i)
    many += "2 MYDLL LimitedBySize" + std::to_string(i) + "\n";
  int in = MemoryFile(many + "4\n");
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  setenv("PMWP_PROFILE", profile.c_str(), 1);
  pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{rlim_t{64} << 10, rlim_t{64} << 10};
    if (dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
        signal(SIGXFSZ, SIG_DFL) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      _exit(99);
    }
    for (int fd : {in, out[0], out[1], err[0], err[1]})
      close(fd);
    execl(OMBRIX_BINARY, "ombrix", nullptr);
    _exit(98);
  }
  close(out[1]);
  close(err[1]);
  std::string output, errors;
  pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[] = {&output, &errors};
  for (int open = 2; open > 0;) {
    ASSERT_GT(poll(fds, 2, 30000), 0);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(in);
  EXPECT_EQ(Wait(pid), 3);
  std::size_t registered = Count(output, "Class registered!");
  EXPECT_GT(registered, 0u);
  EXPECT_LT(registered, 3000u);
  EXPECT_EQ(Count(output, "DLL/Classname is invalid"), 3000 - registered);
  EXPECT_EQ(Count(errors, "\n"), 3000 - registered);
  EXPECT_EQ(Count(errors, "pmwp: " + profile + ": "), 3000 - registered);
  EXPECT_EQ(Sql(profile, "SELECT count(*) FROM classes WHERE name GLOB 'LimitedBySize*'"),
            std::to_string(registered) + "\n");
  EXPECT_EQ(Sql(profile, "PRAGMA integrity_check"), "ok\n");
}

TEST_F(Profile, TightMemoryFailsCallsAndNeverEndsTheTool) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address space limit";
#endif
  // ulimit -v from where the tool cannot start, through where its calls
  // fail for want of memory, to a megabyte past where they all succeed, on
  // a new profile and on an existing one. Once the tool has started, every
  // call succeeds or fails with one line, and the dialogue ends by EXIT,
  // never by a signal.
  ASSERT_EQ(RunTool("1 WPFolder\n4\n", profile).status, 3);
  const std::string input = "2 MYDLL Tight\n1 WPClock\n3 WPShredder\n4\n";
  const std::string done = BANNER + MENU + REGISTERED + MENU + CREATED + MENU + DEREGISTERED + MENU;
  const std::filesystem::path folder = scratch / "tight";
  const std::string path = folder / "desktop.db";
  rlim_t enough = 0;
  std::size_t outOfMemory = 0;
  for (rlim_t kb = 1024; kb < 65536 && (enough == 0 || kb < enough + 1024); kb += 32) {
    for (bool existing : {false, true}) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directory(folder);
      if (existing) std::filesystem::copy_file(profile, path);
      Outcome got = RunPrepared(input, OMBRIX_BINARY, [&] {
        rlimit limit{kb * 1024, kb * 1024};
        return setenv("PMWP_PROFILE", path.c_str(), 1) == 0 && setrlimit(RLIMIT_AS, &limit) == 0;
      });
      if (!got.output.starts_with(BANNER)) continue;  // it could not start
      std::string at = std::to_string(kb) + " KB" + (existing ? ", existing profile: " : ": ");
      EXPECT_EQ(got.status, 3) << at << got.output << got.errors;
      std::size_t failed = Count(got.output, "Error!") + Count(got.output, "ERROR!");
      EXPECT_EQ(Count(got.errors, "\n"), failed) << at << got.errors;
      EXPECT_EQ(Count(got.errors, "pmwp: " + path + ": "), failed) << at << got.errors;
      outOfMemory += Count(got.errors, ": out of memory\n");
      // Memory that could not be mapped for the log's index is no I/O error.
      EXPECT_EQ(Count(got.errors, "I/O error"), 0u) << at << got.errors;
      if (got.output == done && existing && enough == 0) enough = kb;
    }
  }
  EXPECT_NE(enough, 0u);
  // The sweep passed through limits where the store ran out.
  EXPECT_GT(outOfMemory, 0u);
}

}  // namespace
