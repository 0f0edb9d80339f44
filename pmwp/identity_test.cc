// The scope of acting as a user: nothing changes for the process's own
// identity, scopes do not nest, and a thread that cannot become its own
// again ends the process with its one line.
#include "pmwp/identity.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "testing/memory_file.h"
#include "testing/process.h"
#include "testing/rights.h"

namespace {

TEST(ActingAs, OwnIdentityChangesNothing) {
  const std::string own = Rights();
  const Identity self;
  const std::string path = "p";
  {
    ActingAs acting(self, path);
    EXPECT_TRUE(acting.ok);
    EXPECT_EQ(Rights(), own);
  }
  EXPECT_EQ(Rights(), own);
}

TEST(ActingAs, ScopesDoNotNest) {
  const Identity self;
  const std::string path = "p";
  {
    ActingAs outer(self, path);
    ASSERT_TRUE(outer.ok);
    {
      ActingAs inner(self, path);
      EXPECT_FALSE(inner.ok);
      EXPECT_FALSE(inner.reason.empty());
    }
    // The inner one's end ends no scope: the outer still lives.
    ActingAs again(self, path);
    EXPECT_FALSE(again.ok);
  }
  ActingAs after(self, path);
  EXPECT_TRUE(after.ok);
}

TEST(ActingAs, NotBecomingOneselfAgainEndsTheProcess) {
  // Root acting as nobody gives up, within the scope, the right to set its
  // ids and groups back: the scope's end cannot read itself back, and ends
  // the process with 71 and one line.
  const passwd* user = getpwnam("nobody");
  if (geteuid() != 0 || user == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  int errors = MemoryFile("");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(errors, STDERR_FILENO);
    const Identity nobody{true, uid, gid, {gid}};
    const std::string path = "p";
    ActingAs acting(nobody, path);
    if (!acting.ok || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
    return;  // the scope ends here, as the test's own would
  }
  EXPECT_EQ(Wait(pid), IDENTITY_LOST);
  std::string line = Contents(errors);
  close(errors);
  EXPECT_TRUE(line.starts_with("pmwp: p: cannot act as the process's own user again")) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

}  // namespace
