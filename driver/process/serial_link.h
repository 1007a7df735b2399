#pragma once
// The plasma unit's serial line as the unit client sees it: open with a
// reason on failure, write one whole frame (dropping what arrived before, so
// a late answer to an earlier request is never taken for this one), and read
// one line at a time. Only the unit's poll thread uses a link: no lock.

#include <memory>
#include <string>

#include "platform/clock.h"

namespace bxtarvik {

class ISerialLink {
 public:
  virtual ~ISerialLink() = default;
  // False with the reason ("another program is using it", ...).
  virtual bool open(std::string& error) = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  virtual bool write(const std::string& frame) = 0;
  // The next line up to and including its line feed; false when none came
  // within timeoutMs (a line already received is returned even with 0).
  virtual bool readLine(std::string& line, int timeoutMs) = 0;
};

// Bytes from the line, cut into lines at each line feed. Bytes without a
// line feed beyond the longest Modbus ASCII frame are noise: dropped, so the
// buffer stays bounded whatever the line sends.
class LineAssembler {
 public:
  void clear() { buffer_.clear(); }
  void append(const char* data, size_t size);
  // The oldest complete line, line feed included.
  bool takeLine(std::string& line);
  size_t pending() const { return buffer_.size(); }

 private:
  void dropNoise();
  std::string buffer_;
};

// A closed link for the port. devicePath is the device the port name maps to
// ("" when the name is not mapped); a name with a '/' is a path itself. A
// read's wait is measured on clock.
std::unique_ptr<ISerialLink> makeSerialLink(const std::string& portName, const std::string& devicePath,
                                            bx::platform::Clock& clock);

// The device of a port name: the name itself when it is a path, else the
// profile's tarvik.serialPorts.<name> ("" when unset or without a profile).
std::string serialDevicePath(const std::string& profilePath, const std::string& portName);

}  // namespace bxtarvik
