#include "platform/stoppable_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

namespace bx::platform {
namespace {

constexpr int kSliceMs = 10;

struct Cookie {
  int fd;
  std::function<bool()> stopped;
  int group;
  // A socket is written with MSG_DONTWAIT: its description may be shared
  // with others (a dup of standard output) and must stay blocking for them.
  bool socket = false;
};

bool stop_holds(Cookie* c) {
  if (!c->stopped || !c->stopped()) return false;
  if (c->group > 0) ::kill(-c->group, SIGKILL);
  errno = EINTR;
  return true;
}

// Waits until fd is ready for events, in slices; false once stopped.
bool ready(Cookie* c, short events) {
  for (;;) {
    pollfd p{c->fd, events, 0};
    const int r = ::poll(&p, 1, kSliceMs);
    if (r > 0) return true;  // ready, hung up or failed: the call tells which
    if (r < 0 && errno != EINTR) return true;
    if (stop_holds(c)) return false;
  }
}

ssize_t cookie_read(void* cookie, char* buffer, size_t size) {
  auto* c = static_cast<Cookie*>(cookie);
  for (;;) {
    if (!ready(c, POLLIN)) return -1;
    const ssize_t n = ::read(c->fd, buffer, size);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
  }
}

// A write to a pipe whose reader has gone fails with EPIPE instead of
// raising SIGPIPE, which would end the whole process: the signal is blocked
// on this thread for the write and a SIGPIPE it raised is taken back.
ssize_t write_without_sigpipe(int fd, const char* buffer, size_t size) {
  sigset_t pipe_signal, old, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  const ssize_t n = ::write(fd, buffer, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// A write that failed returns what it wrote before (0 with errno set): the
// C library takes -1 from a cookie for a full write when the stream is
// unbuffered.
ssize_t cookie_write(void* cookie, const char* buffer, size_t size) {
  auto* c = static_cast<Cookie*>(cookie);
  size_t done = 0;
  while (done < size) {
    if (!ready(c, POLLOUT)) break;
    const ssize_t n = c->socket ? ::send(c->fd, buffer + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                                : write_without_sigpipe(c->fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// What the descriptor says, as for a stream opened on it: a pipe or a
// terminal cannot seek (ESPIPE), a device may answer 0.
int cookie_seek(void* cookie, off64_t* offset, int whence) {
  auto* c = static_cast<Cookie*>(cookie);
  const off64_t at = ::lseek64(c->fd, *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int cookie_close(void* cookie) {
  auto* c = static_cast<Cookie*>(cookie);
  const int r = ::close(c->fd);
  delete c;
  return r;
}

int open_flags(const char* mode) {
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      return plus ? O_RDWR : O_RDONLY;
    case 'w':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
      return -1;
  }
}

FILE* stream_over(int fd, const char* mode, std::function<bool()> stopped, int group, bool socket = false) {
  auto* c = new Cookie{fd, std::move(stopped), group, socket};
  const cookie_io_functions_t functions{cookie_read, cookie_write, cookie_seek, cookie_close};
  FILE* f = ::fopencookie(c, mode, functions);
  if (f == nullptr) {
    const int saved = errno;
    ::close(fd);
    delete c;
    errno = saved;
  }
  return f;
}

}  // namespace

FILE* stoppable_stream(int fd, const char* mode, std::function<bool()> stopped, int group) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return stream_over(fd, mode, std::move(stopped), group);
}

FILE* open_stoppable_file(const char* path, const char* mode, std::function<bool()> stopped) {
  const int flags = open_flags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = -1;
  for (;;) {
    // Without blocking: a FIFO's open would wait for its other end.
    fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    // A FIFO opened for writing before anyone reads it: waited for.
    if (errno != ENXIO) return nullptr;
    if (stopped && stopped()) {
      errno = EINTR;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    const int f = ::fcntl(fd, F_GETFL);
    if (f != -1) ::fcntl(fd, F_SETFL, f & ~O_NONBLOCK);
    FILE* file = ::fdopen(fd, mode);
    if (file == nullptr) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
    }
    return file;
  }
  return stoppable_stream(fd, mode, std::move(stopped), 0);
}

FILE* stoppable_standard_input(std::function<bool()> stopped) {
  struct stat st {};
  if (::fstat(0, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
  const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return nullptr;
  // Left blocking: the flag would change the process's own standard input.
  // A read that poll found ready does not wait.
  return stream_over(fd, "r", std::move(stopped), 0);
}

FILE* stoppable_standard_output(int fd, std::function<bool()> stopped) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
  // A description of our own, which may be made non-blocking: the process's
  // own one (shared with whoever started us) must stay as it is. A pipe, a
  // FIFO, a terminal or a device opens again through /proc; a socket does
  // not, and is written without waiting instead; a pipe nobody reads does not
  // either, and its writes fail at once.
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  const int reopened = ::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (reopened >= 0) return stream_over(reopened, "w", std::move(stopped), 0);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  return stream_over(copy, "w", std::move(stopped), 0, S_ISSOCK(st.st_mode));
}

}  // namespace bx::platform
