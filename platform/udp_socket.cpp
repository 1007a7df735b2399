/*
 * Wraps a non-copyable IPv4 UDP descriptor and converts between dotted text, host-order addresses
 * and the network-order sockaddr_in the system calls take. open() puts the descriptor in place,
 * and sends, receives and waits then work on it until close() sets it back to -1, the value they
 * test for a closed socket. Both recv_from forms go through wait_readable and then a non-blocking
 * read, while wait_any turns its time-out into a deadline for wait_any_until. Calls interrupted by
 * a signal are repeated rather than reported.
 */
#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/tcp_socket.h"

namespace bx::platform {
namespace {

// Takes host byte order for both values; the swap to network order is done here, so callers must
// not swap first.
sockaddr_in to_sockaddr(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

// A negative time-out is raised to 0 because poll would take it as "wait forever".
int poll_retrying(pollfd* fds, nfds_t count, int timeout_ms) {
  for (;;) {
    const int r = ::poll(fds, count, timeout_ms < 0 ? 0 : timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

bool parse_ipv4(std::string_view text, uint32_t* address) {
  uint32_t value = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    // One to three digits, no sign, no spaces.
    const char* digits = p;
    while (p != end && *p >= '0' && *p <= '9' && p - digits < 4) ++p;
    // The loop above may take a fourth digit, which is how "1234" is caught here; at most three
    // digits reach from_chars, so the conversion cannot overflow.
    if (p == digits || p - digits > 3) return false;
    if (p - digits > 1 && *digits == '0') return false;  // no octal look-alikes
    unsigned part = 0;
    std::from_chars(digits, p, part);
    if (part > 255) return false;
    value = (value << 8) | part;
  }
  // Refuses anything after the fourth octet, such as "1.2.3.4.5" or a trailing space.
  if (p != end) return false;
  if (address != nullptr) *address = value;
  return true;
}

void format_ipv4(uint32_t address, char (&text)[16]) {
  char* p = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    p = std::to_chars(p, text + 15, (address >> shift) & 0xFF).ptr;
    if (shift > 0) *p++ = '.';
  }
  *p = '\0';
}

std::string format_ipv4(uint32_t address) {
  char text[16];
  format_ipv4(address, text);
  return text;
}

UdpSocket::~UdpSocket() { close(); }

// The source gives up the descriptor, so its destructor does not close the one now owned here.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_), last_error_(other.last_error_) {
  other.fd_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    last_error_ = other.last_error_;
    other.fd_ = -1;
  }
  return *this;
}

// Can be called repeatedly: -1 marks the socket closed. last_error_ is kept.
void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UdpSocket::open(std::string_view local_address, uint16_t port, UdpOpenOptions options) {
  close();
  uint32_t address = INADDR_ANY;
  if (!local_address.empty() && !parse_ipv4(local_address, &address)) {
    last_error_ = EADDRNOTAVAIL;
    return false;
  }
  // The new descriptor stays in a local until bind succeeds, so each failure path closes it and
  // leaves fd_ at -1.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    last_error_ = errno;
    return false;
  }
  const int one = 1;
  if ((options.reuse_address && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) ||
      (options.broadcast && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0)) {
    // errno is saved before ::close, which may overwrite it.
    last_error_ = errno;
    ::close(fd);
    return false;
  }
  const sockaddr_in sa = to_sockaddr(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    last_error_ = errno;
    ::close(fd);
    return false;
  }
  fd_ = fd;
  last_error_ = 0;
  return true;
}

// Asks the kernel, so after an open with port 0 this gives the port the system picked.
UdpPeer UdpSocket::local() const {
  if (fd_ < 0) return {};
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return UdpPeer{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

bool UdpSocket::send_to(const void* data, size_t size, std::string_view address, uint16_t port) {
  if (fd_ < 0 || address.empty()) return false;
  uint32_t to = 0;
  if (!parse_ipv4(address, &to)) {
    last_error_ = EADDRNOTAVAIL;
    return false;
  }
  return send_to(data, size, UdpPeer{to, port});
}

bool UdpSocket::send_to(const void* data, size_t size, const UdpPeer& to) {
  if (fd_ < 0) return false;
  const sockaddr_in sa = to_sockaddr(to.address, to.port);
  for (;;) {
    const ssize_t n =
        ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    // A datagram goes out whole or not at all, so there is no partial send to continue.
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    last_error_ = errno;
    return false;
  }
}

int UdpSocket::wait_readable(int timeout_ms) const {
  if (fd_ < 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  const int r = poll_retrying(&p, 1, timeout_ms);
  if (r < 0) return -1;
  return (r > 0 && (p.revents & POLLIN) != 0) ? 1 : 0;
}

int UdpSocket::recv_from(void* buffer, size_t size, int timeout_ms, UdpPeer* from) {
  if (fd_ < 0) return kFailed;
  // Data that poll announced can still be gone by the time of the read, for instance when the
  // kernel drops a datagram with a bad checksum. MSG_DONTWAIT keeps the read below from blocking
  // then, and EAGAIN is reported as a time-out.
  if (wait_readable(timeout_ms) <= 0) return kTimedOut;
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  for (;;) {
    // MSG_TRUNC makes the kernel report the datagram's real length, so an
    // oversize one is told apart from one that just fits.
    const ssize_t n =
        ::recvfrom(fd_, buffer, size, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kTimedOut;
      last_error_ = errno;
      return kFailed;
    }
    // With a 1500-byte buffer and a 1600-byte datagram n is 1600: the buffer holds the first 1500
    // bytes and the rest is lost, so the call fails instead of passing on a cut datagram.
    if (static_cast<size_t>(n) > size) {
      last_error_ = EMSGSIZE;
      return kFailed;
    }
    if (n > 0 && from != nullptr) *from = UdpPeer{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    return static_cast<int>(n);
  }
}

int UdpSocket::recv_from(void* buffer, size_t size, int timeout_ms, std::string* from_address,
                         uint16_t* from_port) {
  UdpPeer peer;
  const int n = recv_from(buffer, size, timeout_ms, &peer);
  // The outputs are written only when a datagram with content came in; otherwise the caller's
  // values stay as they were.
  if (n > 0) {
    if (from_address != nullptr) *from_address = peer.address_text();
    if (from_port != nullptr) *from_port = peer.port;
  }
  return n;
}

int64_t UdpSocket::last_arrival_ns() const {
  timespec stamp{};
  if (fd_ < 0 || ::ioctl(fd_, SIOCGSTAMPNS, &stamp) != 0) return 0;
  // The kernel stamps with the wall clock: its age now moves it onto the monotonic one.
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  // Seconds and nanoseconds are subtracted separately, and a negative nanosecond part corrects the
  // sum: a stamp of 10 s + 900,000,000 ns read at 11 s + 100,000,000 ns gives 1,000,000,000 -
  // 800,000,000 = 200,000,000 ns.
  const int64_t age = (static_cast<int64_t>(wall.tv_sec) - stamp.tv_sec) * 1'000'000'000 +
                      (static_cast<int64_t>(wall.tv_nsec) - stamp.tv_nsec);
  // The wall clock may be set back between stamp and reading; without the clamp a negative age
  // would put the arrival in the future.
  return monotonic_ns() - std::max<int64_t>(age, 0);
}

void UdpSocket::drain() {
  unsigned char scratch[1600];
  while (fd_ >= 0) {
    const ssize_t n = ::recv(fd_, scratch, sizeof(scratch), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

bool UdpSocket::set_broadcast(bool on) {
  if (fd_ < 0) return false;
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value)) != 0) {
    last_error_ = errno;
    return false;
  }
  return true;
}

std::string UdpSocket::last_error_text() const { return socket_error_text(last_error_); }

int UdpSocket::wait_any(UdpSocket* const* sockets, bool* ready, int count, int timeout_ms) {
  // Widened to 64 bits before multiplying, as an int of nanoseconds would overflow from about 2.1
  // s on.
  return wait_any_until(sockets, ready, count,
                        monotonic_ns() + static_cast<int64_t>(timeout_ms < 0 ? 0 : timeout_ms) * 1'000'000);
}

int UdpSocket::wait_any_until(UdpSocket* const* sockets, bool* ready, int count, int64_t deadline_ns) {
  // Up to 8 sockets are polled from the stack; only a larger count allocates.
  pollfd fixed[8];
  std::vector<pollfd> more;
  pollfd* fds = fixed;
  if (count > 8) {
    more.resize(static_cast<size_t>(count));
    fds = more.data();
  }
  for (int i = 0; i < count; ++i) {
    // Cleared before the wait, so the flags also read false after a time-out or a failed wait.
    ready[i] = false;
    // A negative descriptor is skipped by poll, so closed sockets never wake it.
    fds[i] = pollfd{sockets[i] != nullptr ? sockets[i]->fd_ : -1, POLLIN, 0};
  }
  int r;
  for (;;) {
    // Worked out anew on each pass, so a signal does not extend the wait past the deadline.
    // 1,500,000,000 ns left becomes 1 s and 500,000,000 ns.
    const int64_t left = std::max<int64_t>(0, deadline_ns - monotonic_ns());
    const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    r = ::ppoll(fds, static_cast<nfds_t>(count), &wait, nullptr);
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (r <= 0) return r;
  int n = 0;
  for (int i = 0; i < count; ++i) {
    // ppoll also counts descriptors that report only an error, so the result is counted again from
    // POLLIN alone and always matches the flags in ready.
    ready[i] = (fds[i].revents & POLLIN) != 0;
    n += ready[i] ? 1 : 0;
  }
  return n;
}

}  // namespace bx::platform
