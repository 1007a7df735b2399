#pragma once
// A serial line for request/reply field protocols: a terminal device opened
// raw (no line editing, echo, signals or newline translation: any of them
// breaks binary and ASCII frames alike) at 19200 baud, 8 data bits, even
// parity, one stop bit, no flow control, DTR and RTS on, held exclusively.
// Reads wait on poll with a time-out; writes finish within a deadline. One
// line belongs to one thread; nothing here locks.

#include <cstddef>
#include <string>

namespace bx::platform {

enum class SerialOpenResult {
  kOk,
  kBusy,        // another process holds the device, or access was denied
  kNotFound,    // no such device (or it is no terminal)
  kCannotRead,  // its settings could not be read
  kCannotSet,   // it would not take 19200 8E1 raw
};

class SerialLine {
 public:
  SerialLine() = default;
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // Closes an open line first.
  SerialOpenResult open(const std::string& path);
  void close();
  bool is_open() const { return fd_ >= 0; }
  // Drops what the system has received and not yet read.
  void discard_input();
  // Every byte within timeout_ms; false on an error or the time-out.
  bool write_all(const void* data, size_t size, int timeout_ms);
  // What has arrived, at most size bytes, waiting at most timeout_ms for the
  // first one: the count, 0 when nothing came, -1 on an error or hang-up.
  int read_some(void* buffer, size_t size, int timeout_ms);
  int last_error() const { return last_error_; }

 private:
  int fd_ = -1;
  int last_error_ = 0;
};

}  // namespace bx::platform
