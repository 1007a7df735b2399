#pragma once
// A client TCP stream socket for request/reply protocols on the field bus:
// non-blocking connect that another thread can abandon, and sends and
// receives that each keep one overall deadline however the bytes trickle in.
// One socket belongs to one thread; nothing here locks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bx::platform {

enum class TcpStatus {
  kOk,
  kTimeout,     // the deadline passed (or the abort flag was seen during connect)
  kClosed,      // the peer closed the connection
  kNotOpen,     // no connection is held
  kNoAddress,   // the host name did not resolve to an IPv4 address
  kSocketError  // see TcpResult::error_code
};

struct TcpResult {
  TcpStatus status = TcpStatus::kOk;
  int error_code = 0;  // errno for kSocketError, else 0
  bool ok() const { return status == TcpStatus::kOk; }
};

// The operator's text for a socket error number ("connection refused", ...).
std::string socket_error_text(int error_code);

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects to host (name or dotted IPv4) within timeout_ms. abort (may be
  // null) is checked between waits of at most 100 ms; seeing it set ends the
  // attempt as a time-out. A socket still held is closed first; a failed
  // connect leaves no socket behind. On success the socket is non-blocking with
  // TCP_NODELAY set.
  TcpResult connect(const std::string& host, uint16_t port, int timeout_ms, const std::atomic<bool>* abort);

  // Sends all bytes within timeout_ms in all (kTimeout when they did not fit).
  TcpResult send_all(const void* data, size_t size, int timeout_ms);

  // Receives exactly size bytes within timeout_ms in all; bytes that came
  // before a time-out are dropped with it.
  TcpResult recv_exact(void* buffer, size_t size, int timeout_ms);

  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace bx::platform
