/*
 * Runs a TCP client connection over one non-blocking descriptor. Connecting resolves the host,
 * starts the connection and waits for it in short slices; sending and receiving then try the
 * system call first and poll only when it would block. Each operation fixes one deadline on the
 * monotonic clock at its start and measures every wait against it, so partial progress never
 * extends the time allowed. Outcomes come back as a status, with the errno value kept for socket
 * errors.
 */
#include "platform/tcp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace bx::platform {
namespace {

constexpr int kAbortCheckMs = 100;

int64_t deadline_after_ms(int timeout_ms) {
  // Widened before multiplying: 3000 ms is 3,000,000,000 ns, too large for a 32-bit int. A
  // negative time-out counts as 0.
  return monotonic_ns() + static_cast<int64_t>(std::max(timeout_ms, 0)) * 1'000'000;
}

// Whole milliseconds left, truncated, never below 0.
int ms_until(int64_t deadline_ns) {
  const int64_t left = deadline_ns - monotonic_ns();
  if (left <= 0) return 0;
  // With 2,700,000 ns left this gives 2, with 999,999 it gives 0, which callers take as expired.
  // The cap keeps the value within int.
  return static_cast<int>(std::min<int64_t>(left / 1'000'000, 1 << 30));
}

TcpResult failure(TcpStatus status, int code = 0) { return TcpResult{status, code}; }
TcpResult socket_failure(int code) { return TcpResult{TcpStatus::kSocketError, code}; }

// 1 ready, 0 time-out, -1 with errno set.
int wait_socket(int fd, bool for_write, int ms) {
  pollfd p{};
  p.fd = fd;
  p.events = for_write ? POLLOUT : POLLIN;
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (p.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return -1;
    }
    // POLLERR and POLLHUP count as ready too, so the caller's next socket call or SO_ERROR gives
    // the actual reason.
    return r > 0 ? 1 : r;
  }
}

// The outcome of a connect that finished in the background, 0 for success. Reading SO_ERROR also
// clears it, so the value must be kept from this one call.
int pending_error(int fd) {
  int code = 0;
  socklen_t len = sizeof(code);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) return errno;
  return code;
}

}  // namespace

std::string socket_error_text(int error_code) {
  switch (error_code) {
    case EADDRNOTAVAIL:
      return "address not available";
    case ENETUNREACH:
      return "network unreachable";
    case ECONNABORTED:
      return "connection aborted";
    case ECONNRESET:
    case EPIPE:
      return "connection reset by the device";
    case ETIMEDOUT:
      return "timed out";
    case ECONNREFUSED:
      return "connection refused";
    case EHOSTUNREACH:
      return "host unreachable";
    default:
      break;
  }
  char buffer[128] = {};
  // The GNU strerror_r may return a static text instead of filling buffer.
  const char* text = ::strerror_r(error_code, buffer, sizeof(buffer));
  return "socket error " + std::to_string(error_code) + " (" + (text != nullptr ? text : "unknown") + ")";
}

TcpSocket::~TcpSocket() { close(); }

void TcpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TcpResult TcpSocket::connect(const std::string& host, uint16_t port, int timeout_ms,
                             const std::atomic<bool>* abort) {
  close();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (host.empty() || ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    if (found != nullptr) ::freeaddrinfo(found);
    return failure(TcpStatus::kNoAddress);
  }
  // Only the first address found is tried. The socket is non-blocking from its creation, so the
  // connect below returns at once instead of waiting for the handshake.
  const int fd =
      ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    const int code = errno;
    ::freeaddrinfo(found);
    return socket_failure(code);
  }
  const int started = ::connect(fd, found->ai_addr, found->ai_addrlen);
  // Saved before freeaddrinfo, which may change errno.
  const int start_error = errno;
  ::freeaddrinfo(found);

  TcpResult result;
  if (started != 0 && start_error != EINPROGRESS) {
    result = socket_failure(start_error);
  } else if (started != 0) {
    // Stands unless a wait below replaces it, so a passed deadline, an abort and a time-out of 0
    // all end as kTimeout.
    result = failure(TcpStatus::kTimeout);
    const int64_t deadline = deadline_after_ms(timeout_ms);
    for (int left = ms_until(deadline); left > 0; left = ms_until(deadline)) {
      // A time-out of 250 ms is waited for as about 100, 100 and 50, with the abort flag read
      // after each slice.
      const int r = wait_socket(fd, true, std::min(left, kAbortCheckMs));
      if (r > 0) {
        // Writable means only that the attempt has ended; a refused connection arrives here as
        // well.
        const int code = pending_error(fd);
        result = code == 0 ? TcpResult{} : socket_failure(code);
        break;
      }
      if (r < 0) {
        const int code = errno;
        result = socket_failure(code == 0 ? pending_error(fd) : code);
        break;
      }
      if (abort != nullptr && abort->load(std::memory_order_acquire)) break;
    }
  }
  if (!result.ok()) {
    ::close(fd);
    return result;
  }
  // Without this, a small request could be held back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Stored only once connected, so is_open never holds for an attempt that failed.
  fd_ = fd;
  return result;
}

TcpResult TcpSocket::send_all(const void* data, size_t size, int timeout_ms) {
  if (fd_ < 0) return failure(TcpStatus::kNotOpen);
  const auto* bytes = static_cast<const unsigned char*>(data);
  const int64_t deadline = deadline_after_ms(timeout_ms);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd_, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return socket_failure(errno);
    // With no time left this still polls once without waiting, so a socket that has just become
    // writable gets another send.
    const int r = wait_socket(fd_, true, ms_until(deadline));
    if (r == 0) return failure(TcpStatus::kTimeout);
    if (r < 0) return socket_failure(errno);
  }
  return {};
}

// After a failure part way, the bytes already read are gone from the stream and the socket stays
// open, so the next receive would start in the middle of a message.
TcpResult TcpSocket::recv_exact(void* buffer, size_t size, int timeout_ms) {
  if (fd_ < 0) return failure(TcpStatus::kNotOpen);
  auto* bytes = static_cast<unsigned char*>(buffer);
  const int64_t deadline = deadline_after_ms(timeout_ms);
  size_t received = 0;
  while (received < size) {
    const ssize_t n = ::recv(fd_, bytes + received, size - received, 0);
    if (n > 0) {
      received += static_cast<size_t>(n);
      continue;
    }
    // The peer ended its side in order. A size of 0 never gets here, since the loop does not run.
    if (n == 0) return failure(TcpStatus::kClosed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return socket_failure(errno);
    const int left = ms_until(deadline);
    if (left == 0) return failure(TcpStatus::kTimeout);
    const int r = wait_socket(fd_, false, left);
    if (r == 0) return failure(TcpStatus::kTimeout);
    if (r < 0) return socket_failure(errno);
  }
  return {};
}

}  // namespace bx::platform
