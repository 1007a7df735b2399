/*
 * Forks a child that takes the lock, and talks to it over three pipes: ready carries the outcome,
 * ask the request to let go, told the answer. The child reports 'L', or 'F' followed by its errno,
 * and the constructor waits for that before it returns. Afterwards the child sleeps in a read
 * until it is asked or killed. The parent keeps only its ask and told ends, which the destructor
 * closes after ending the child.
 */
#include "support/file_lock_holder.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bxtest {
namespace {

// One byte from fd within the seconds given; false on an end or a timeout.
bool read_byte(int fd, char& byte, int seconds) {
  pollfd p{fd, POLLIN, 0};
  // poll also returns for a closed pipe; the read then gives 0 bytes, hence false.
  if (::poll(&p, 1, seconds * 1000) <= 0) return false;
  return ::read(fd, &byte, 1) == 1;
}

// In the child: the lock of the kind on fd; errno set when refused.
bool take(int fd, HeldLock kind) {
  // Zeroed start and length cover the whole file however it grows, and open-file locks require the
  // zeroed l_pid.
  struct flock lock {};
  lock.l_whence = SEEK_SET;
  switch (kind) {
    case HeldLock::kFlockExclusive:
      return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    case HeldLock::kFlockShared:
      return ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    case HeldLock::kRecordRead:
      lock.l_type = F_RDLCK;
      return ::fcntl(fd, F_SETLK, &lock) == 0;
    case HeldLock::kOpenFileRead:
      lock.l_type = F_RDLCK;
      return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    case HeldLock::kOpenFileWrite:
      lock.l_type = F_WRLCK;
      return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
  }
  return false;
}

}  // namespace

const char* held_lock_name(HeldLock kind) {
  switch (kind) {
    case HeldLock::kFlockExclusive:
      return "an exclusive flock";
    case HeldLock::kFlockShared:
      return "a shared flock";
    case HeldLock::kRecordRead:
      return "a record lock for reading";
    case HeldLock::kOpenFileRead:
      return "an open-file lock for reading";
    case HeldLock::kOpenFileWrite:
      return "an open-file lock for writing";
  }
  return "?";
}

FileLockHolder::FileLockHolder(const std::string& path, HeldLock kind, unsigned uid, unsigned gid,
                               const std::vector<unsigned>& groups) {
  int ready[2], ask[2], told[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(ask) != 0 || ::pipe(told) != 0) {
    why_ = "no pipes to the holder";
    return;
  }
  // Made before the fork: the child of a process with threads allocates nothing.
  const std::vector<gid_t> ids(groups.begin(), groups.end());
  // Setting groups needs privilege even when nothing changes, so the calls are skipped for the
  // test's own user.
  const bool as_other = uid != ::geteuid() || gid != ::getegid() || !groups.empty();
  const int flags = kind == HeldLock::kOpenFileWrite ? O_RDWR : O_RDONLY;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(ask[1]);
    ::close(told[0]);
    int err = 0;
    if (as_other && (::setgroups(ids.size(), ids.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                     ::setresuid(uid, uid, uid) != 0)) {
      err = errno;
    }
    const int fd = err == 0 ? ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC) : -1;
    if (err == 0 && fd < 0) err = errno;
    if (err == 0 && !take(fd, kind)) err = errno;
    if (err != 0) {
      const char failed = 'F';
      (void)!::write(ready[1], &failed, 1);
      (void)!::write(ready[1], &err, sizeof err);
      ::_exit(1);
    }
    const char locked = 'L';
    (void)!::write(ready[1], &locked, 1);
    char byte = 0;
    // Also ends, with 0 bytes, once every copy of the asking end is closed, so the lock does not
    // outlive the processes that could ask.
    while (::read(ask[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);  // the last descriptor of the open: every kind of lock goes
    (void)!::write(told[1], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(ask[0]);
  ::close(told[1]);
  // Stored before the fork is checked, so the destructor closes them even when it failed.
  ask_ = ask[1];
  told_ = told[0];
  if (pid_ < 0) {
    why_ = "cannot fork the holder";
    ::close(ready[0]);
    return;
  }
  char status = 0;
  if (!read_byte(ready[0], status, 30)) {
    why_ = "the holder did not report within 30 s";
  } else if (status == 'L') {
    held_ = true;
  } else {
    int err = 0;
    why_ = "the holder could not take " + std::string(held_lock_name(kind));
    if (::read(ready[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err))
      why_ += std::string(": ") + std::strerror(err);
  }
  ::close(ready[0]);
}

FileLockHolder::~FileLockHolder() {
  end();
  if (ask_ >= 0) ::close(ask_);
  if (told_ >= 0) ::close(told_);
}

// The child serves one request and then exits, though pid_ stays set until end().
bool FileLockHolder::let_go() const {
  const char byte = 'x';
  char answer = 0;
  return pid_ > 0 && ::write(ask_, &byte, 1) == 1 && read_byte(told_, answer, 30);
}

void FileLockHolder::end() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The child is reaped and its number may be reused; -1 keeps a second end() from killing a
    // stranger.
    pid_ = -1;
  }
}

}  // namespace bxtest
