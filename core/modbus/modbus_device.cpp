/*
 * Holds the machinery around the polling of one Modbus TCP device: planning the reads, exchanging
 * one request for one reply, controlling the thread and publishing status. The constructor copies
 * the configured points into run-time states and groups them into blocks. start() launches run(),
 * and stop() ends it by setting a flag under stopMutex, waking wait_until() and joining.
 * transact() matches replies to requests by transaction id within one deadline. State and error
 * texts go to members that other threads read and, when there is a catalogue, to its diagnostics
 * as well.
 */
#include "modbus/modbus_device.h"

#include <algorithm>
#include <numeric>

#include "io/io_catalogue.h"
#include "platform/clock.h"

namespace {

constexpr int64_t kNsPerMs = 1'000'000;
// Longest single sleep; wait_until() loops, so a later deadline is reached in several sleeps.
constexpr int64_t kMaxWaitMs = 24LL * 3600 * 1000;

// Whole milliseconds from now to a monotonic deadline, never below 0.
int32_t ms_until(int64_t deadlineNs) {
  const int64_t left = deadlineNs - bx::platform::monotonic_ns();
  if (left <= 0) return 0;
  // Rounds down, so less than a whole millisecond left counts as 0, which transact() takes as the
  // time being up.
  return static_cast<int32_t>(std::min<int64_t>(left / kNsPerMs, INT32_MAX));
}

struct ReadShape {
  int32_t gap;
  int32_t span;
  int32_t width;
};

ReadShape read_shape(const ModbusPointState& p) {
  // Gap, span and width are in bits here and in registers below. Both spans stay under the
  // protocol's limits for one read, 2000 bits and 125 registers.
  if (modbus_is_bit_table(p.table)) return {32, 1000, 1};
  return {8, 120, modbus_is_32bit(p.type) ? 2 : 1};
}

}  // namespace

ModbusDevice::ModbusDevice(ModbusDeviceConfig&& config, BxIO* catalogue, ModbusTrace traceFn)
    : name(std::move(config.name)),
      enabled(config.enabled),
      host(std::move(config.host)),
      port(config.port),
      unitId(config.unitId),
      pollMs(config.pollMs),
      timeoutMs(config.timeoutMs),
      wordOrder(config.wordOrder),
      configPoints(std::move(config.points)),
      io(catalogue),
      trace(std::move(traceFn)) {
  points.reserve(configPoints.size());
  // Reads configPoints because config.points has already been moved from.
  for (const ModbusPoint& c : configPoints) {
    ModbusPointState s;
    s.pin = c.pin;
    s.display = c.display;
    s.table = c.table;
    s.address = c.address;
    s.type = c.type;
    s.bit = c.bit;
    s.scale = c.scale;
    s.offset = c.offset;
    s.expose = c.expose;
    s.readOnly = c.readOnly;
    // Needs a table that Modbus can write, an exposure other than input, and no readOnly flag; a
    // coil exposed as an input is never written.
    s.writable = (c.table == ModbusTable::kCoil || c.table == ModbusTable::kHolding) &&
                 c.expose != ModbusExpose::kInput && !c.readOnly;
    points.push_back(std::move(s));
  }
  plan_reads();
}

ModbusDevice::~ModbusDevice() {
  // The poll thread uses the link, so it must be joined before the link is closed.
  stop();
  link.close();
}

// Merges neighbouring points of one table into one request: at most a small
// gap of unneeded registers (or bits) between them, and a bounded span.
void ModbusDevice::plan_reads() {
  std::vector<int32_t> order(points.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting by table, then address, means that only the last block can take the next point. The
  // indexes are sorted, not the points, which keep their configured order.
  std::stable_sort(order.begin(), order.end(), [this](int32_t a, int32_t b) {
    const auto& pa = points[static_cast<size_t>(a)];
    const auto& pb = points[static_cast<size_t>(b)];
    if (pa.table != pb.table) return static_cast<int32_t>(pa.table) < static_cast<int32_t>(pb.table);
    return pa.address < pb.address;
  });
  for (int32_t index : order) {
    ModbusPointState& p = points[static_cast<size_t>(index)];
    const ReadShape shape = read_shape(p);
    const int32_t end = p.address + shape.width;
    bool joined = false;
    if (!blocks.empty()) {
      ModbusBlock& last = blocks.back();
      const int32_t lastEnd = last.start + last.count;
      // With u16 points at 0, 9 and 10, the second leaves a gap of 8 and joins; had it been at 10,
      // the gap of 9 would start a new block.
      if (last.table == p.table && p.address - lastEnd <= shape.gap && end - last.start <= shape.span) {
        // The larger count is kept because a point can end inside the block: a u16 at 10 after a
        // u32 at 10 must not shrink it from 2 to 1.
        last.count = static_cast<uint16_t>(std::max<int32_t>(last.count, end - last.start));
        joined = true;
      }
    }
    if (!joined) {
      ModbusBlock block;
      block.table = p.table;
      block.start = static_cast<uint16_t>(p.address);
      block.count = static_cast<uint16_t>(shape.width);
      blocks.push_back(std::move(block));
    }
    p.blockIndex = static_cast<int32_t>(blocks.size()) - 1;
    p.blockOffset = p.address - blocks.back().start;
  }
  for (size_t i = 0; i < points.size(); ++i) {
    const ModbusPointState& p = points[i];
    // The write functions in use carry whole holding registers, so writable bits that share one
    // are gathered under its address: bits 0 and 3 of register 40 make one group of two indexes.
    if (p.writable && p.table == ModbusTable::kHolding && p.type == ModbusValueType::kBit) {
      bitGroups[p.address].push_back(static_cast<int32_t>(i));
    }
  }
}

void ModbusDevice::start() {
  if (!enabled || thread.joinable()) return;
  // Cleared before the thread exists, so a device that was stopped can be started again.
  stopRequested.store(false);
  thread = std::thread([this] { run(); });
}

void ModbusDevice::stop() {
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    // Set under the mutex so that it cannot fall between the flag test and the sleep in
    // wait_until(), where the wake-up would be lost.
    stopRequested.store(true);
  }
  stopSignal.notify_all();
  thread.join();
}

bool ModbusDevice::wait_until(int64_t deadlineNs) {
  std::unique_lock<std::mutex> lock(stopMutex);
  while (!stopRequested.load()) {
    const int64_t left = deadlineNs - bx::platform::monotonic_ns();
    if (left <= 0) break;
    // Rounds up, so 0.4 ms left sleeps 1 ms instead of spinning on waits of 0.
    const int64_t ms = std::min((left + kNsPerMs - 1) / kNsPerMs, kMaxWaitMs);
    stopSignal.wait_for(lock, std::chrono::milliseconds(ms));
  }
  return !stopRequested.load();
}

ModbusTransactResult ModbusDevice::transact(const ModbusBytes& pdu, uint8_t functionCode, uint16_t count,
                                            ModbusReply& reply) {
  // Wraps from 65535 to 0. If request 7 timed out, a reply carrying 7 is dropped while 8 is
  // awaited.
  const uint16_t id = ++lastTransactionId;
  const auto unit = static_cast<uint8_t>(unitId & 0xFF);
  const ModbusBytes frame = modbus_frame(id, unit, pdu);
  // One deadline covers the send and all receives, so dropped replies do not extend the wait.
  const int64_t deadline = bx::platform::monotonic_ns() + static_cast<int64_t>(timeoutMs) * kNsPerMs;
  if (!link.send_all(frame.data(), static_cast<int32_t>(frame.size()), timeoutMs)) {
    reply.error = link.lastError();
    return ModbusTransactResult::kFailed;
  }
  // A stale reply (another transaction id) is read whole and dropped; the
  // time-out text then says so, since the device did answer something.
  std::string dropped;
  const auto no_reply = [&] {
    reply.error = "no reply within " + std::to_string(timeoutMs) + " ms" + dropped;
    return ModbusTransactResult::kFailed;
  };
  for (;;) {
    int32_t remaining = ms_until(deadline);
    if (remaining == 0) return no_reply();
    uint8_t head[kMbapHeaderSize];
    int32_t got = link.recv_exact(head, static_cast<int32_t>(kMbapHeaderSize), remaining);
    if (got == 0) return no_reply();
    if (got < 0) {
      reply.error = link.lastError();
      return ModbusTransactResult::kFailed;
    }
    const MbapHeader h = modbus_parse_header(head);
    // Must come before the body is read: the limit of 254 keeps the body, at most 253 bytes,
    // inside its buffer, and the minimum of 2 leaves at least one byte to read.
    if (h.protocolId != 0 || h.length < 2 || h.length > 254) {
      reply.error = "malformed reply frame";
      return ModbusTransactResult::kFailed;
    }
    uint8_t body[256];
    // The length counts the unit identifier, which came with the header: a length of 5 leaves 4
    // bytes.
    const int32_t bodySize = h.length - 1;
    remaining = std::max<int32_t>(1, ms_until(deadline));
    got = link.recv_exact(body, bodySize, remaining);
    if (got <= 0) {
      reply.error = got == 0 ? std::string("reply cut short") : link.lastError();
      return ModbusTransactResult::kFailed;
    }
    if (h.transactionId != id) {
      dropped = " (ignored a reply to transaction " + std::to_string(h.transactionId) + ", expected " +
                std::to_string(id) + ")";
      continue;
    }
    // Checked after the transaction id, so a stale reply from another unit is dropped rather than
    // failing the request.
    if (h.unitId != unit) {
      reply.error = "reply from unit " + std::to_string(h.unitId) + ", expected unit " + std::to_string(unit);
      return ModbusTransactResult::kFailed;
    }
    reply = modbus_parse_reply(body, static_cast<size_t>(bodySize), functionCode, count);
    // An exception is told apart from kFailed so that the caller can distinguish a device that
    // refused the request from an exchange that gave no usable reply.
    if (reply.exception) return ModbusTransactResult::kException;
    return reply.ok ? ModbusTransactResult::kDone : ModbusTransactResult::kFailed;
  }
}

std::string ModbusDevice::status_key(const std::string& keyName) const {
  return "modbus." + name + "." + keyName;
}

std::string ModbusDevice::endpoint_text() const { return host + ":" + std::to_string(port); }

std::string ModbusDevice::last_error() const {
  std::lock_guard<std::mutex> lock(lastErrorMutex);
  return lastError;
}

// The published status goes first: whoever sees the new state through the
// entry points then also reads the matching status text.
void ModbusDevice::set_state(ModbusDeviceState value, const std::string& text) {
  if (io != nullptr) {
    io->diag_set(status_key("state"), static_cast<double>(value));
    io->diag_set_text(status_key("stateText"), text);
  }
  state.store(static_cast<int32_t>(value));
}

void ModbusDevice::set_last_error(const std::string& text) {
  {
    // The lock is released before the catalogue is called, which keeps lastErrorMutex a leaf lock.
    std::lock_guard<std::mutex> lock(lastErrorMutex);
    lastError = text;
  }
  if (io != nullptr) io->diag_set_text(status_key("lastError"), text);
}

void ModbusDevice::publish_counters() {
  if (io == nullptr) return;
  io->diag_set(status_key("polls"), polls.load());
  io->diag_set(status_key("errors"), errors.load());
  io->diag_set(status_key("rttMs"), rttMs.load());
}

void ModbusDevice::add_to(std::atomic<double>& counter, double amount) {
  // The load and the exchange are two steps, so this relies on a single thread doing the adding
  // while others only read.
  counter.exchange(counter.load() + amount);
}

void ModbusDevice::log(const std::string& text, bool warning) {
  const std::string line = name + ": " + text;
  if (trace) {
    trace("modbus", line, warning);
  } else {
    modbus_default_trace("modbus", line, warning);
  }
}
