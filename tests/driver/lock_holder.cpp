/*
 * Forks a child that locks the file and reports through a pipe, so the constructor returns only
 * once the outcome is known.
 */
#include "driver/lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace drivertest {

LockHolder::LockHolder(const std::string& path, const std::string& content) {
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
    if (ftruncate(fd, 0) != 0 || write(fd, content.data(), content.size()) < 0) _exit(1);
    const char ok = 1;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // Without this, a child that exits early would leave the read below waiting forever instead of
  // seeing end of file.
  close(ready[1]);
  char ok = 0;
  held_ = read(ready[0], &ok, 1) == 1 && ok == 1;
  close(ready[0]);
}

LockHolder::~LockHolder() { end(); }

void LockHolder::end() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace drivertest
