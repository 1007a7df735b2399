#pragma once
// One configured Modbus TCP device at run time: its points and planned read
// blocks, the transaction that sends one request and waits for its reply, the
// poll thread with its interruptible wait, and the status it publishes into
// the I/O catalogue ("modbus.<name>.<key>" diagnostics and its own pins).
//
// Threads: before start() the device belongs to the thread that builds and
// publishes it. Afterwards points, blocks, bitGroups, link, lastTransactionId,
// offlineReported and lastWriteErrorLogNs belong to the poll thread alone.
// Other threads read state (atomic), the counters (atomic) and lastError
// (lastErrorMutex). Pin values are shared through the catalogue's point
// handles, each access one whole 64-bit load or store.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modbus/modbus_codec.h"
#include "modbus/modbus_config.h"
#include "modbus/modbus_link.h"
#include "modbus/modbus_trace.h"

class BxIO;
class BxIOPoint;

enum class ModbusDeviceState : int32_t { kDisabled = 0, kConnecting = 1, kOnline = 2, kOffline = 3 };

enum class ModbusTransactResult : int32_t { kDone = 0, kException = 1, kFailed = 2 };

struct ModbusPointState {
  std::string pin;
  std::string display;
  ModbusTable table = ModbusTable::kHolding;
  int32_t address = 0;
  ModbusValueType type = ModbusValueType::kU16;
  int32_t bit = 0;
  double scale = 1.0;
  double offset = 0.0;
  ModbusExpose expose = ModbusExpose::kRegister;
  bool readOnly = false;
  BxIOPoint* point = nullptr;  // set by publish; a point without one is skipped
  int32_t blockIndex = -1;
  int32_t blockOffset = 0;  // first register (or bit) within the block
  bool writable = false;
  uint32_t lastRaw = 0;  // writable points: what the device is known to hold
  bool synced = false;   // writable points: the pin was set from the device once
};

struct ModbusBlock {
  ModbusTable table = ModbusTable::kHolding;
  uint16_t start = 0;
  uint16_t count = 0;
  bool valid = false;          // the buffer holds a good read of this connection
  bool errorReported = false;  // the last read was an exception and was logged
  std::vector<uint16_t> registers;
  std::vector<uint8_t> bits;
};

class ModbusDevice {
 public:
  // Takes the configuration over and plans the reads; touches neither the
  // catalogue nor the network. An empty trace prints the messages.
  ModbusDevice(ModbusDeviceConfig&& config, BxIO* io, ModbusTrace trace = {});
  ~ModbusDevice();
  ModbusDevice(const ModbusDevice&) = delete;
  ModbusDevice& operator=(const ModbusDevice&) = delete;

  // Registers the catalogue device, its pins and status keys (once, before start).
  void publish();
  // Starts the poll thread unless disabled or already running.
  void start();
  // Wakes every wait, lets the thread run its safe-off writes and joins it.
  void stop();
  bool running() const { return thread.joinable(); }

  // Sleeps until the monotonic deadline (ns) or a stop request; true when
  // the deadline passed, false when a stop was requested.
  bool wait_until(int64_t deadlineNs);
  // One request and its reply (poll thread only); reply starts empty.
  ModbusTransactResult transact(const ModbusBytes& pdu, uint8_t functionCode, uint16_t count,
                                ModbusReply& reply);

  ModbusDeviceState current_state() const { return static_cast<ModbusDeviceState>(state.load()); }
  std::string last_error() const;
  double poll_count() const { return polls.load(); }
  double error_count() const { return errors.load(); }
  const std::string& device_name() const { return name; }
  const std::vector<ModbusPointState>& point_states() const { return points; }
  const std::vector<ModbusBlock>& planned_blocks() const { return blocks; }
  const std::map<int32_t, std::vector<int32_t>>& bit_groups() const { return bitGroups; }

  std::string status_key(const std::string& keyName) const;
  std::string endpoint_text() const;

 private:
  void plan_reads();
  void set_state(ModbusDeviceState value, const std::string& text);
  void set_last_error(const std::string& text);
  void publish_counters();
  void log(const std::string& text, bool warning);
  void add_to(std::atomic<double>& counter, double amount = 1.0);

  // The poll thread (modbus_poll.cpp).
  void run();
  bool connect_with_backoff(int32_t& backoffMs);
  void on_connected();
  void on_link_lost(const std::string& text);
  bool read_pass();
  void adopt_block(int32_t blockIndex);
  bool write_pass();
  bool write_bit_groups();
  ModbusTransactResult write_point(ModbusPointState& point, uint32_t raw);
  uint32_t pin_raw(const ModbusPointState& point) const;
  double pin_value(const ModbusPointState& point, uint32_t raw) const;
  void note_write_error(const std::string& message);
  void safe_off();

  std::string name;
  bool enabled = true;
  std::string host;
  int32_t port = 502;
  int32_t unitId = 1;
  int32_t pollMs = 100;
  int32_t timeoutMs = 500;
  ModbusWordOrder wordOrder = ModbusWordOrder::kBig;
  std::vector<ModbusPoint> configPoints;
  BxIO* io = nullptr;  // not owned; outlives the poll thread
  BxIOPoint* onlinePoint = nullptr;
  std::vector<ModbusPointState> points;
  std::vector<ModbusBlock> blocks;
  std::map<int32_t, std::vector<int32_t>> bitGroups;  // holding address -> writable bit points
  ModbusLink link;
  uint16_t lastTransactionId = 0;
  ModbusTrace trace;

  std::thread thread;
  std::atomic<bool> stopRequested{false};  // set under stopMutex
  std::mutex stopMutex;                    // leaf lock: guards the stop handshake only
  std::condition_variable stopSignal;

  std::atomic<int32_t> state{static_cast<int32_t>(ModbusDeviceState::kDisabled)};
  std::atomic<double> polls{0.0};
  std::atomic<double> errors{0.0};
  std::atomic<double> rttMs{0.0};
  mutable std::mutex lastErrorMutex;  // leaf lock: guards lastError
  std::string lastError;
  bool offlineReported = false;
  int64_t lastWriteErrorLogNs = 0;
  bool writeErrorLogged = false;  // the first write failure is always logged
};
