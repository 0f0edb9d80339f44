// Where the profile is, and whether its name and folders may be used: that
// only its user (or root) can reach what SQLite will read and write there.
// No SQLite connection is needed for any of it.
#pragma once

#include <sys/types.h>

#include <string>

// The name of a desktop that lasts only as long as the process.
constexpr const char* MEMORY_PROFILE = ":memory:";

// The profile's name: PMWP_PROFILE when set and not empty (":memory:" for a
// desktop in memory), else $XDG_DATA_HOME/pmwp/desktop.db when XDG_DATA_HOME
// is absolute, else $HOME/.local/share/pmwp/desktop.db. Sets isDefault for
// the last two, whose folders the store may make. False, with the reason,
// when there is none.
bool LocateProfile(std::string& path, bool& isDefault, std::string& reason);

// The name SQLite will give the file: absolute, with every symbolic link
// resolved, dangling ones included; whatever does not exist yet is added as
// written.
std::string ResolvedPath(const std::string& path);

// Checks that path may be the user's profile and makes what is missing:
// its folders (when makeFolders) with mode 0700, and the file with mode
// 0600, whatever the umask; root gives them to the owner of the folder they
// are made in. The name must fit SQLite; the file, if it exists, must be a
// regular file of one name (bind mounts included) owned by the user, and
// so must the files SQLite keeps beside it; every folder on the way, as
// named and as resolved, and every link, must be the user's or root's and
// writable by no one else (a root-owned sticky folder above the one that
// holds the file excepted). Root may use any user's, but follows no user's
// folder or link to what is not that user's. False, with the reason,
// before anything is made, when it may not.
// Sets identity to the file checked, for the caller to make sure that
// SQLite opened that one.
struct ProfileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};
bool PrepareProfile(const std::string& path, bool makeFolders, ProfileIdentity& identity,
                    std::string& reason);
