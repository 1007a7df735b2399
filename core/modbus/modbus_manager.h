#pragma once
// The owner of the Modbus TCP devices of the process: reads the "modbus"
// section of a planner's machine configuration, refuses devices whose names
// the catalogue already holds, builds, publishes and starts one device per
// remaining entry, and later stops, removes and rebuilds them. The host
// reaches it through the numbered entry points of bxcore/modbus_api.h.
//
// Threads: start, restart and stop come from one host thread at a time and
// use publishedNames and io without a lock. The queries may come from any
// thread at any time. mutex guards devices and the interned texts; it is a
// leaf lock and is never held while device threads are joined.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "modbus/modbus_device.h"
#include "modbus/modbus_trace.h"

class BxIO;
class BxTP;

class ModbusManager {
 public:
  ModbusManager();
  ~ModbusManager();
  ModbusManager(const ModbusManager&) = delete;
  ModbusManager& operator=(const ModbusManager&) = delete;

  // The manager of the numbered entry points, created on first use.
  static ModbusManager& instance();

  // catalogue null stands for "no planner". The number of enabled devices
  // started; -1 without a catalogue; 0 with an empty configuration path.
  int32_t start(BxIO* catalogue, const std::string& configPath);
  // As start, but always tears down first (so the bindings are resolved again).
  int32_t restart(BxIO* catalogue, const std::string& configPath);
  // Ends every poll thread; the devices stay listed and published.
  void stop_all();
  // The catalogue is about to be destroyed with its planner: when the devices
  // publish into it, they stop and are dropped, so no poll thread writes into
  // freed memory. Host thread, like start.
  void forget_catalogue(BxIO* catalogue);

  int32_t device_count() const;
  // Valid as long as the manager lives, also after a restart.
  const char* device_name(int32_t index) const;
  int32_t device_state(int32_t index) const;  // -1 out of range
  // The errors of the last start joined with "\n", at most 1023 characters;
  // valid as long as the manager lives, also after a restart.
  const char* config_errors() const { return configErrors.load(); }

  // Set before starting devices; an empty function prints the lines.
  void set_trace(ModbusTrace fn);
  // The configuration path stored in the planner; empty without a planner.
  static std::string planner_config_path(BxTP* planner);

 private:
  void teardown(BxIO* catalogue);
  int32_t start_from_config(BxIO* catalogue, const std::string& configPath);
  void trace_line(const std::string& text, bool warning) const;
  const char* intern_errors(const std::string& joined);

  mutable std::mutex mutex;  // guards devices, nameTexts, errorTexts
  std::vector<std::unique_ptr<ModbusDevice>> devices;
  std::set<std::string> nameTexts;   // every name handed out; nodes never move or go
  std::set<std::string> errorTexts;  // every error text handed out; the same
  std::atomic<const char*> configErrors{""};

  std::vector<std::string> publishedNames;  // host thread only
  BxIO* io = nullptr;                       // host thread only: the catalogue of the last start
  ModbusTrace trace;                        // set before devices start
};
