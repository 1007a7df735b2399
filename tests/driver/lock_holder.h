#pragma once
// Another program holding a card's lock file: a child process that takes the
// lock, writes its holder text and keeps both until it is killed, so the lock
// is held by a process that is not this one, as it would be on a shared PC.

#include <sys/types.h>

#include <string>

namespace drivertest {

class LockHolder {
 public:
  // Returns once the child holds the lock (or failed to take it: see held()).
  LockHolder(const std::string& path, const std::string& content);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }
  // Kills the child and waits for it; its lock is free again afterwards.
  void end();

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace drivertest
