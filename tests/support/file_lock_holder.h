#pragma once
// Another process's lock on a file: a child that opens the file as a given
// user (for reading only, or for reading and writing), takes a lock of the
// given kind and keeps it until it is let go or killed. A user who may only
// read a file can take every kind that needs no write access.

#include <sys/types.h>

#include <string>
#include <vector>

namespace bxtest {

enum class HeldLock {
  kFlockExclusive,  // flock(LOCK_EX) on a descriptor open for reading
  kFlockShared,     // flock(LOCK_SH) on a descriptor open for reading
  kRecordRead,      // a process-wide record lock for reading (fcntl F_SETLK)
  kOpenFileRead,    // a lock of the open file for reading (fcntl F_OFD_SETLK)
  kOpenFileWrite,   // a lock of the open file for writing: needs write access
};

// A few words on the kind, for a test's trace.
const char* held_lock_name(HeldLock kind);

class FileLockHolder {
 public:
  // Returns once the child holds the lock, or could not take it (held() is
  // false, why() says why). uid and gid other than the test's own need root.
  FileLockHolder(const std::string& path, HeldLock kind, unsigned uid, unsigned gid,
                 const std::vector<unsigned>& groups = {});
  ~FileLockHolder();
  FileLockHolder(const FileLockHolder&) = delete;
  FileLockHolder& operator=(const FileLockHolder&) = delete;

  bool held() const { return held_; }
  // The process that holds the lock.
  pid_t pid() const { return pid_; }
  const std::string& why() const { return why_; }

  // Asks the holder to let go, and waits until it has (30 s at most). Takes
  // no lock and allocates nothing, so a child process of the test may call
  // it on its copy of the holder.
  bool let_go() const;

  // Kills the child and waits for it; its lock is gone afterwards.
  void end();

 private:
  pid_t pid_ = -1;
  int ask_ = -1;   // written to ask the child to let go
  int told_ = -1;  // the child writes to it once it has
  bool held_ = false;
  std::string why_;
};

}  // namespace bxtest
