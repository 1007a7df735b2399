/*
 * Turns the result status of each socket call into a plain return value and, on failure, a
 * readable text in lastError_. The caller connects first, then sends a request and receives its
 * reply in pieces of known size. Sending and receiving leave lastError_ alone when they succeed,
 * so an older text can still stand there.
 */
#include "modbus/modbus_link.h"

using bx::platform::TcpResult;
using bx::platform::TcpStatus;

bool ModbusLink::connect(const std::string& host, uint16_t port, int32_t timeoutMs,
                         const std::atomic<bool>* abortFlag) {
  const TcpResult r = socket_.connect(host, port, timeoutMs, abortFlag);
  // A failed name lookup and a time-out get their own wording; every other failure is described
  // from the socket's error code.
  switch (r.status) {
    case TcpStatus::kOk:
      lastError_.clear();
      return true;
    case TcpStatus::kNoAddress:
      lastError_ = "cannot resolve '" + host + "'";
      break;
    case TcpStatus::kTimeout:
      lastError_ = "connect timed out after " + std::to_string(timeoutMs) + " ms";
      break;
    default:
      lastError_ = bx::platform::socket_error_text(r.error_code);
      break;
  }
  return false;
}

bool ModbusLink::send_all(const uint8_t* data, int32_t size, int32_t timeoutMs) {
  // A negative size becomes 0, because cast straight to size_t it would turn into a huge length.
  const TcpResult r = socket_.send_all(data, size > 0 ? static_cast<size_t>(size) : 0, timeoutMs);
  switch (r.status) {
    case TcpStatus::kOk:
      return true;
    case TcpStatus::kNotOpen:
      lastError_ = "not connected";
      break;
    case TcpStatus::kTimeout:
      lastError_ = "send timed out";
      break;
    case TcpStatus::kClosed:
      lastError_ = "connection closed by the device";
      break;
    default:
      lastError_ = bx::platform::socket_error_text(r.error_code);
      break;
  }
  return false;
}

int32_t ModbusLink::recv_exact(uint8_t* buffer, int32_t size, int32_t timeoutMs) {
  const TcpResult r = socket_.recv_exact(buffer, size > 0 ? static_cast<size_t>(size) : 0, timeoutMs);
  switch (r.status) {
    case TcpStatus::kOk:
      return size;
    case TcpStatus::kTimeout:
      lastError_ = "no reply within " + std::to_string(timeoutMs) + " ms";
      return 0;
    case TcpStatus::kNotOpen:
      lastError_ = "not connected";
      return -1;
    case TcpStatus::kClosed:
      lastError_ = "connection closed by the device";
      return -1;
    default:
      lastError_ = bx::platform::socket_error_text(r.error_code);
      return -1;
  }
}
