#pragma once
// An IPv4 datagram socket whose every wait is bounded by the time-out it is
// given: the card link and the simulated card both speak through it. Each
// failing call leaves its errno in last_error() for the caller's message; a
// bad address text reads as EADDRNOTAVAIL. One socket belongs to one thread;
// nothing here locks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bx::platform {

// Parses a strict dotted-quad IPv4 address ("192.168.1.300" and "1.2.3" are
// refused). The result is in host byte order, first octet in the top byte.
bool parse_ipv4(std::string_view text, uint32_t* address);

// Dotted text of a host-order address.
std::string format_ipv4(uint32_t address);

// The same into a caller buffer, without allocating (NUL-terminated).
void format_ipv4(uint32_t address, char (&text)[16]);

// Sender or destination of a datagram, host byte order.
struct UdpPeer {
  uint32_t address = 0;
  uint16_t port = 0;

  std::string address_text() const { return format_ipv4(address); }
  friend bool operator==(const UdpPeer&, const UdpPeer&) = default;
};

struct UdpOpenOptions {
  bool reuse_address = false;  // SO_REUSEADDR before binding (a wildcard and a specific bind share a port)
  bool broadcast = false;      // SO_BROADCAST
};

class UdpSocket {
 public:
  // Receive results besides a length above 0.
  static constexpr int kTimedOut = 0;
  static constexpr int kFailed = -1;

  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds to local_address (empty: any) and port (0: one the system picks).
  // An open socket is closed first; a failed open leaves the socket closed.
  bool open(std::string_view local_address, uint16_t port, UdpOpenOptions options = {});
  void close();
  bool is_open() const { return fd_ >= 0; }

  // The bound address and port (0 when closed).
  UdpPeer local() const;

  // One datagram. False on a closed socket or an empty address (last_error
  // unchanged), on a bad address text (EADDRNOTAVAIL) or a failed send.
  bool send_to(const void* data, size_t size, std::string_view address, uint16_t port);
  bool send_to(const void* data, size_t size, const UdpPeer& to);

  // Waits up to timeout_ms for one datagram. Returns its length, kTimedOut
  // when none came in time, kFailed on a receive error or a closed socket. A
  // datagram longer than size is consumed and reported as kFailed with
  // EMSGSIZE. from (may be null) receives the sender of a datagram.
  int recv_from(void* buffer, size_t size, int timeout_ms, UdpPeer* from = nullptr);
  int recv_from(void* buffer, size_t size, int timeout_ms, std::string* from_address, uint16_t* from_port);

  // The same without waiting.
  int try_recv_from(void* buffer, size_t size, UdpPeer* from = nullptr) {
    return recv_from(buffer, size, 0, from);
  }

  // When the kernel took in the last datagram received, on the monotonic
  // clock; 0 when it has no such time. The first call switches the kernel's
  // stamping on; until the kernel has it running (a moment), a datagram is
  // stamped when it is read.
  int64_t last_arrival_ns() const;

  // Discards every datagram already queued.
  void drain();

  bool set_broadcast(bool on);

  // Waits up to timeout_ms until a datagram is queued: 1 ready, 0 not, -1 on
  // a closed socket or a failed wait.
  int wait_readable(int timeout_ms) const;

  int last_error() const { return last_error_; }
  std::string last_error_text() const;

  // Waits up to timeout_ms until any of count sockets has a datagram queued;
  // ready[i] tells which. Returns how many are ready, 0 on time-out, -1 on a
  // failed wait. Closed sockets are never ready.
  static int wait_any(UdpSocket* const* sockets, bool* ready, int count, int timeout_ms);

  // The same until the monotonic time deadline_ns, to the nanosecond (a
  // deadline already past polls once without waiting).
  static int wait_any_until(UdpSocket* const* sockets, bool* ready, int count, int64_t deadline_ns);

 private:
  int fd_ = -1;
  int last_error_ = 0;
};

}  // namespace bx::platform
