#pragma once
// The TCP transport of one Modbus device: connect within a time-out, send
// whole frames, receive an exact number of bytes, and keep the text of the
// last failure for the device's status. It knows nothing of Modbus framing.
// A link belongs to its device's poll thread and takes no lock.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/tcp_socket.h"

class ModbusLink {
 public:
  // abortFlag (may be null) gives up a pending attempt within about 100 ms.
  bool connect(const std::string& host, uint16_t port, int32_t timeoutMs, const std::atomic<bool>* abortFlag);
  bool send_all(const uint8_t* data, int32_t size, int32_t timeoutMs);
  // size on success, 0 on time-out, -1 on any other failure.
  int32_t recv_exact(uint8_t* buffer, int32_t size, int32_t timeoutMs);
  void close() { socket_.close(); }
  bool is_open() const { return socket_.is_open(); }

  // Replaced by every failure; cleared only by a successful connect.
  const std::string& lastError() const { return lastError_; }

 private:
  bx::platform::TcpSocket socket_;
  std::string lastError_;
};
