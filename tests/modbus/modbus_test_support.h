/*
 * Lets a test follow a device that works on its own thread. The builders make a configuration for
 * a peer on the loopback address, TraceLog collects what the device reports, and wait_for polls
 * until the expected state shows up. A test compares results only after such a wait, since nothing
 * else orders it with the device's thread.
 */
#pragma once
// Shared pieces of the Modbus client tests: bounded waits, a trace collector
// and short-hand builders for device and point settings.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modbus/modbus_config.h"
#include "modbus/modbus_trace.h"

namespace bxtest {

// Polls pred every 5 ms until it holds or timeout_ms passes (generous
// bounds: sanitizer builds are slow).
inline bool wait_for(const std::function<bool()>& pred, int timeout_ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look counts a condition that came true during the final sleep, and gives a zero timeout
  // one check.
  return pred();
}

// The function from sink() keeps a pointer to this log, so the log must outlive whatever holds it.
// The mutex lets one thread append while another reads.
class TraceLog {
 public:
  ModbusTrace sink() {
    return [this](const char* source, const std::string& text, bool warning) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::string(warning ? "W " : "I ") + source + ": " + text);
    };
  }
  // Returns a copy, so callers search the lines without holding the lock.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int count_containing(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string joined() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline ModbusPoint point(const std::string& pin, ModbusTable table, int32_t address,
                         ModbusValueType type = ModbusValueType::kU16) {
  ModbusPoint p;
  p.pin = pin;
  p.display = pin;
  p.table = table;
  p.address = address;
  p.type = type;
  // The exposure follows the table; a test that needs another one changes the returned point.
  switch (table) {
    case ModbusTable::kCoil:
      p.expose = ModbusExpose::kOutput;
      break;
    case ModbusTable::kHolding:
      p.expose = ModbusExpose::kRegister;
      break;
    default:
      p.expose = ModbusExpose::kInput;
      break;
  }
  return p;
}

inline ModbusPoint bit_point(const std::string& pin, int32_t address, int32_t bit) {
  ModbusPoint p = point(pin, ModbusTable::kHolding, address, ModbusValueType::kBit);
  p.bit = bit;
  return p;
}

inline ModbusDeviceConfig device_config(const std::string& name, uint16_t port,
                                        std::vector<ModbusPoint> points) {
  ModbusDeviceConfig d;
  d.name = name;
  d.host = "127.0.0.1";
  d.port = port;
  // A short poll period and timeout keep tests quick.
  d.pollMs = 20;
  d.timeoutMs = 300;
  d.points = std::move(points);
  return d;
}

}  // namespace bxtest
