// Whose rights a thread's file-system calls run with, as the kernel tells.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// "uid U gid G groups ...": the file-system uid and gid (the fourth fields
// of Uid: and Gid: in /proc/thread-self/status) and the groups. access(2)
// cannot tell: it looks at the real ids.
inline std::string Rights() {
  std::ifstream status("/proc/thread-self/status");
  std::string line, rights;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key;
    if (key == "Uid:" || key == "Gid:") {
      for (int i = 0; i < 4; ++i)
        fields >> value;
      rights += (key == "Uid:" ? "uid " : " gid ") + value;
    } else if (key == "Groups:") {
      rights += " groups";
      while (fields >> value)
        rights += " " + value;
    }
  }
  return rights;
}
