/*
 * Opens a terminal device for raw exchanges and moves bytes through a non-blocking descriptor,
 * with poll doing all the waiting. The descriptor is kept in the object only once every required
 * setting is made, so a failed open leaves the line closed. Reading and writing fail at once on a
 * closed line, without touching the last error.
 */
#include "platform/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace bx::platform {

SerialLine::~SerialLine() { close(); }

SerialOpenResult SerialLine::open(const std::string& path) {
  close();
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    last_error_ = errno;
    return last_error_ == EBUSY || last_error_ == EACCES || last_error_ == EPERM
               ? SerialOpenResult::kBusy
               : SerialOpenResult::kNotFound;
  }
  // No second opener while we hold it (a second TIOCEXCL open gets EBUSY).
  if (::ioctl(fd, TIOCEXCL) != 0 && errno == ENOTTY) {
    // Kept before the close, which may change errno.
    last_error_ = errno;
    ::close(fd);
    return SerialOpenResult::kNotFound;
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    last_error_ = errno;
    ::close(fd);
    return SerialOpenResult::kCannotRead;
  }
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                      IXOFF | IXANY);
  // With PARMRK cleared above, a byte that fails the parity check arrives as 0, or is dropped
  // where the device already had IGNPAR set.
  t.c_iflag |= INPCK;
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | PARENB | CLOCAL | CREAD;
  // With both at 0 a read returns at once with what is there; read_some waits in poll beforehand.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, B19200) != 0 || ::cfsetospeed(&t, B19200) != 0 || ::tcsetattr(fd, TCSANOW, &t) != 0) {
    last_error_ = errno;
    ::close(fd);
    return SerialOpenResult::kCannotSet;
  }
  // Some lines (a pseudo-terminal) have no modem lines: that is no failure.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIS, &lines);
  fd_ = fd;
  last_error_ = 0;
  return SerialOpenResult::kOk;
}

void SerialLine::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing.
  fd_ = -1;
}

void SerialLine::discard_input() {
  if (fd_ >= 0) ::tcflush(fd_, TCIFLUSH);
}

bool SerialLine::write_all(const void* data, size_t size, int timeout_ms) {
  if (fd_ < 0) return false;
  // One deadline covers all partial writes: with 100 ms given and 70 spent, the next poll waits at
  // most 30. On a time-out, part of the data may already have gone out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      last_error_ = errno;
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      last_error_ = ETIMEDOUT;
      return false;
    }
    pollfd pfd{fd_, POLLOUT, 0};
    (void)::poll(&pfd, 1, static_cast<int>(left.count()));
  }
  return true;
}

int SerialLine::read_some(void* buffer, size_t size, int timeout_ms) {
  if (fd_ < 0) return -1;
  pollfd pfd{fd_, POLLIN, 0};
  int ready;
  do {
    // A negative time-out would make poll wait forever, so it counts as 0. A signal restarts the
    // wait with the full time-out.
    ready = ::poll(&pfd, 1, timeout_ms < 0 ? 0 : timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    last_error_ = errno;
    return -1;
  }
  if (ready == 0) return 0;
  if ((pfd.revents & POLLIN) == 0) {
    last_error_ = EIO;  // hung up or failed
    return -1;
  }
  const ssize_t n = ::read(fd_, buffer, size);
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  // After POLLIN, a read of no bytes means a hang-up, not silence.
  last_error_ = n == 0 ? EIO : errno;
  return -1;
}

}  // namespace bx::platform
