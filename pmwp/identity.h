// Whose rights the process's file-system calls run with: its own, or (a
// root process on a user's profile) that user's, for as long as one scope
// lasts.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// Whom the process acts as on the profile's files: itself, or that user,
// their groups included.
struct Identity {
  bool user = false;  // another than the process's own
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The exit status of a process that could not become its own again.
constexpr int IDENTITY_LOST = 71;

// While it lives, every file-system access of this thread runs with the
// rights of identity (nothing changes for a default Identity); its end
// makes the thread its own again. Each change is read back from the
// kernel. When the change cannot be made, ok is false, with the reason
// (empty when memory ran out), and the thread is its own. When going back
// fails, nothing further can be trusted: one line "pmwp: PATH: REASON"
// goes to standard error and the process ends with IDENTITY_LOST. Scopes
// do not nest: one made while another lives on the thread is not ok, and
// changes nothing. A function that runs with a user's rights takes the
// scope it runs in as a parameter.
struct ActingAs {
  ActingAs(const Identity& identity, const std::string& name);
  ~ActingAs();
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

  const Identity& who;
  bool ok = true;
  std::string reason;
  bool nested = false;
  bool switched = false;
  // For the line, should going back fail: read then, as the caller may
  // have set it anew (and let its old text go) within the scope.
  const std::string& path;
  std::vector<gid_t> own;       // the thread's groups before the change
  std::vector<gid_t> readBack;  // room to read them again, kept from the start
};
