// The serial link over the platform's terminal line. The receive buffer is
// bounded by the longest Modbus ASCII frame: bytes without a line feed past
// that are noise, dropped, and the reply counts as not received.

#include "process/serial_link.h"

#include <algorithm>

#include "bxcore/config.h"
#include "platform/serial_line.h"
#include "process/modbus_ascii.h"

namespace bxtarvik {
namespace {

constexpr int kWriteTimeoutMs = 200;
// The longest single wait within readLine(), which looks at the buffer and the clock again after
// each one.
constexpr int kFirstByteMs = 20;

// Joins the terminal line to a LineAssembler. The port name serves only the error text; the device
// path is what gets opened.
class TerminalSerialLink final : public ISerialLink {
 public:
  TerminalSerialLink(std::string portName, std::string devicePath, bx::platform::Clock& clock)
      : portName_(std::move(portName)), devicePath_(std::move(devicePath)), clock_(clock) {}
  ~TerminalSerialLink() override { close(); }

  bool open(std::string& error) override {
    // Closing first also empties the buffer, so no bytes from an earlier session reach the new
    // one.
    close();
    if (devicePath_.empty()) {
      error = "it was not found (set tarvik.serialPorts." + portName_ + " to its device path)";
      return false;
    }
    switch (line_.open(devicePath_)) {
      case bx::platform::SerialOpenResult::kOk:
        return true;
      case bx::platform::SerialOpenResult::kBusy:
        error = "another program is using it";
        return false;
      case bx::platform::SerialOpenResult::kNotFound:
        error = "it was not found";
        return false;
      case bx::platform::SerialOpenResult::kCannotRead:
        error = "it could not be read";
        return false;
      case bx::platform::SerialOpenResult::kCannotSet:
        error = "it would not take 19200 8E1";
        return false;
    }
    return false;
  }

  void close() override {
    line_.close();
    buffer_.clear();
  }

  bool isOpen() const override { return line_.is_open(); }

  bool write(const std::string& frame) override {
    if (!line_.is_open()) return false;
    // A late answer to an earlier request must not be taken for the answer to this one, so both
    // the line's input and the buffer are emptied before sending.
    line_.discard_input();
    buffer_.clear();
    if (line_.write_all(frame.data(), frame.size(), kWriteTimeoutMs)) return true;
    // The frame may be partly sent; closing makes the next poll open the port afresh.
    close();
    return false;
  }

  bool readLine(std::string& line, int timeoutMs) override {
    // The limit covers the whole line, not each read, so bytes trickling in do not extend it.
    const int64_t deadline = clock_.nowMs() + timeoutMs;
    if (!line_.is_open()) return false;
    char chunk[64];
    while (line_.is_open()) {
      if (buffer_.takeLine(line)) return true;
      const int64_t left = deadline - clock_.nowMs();
      // Past the deadline what already came still counts: a reader whose
      // thread ran late must not miss an answer that was in time.
      const bool last = left < 0;
      const int n = line_.read_some(chunk, sizeof chunk,
                                    last ? 0 : static_cast<int>(std::min<int64_t>(left, kFirstByteMs)));
      if (n < 0) {
        close();
        return false;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      // Once past the deadline, reading goes on without waiting until nothing is left, and then
      // the buffer gets a final look.
      if (last && n == 0) return buffer_.takeLine(line);
    }
    return false;
  }

 private:
  std::string portName_;
  std::string devicePath_;
  bx::platform::Clock& clock_;
  bx::platform::SerialLine line_;
  LineAssembler buffer_;
};

}  // namespace

void LineAssembler::append(const char* data, size_t size) {
  buffer_.append(data, size);
  dropNoise();
}

// The line keeps its line feed and later bytes stay buffered: "ab\ncd" yields "ab\n" and leaves
// "cd".
bool LineAssembler::takeLine(std::string& line) {
  const size_t feed = buffer_.find('\n');
  if (feed == std::string::npos) return false;
  line.assign(buffer_, 0, feed + 1);
  buffer_.erase(0, feed + 1);
  dropNoise();
  return true;
}

void LineAssembler::dropNoise() {
  // A buffer holding a line feed is kept whatever its size, since a line can still be taken from
  // it.
  if (buffer_.size() > kModbusAsciiMaxFrame && buffer_.find('\n') == std::string::npos) buffer_.clear();
}

// The link is returned closed; its owner calls open().
std::unique_ptr<ISerialLink> makeSerialLink(const std::string& portName, const std::string& devicePath,
                                            bx::platform::Clock& clock) {
  return std::make_unique<TerminalSerialLink>(portName, devicePath, clock);
}

std::string serialDevicePath(const std::string& profilePath, const std::string& portName) {
  // A name containing a slash is already a device path and bypasses the profile.
  if (portName.find('/') != std::string::npos) return portName;
  if (profilePath.empty() || portName.empty()) return {};
  char path[512] = {};
  const std::string key = "tarvik.serialPorts." + portName;
  // A failed lookup gives an empty path, which open() reports together with the setting to fill
  // in.
  if (bx_config_get_string(profilePath.c_str(), key.c_str(), path, sizeof path, "") < 0) return {};
  return path;
}

}  // namespace bxtarvik
