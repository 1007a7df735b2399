#pragma once
// Whether a command a test started (or a macro started for it) has ended.

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace bxtest {

// Ended: no such process, or one nobody has reaped yet.
inline bool process_gone(int pid) {
  if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.compare(close, 3, ") Z") == 0;
}

}  // namespace bxtest
