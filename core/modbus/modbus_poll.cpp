// The poll thread of one Modbus device: connect with a growing back-off, then
// one cycle every pollMs of a read pass (every planned block into the pins)
// and a write pass (every writable pin changed in the catalogue to the
// device). Writes are decided on raw values, so a pin change too small to
// change the rounded raw value writes nothing. At stop, while connected, every
// written point is driven to raw 0 before the link closes.
#include <cmath>

#include "io/io_catalogue.h"
#include "modbus/modbus_device.h"
#include "platform/clock.h"

namespace {

constexpr int64_t kPollNsPerMs = 1'000'000;
// The waits between failed attempts run 1000, 2000, 4000, 8000 and then 10000 ms, as the next
// doubling to 16000 is capped.
constexpr int32_t kFirstBackoffMs = 1000;
constexpr int32_t kLongestBackoffMs = 10000;
constexpr int64_t kRelinkDelayNs = 1000 * kPollNsPerMs;
constexpr int64_t kWriteErrorLogGapNs = 5'000'000'000;

int64_t now_ns() { return bx::platform::monotonic_ns(); }

// Bits of a holding register share one word with others, so the point-by-point writes skip them
// and leave them to the code that walks bitGroups.
bool is_holding_bit(const ModbusPointState& p) {
  return p.table == ModbusTable::kHolding && p.type == ModbusValueType::kBit;
}

}  // namespace

// Reading comes before writing in each cycle, so that the write pass compares pins with fresh
// device values and the bit groups start from a fresh register.
void ModbusDevice::run() {
  int32_t backoffMs = kFirstBackoffMs;
  while (!stopRequested.load()) {
    if (!link.is_open() && !connect_with_backoff(backoffMs)) break;
    // A failed attempt has already waited out its back-off and returns with the link closed; the
    // loop then checks for a stop and tries again.
    if (!link.is_open()) continue;
    const int64_t start = now_ns();
    int64_t next;
    if (read_pass() && write_pass()) {
      add_to(polls);
      const int64_t end = now_ns();
      rttMs.exchange(static_cast<double>(end - start) / static_cast<double>(kPollNsPerMs));
      publish_counters();
      // Cycles are timed from their start. With pollMs 100, a cycle of 30 ms is followed by a 70
      // ms wait; one of 130 ms is followed at once by the next, and the missed time is not made
      // up.
      next = std::max(start + static_cast<int64_t>(pollMs) * kPollNsPerMs, end);
    } else {
      next = now_ns() + kRelinkDelayNs;
    }
    if (!wait_until(next)) break;
  }
  // The outputs can be driven to 0 only while the link is open, so this comes before the close.
  if (link.is_open()) safe_off();
  link.close();
  if (onlinePoint != nullptr) onlinePoint->write(0.0);
  set_state(ModbusDeviceState::kOffline, "stopped");
  publish_counters();
}

// One connect attempt; on failure waits out the back-off. False when a stop
// was requested (the thread ends without counting the attempt).
bool ModbusDevice::connect_with_backoff(int32_t& backoffMs) {
  // Once a device is offline it stays shown as offline during the retries, instead of switching to
  // connecting at each attempt.
  if (current_state() != ModbusDeviceState::kOffline) set_state(ModbusDeviceState::kConnecting, "connecting");
  // Connecting gets at least 1000 ms, even when the device's reply time-out is shorter, such as
  // 200 ms.
  const int32_t timeout = std::max(timeoutMs, 1000);
  if (link.connect(host, static_cast<uint16_t>(port), timeout, &stopRequested)) {
    backoffMs = kFirstBackoffMs;
    on_connected();
    return true;
  }
  if (stopRequested.load()) return false;
  add_to(errors);
  const std::string message = "cannot connect to " + endpoint_text() + " - " + link.lastError();
  set_last_error(message);
  set_state(ModbusDeviceState::kOffline, "offline");
  publish_counters();
  // One log line per outage: later failed attempts still count as errors and renew the last error,
  // but stay out of the log until a connection succeeds.
  if (!offlineReported) {
    log(message + " (retrying)", true);
    offlineReported = true;
  }
  if (!wait_until(now_ns() + static_cast<int64_t>(backoffMs) * kPollNsPerMs)) return false;
  backoffMs = std::min(2 * backoffMs, kLongestBackoffMs);
  return true;
}

void ModbusDevice::on_connected() {
  // What was read over an earlier connection no longer counts. The points keep synced and lastRaw,
  // so a pin changed during the outage differs from lastRaw and is written once the link is back.
  for (ModbusBlock& b : blocks) {
    b.valid = false;
    b.errorReported = false;
  }
  if (onlinePoint != nullptr) onlinePoint->write(1.0);
  set_state(ModbusDeviceState::kOnline, "online");
  set_last_error("");
  offlineReported = false;
  log("connected to " + endpoint_text(), false);
}

void ModbusDevice::on_link_lost(const std::string& text) {
  link.close();
  add_to(errors);
  if (onlinePoint != nullptr) onlinePoint->write(0.0);
  // Read-only pins fall to 0 so that they do not show an old reading; writable pins keep their
  // value.
  for (ModbusPointState& p : points) {
    if (!p.writable && p.point != nullptr) p.point->write(0.0);
  }
  for (ModbusBlock& b : blocks) b.valid = false;
  set_state(ModbusDeviceState::kOffline, "offline");
  set_last_error(text);
  publish_counters();
  if (!offlineReported) {
    log("link lost - " + text + " (reconnecting)", true);
    offlineReported = true;
  }
}

bool ModbusDevice::read_pass() {
  for (size_t b = 0; b < blocks.size(); ++b) {
    ModbusBlock& block = blocks[b];
    ModbusReply reply;
    const ModbusTransactResult result = transact(modbus_read_request(block.table, block.start, block.count),
                                                 modbus_read_function(block.table), block.count, reply);
    // Only a failed exchange ends the pass and the connection. An exception is an answer from the
    // device, so the link stays up and the other blocks are still read.
    if (result == ModbusTransactResult::kFailed) {
      on_link_lost(reply.error);
      return false;
    }
    if (result == ModbusTransactResult::kException) {
      add_to(errors);
      // The text gives the inclusive address range: start 100 with count 10 reads "100..109".
      const std::string message = std::string(modbus_table_name(block.table)) + " " +
                                  std::to_string(block.start) + ".." +
                                  std::to_string(block.start + block.count - 1) + ": " + reply.error;
      set_last_error(message);
      if (!block.errorReported) log(message, true);
      // The flag keeps a block that fails in every cycle to one log line, until it is read
      // successfully again. It also makes write_bit_groups skip the block.
      block.errorReported = true;
      continue;
    }
    block.valid = true;
    block.errorReported = false;
    if (modbus_is_bit_table(block.table)) {
      block.bits = std::move(reply.bits);
    } else {
      block.registers = std::move(reply.registers);
    }
    adopt_block(static_cast<int32_t>(b));
  }
  return true;
}

// Moves a fresh read into the pins. A written point adopts the device's value
// only while nobody has changed its pin since the last adoption or write.
void ModbusDevice::adopt_block(int32_t blockIndex) {
  const ModbusBlock& block = blocks[static_cast<size_t>(blockIndex)];
  for (ModbusPointState& p : points) {
    if (p.blockIndex != blockIndex || p.point == nullptr) continue;
    const auto offset = static_cast<size_t>(p.blockOffset);
    uint32_t raw;
    if (modbus_is_bit_table(p.table)) {
      // A bit beyond the end of the reply counts as 0.
      raw = offset < block.bits.size() && block.bits[offset] != 0 ? 1U : 0U;
    } else {
      const std::span<const uint16_t> all(block.registers);
      // subspan must not start past the end, so an offset beyond the registers is passed on as an
      // empty span.
      raw = modbus_join_registers(offset <= all.size() ? all.subspan(offset) : std::span<const uint16_t>(),
                                  p.type, wordOrder, p.bit);
    }
    const double value = pin_value(p, raw);
    if (!p.writable) {
      p.point->write(value);
    } else if (!p.synced) {
      // On the first read the device's value wins over whatever the pin held, so starting up does
      // not change the device.
      p.point->write(value);
      p.lastRaw = raw;
      p.synced = true;
    } else if (pin_raw(p) == p.lastRaw && raw != p.lastRaw) {
      // With lastRaw 50 and the pin still at 50, a device value of 60 moves into the pin. Had the
      // pin been set to 70 meanwhile, it would be left alone for the write pass to send.
      p.point->write(value);
      p.lastRaw = raw;
    }
  }
}

double ModbusDevice::pin_value(const ModbusPointState& p, uint32_t raw) const {
  if (modbus_is_bit_table(p.table)) return raw != 0 ? 1.0 : 0.0;
  return modbus_raw_to_value(raw, p.type, p.scale, p.offset);
}

uint32_t ModbusDevice::pin_raw(const ModbusPointState& p) const {
  const double x = p.point != nullptr ? p.point->read() : 0.0;
  // NaN counts as 0, although it compares unequal to 0.0 and would otherwise switch the bit on.
  if (modbus_is_bit_table(p.table)) return (x != 0.0 && !std::isnan(x)) ? 1U : 0U;
  return modbus_value_to_raw(x, p.type, p.scale, p.offset);
}

bool ModbusDevice::write_pass() {
  for (ModbusPointState& p : points) {
    // An unsynced point has no device value to compare with yet, so it waits for its first
    // successful read.
    if (!p.writable || !p.synced || p.point == nullptr || is_holding_bit(p)) continue;
    const uint32_t raw = pin_raw(p);
    // A refused write leaves lastRaw as it was, so the point is tried again in the next cycle
    // while the remaining points still get their turn.
    if (raw != p.lastRaw && write_point(p, raw) == ModbusTransactResult::kFailed) return false;
  }
  return write_bit_groups();
}

// Bit pins of one holding register go out as one read-modify-write of the
// whole register, the other bits as last read or written.
bool ModbusDevice::write_bit_groups() {
  for (const auto& [address, group] : bitGroups) {
    // The first point stands for its whole group: the block and offset found through it are used
    // for all of the group's bits.
    const ModbusPointState& first = points[static_cast<size_t>(group.front())];
    ModbusBlock& block = blocks[static_cast<size_t>(first.blockIndex)];
    const auto offset = static_cast<size_t>(first.blockOffset);
    // Without a current copy of the register the neighbouring bits are unknown and a write could
    // overwrite them. The pins keep differing from lastRaw, so their change goes out after a good
    // read.
    if (!block.valid || block.errorReported || offset >= block.registers.size()) continue;
    uint16_t word = block.registers[offset];
    std::vector<std::pair<size_t, uint32_t>> changed;
    for (int32_t index : group) {
      const ModbusPointState& p = points[static_cast<size_t>(index)];
      if (!p.synced) continue;
      const uint32_t raw = pin_raw(p);
      if (raw == p.lastRaw) continue;
      const auto mask = static_cast<uint16_t>(1U << (p.bit & 15));
      // From 0x0005, setting bit 1 (mask 0x0002) gives 0x0007, and then clearing bit 0 gives
      // 0x0006; the other bits stay as they were.
      word = raw != 0 ? static_cast<uint16_t>(word | mask) : static_cast<uint16_t>(word & ~mask);
      changed.emplace_back(static_cast<size_t>(index), raw);
    }
    if (changed.empty()) continue;
    ModbusReply reply;
    const ModbusTransactResult result =
        transact(modbus_write_register_request(static_cast<uint16_t>(address), word), 6, 1, reply);
    if (result == ModbusTransactResult::kFailed) {
      on_link_lost(reply.error);
      return false;
    }
    if (result == ModbusTransactResult::kException) {
      add_to(errors);
      note_write_error("write holding " + std::to_string(address) + " (bits): " + reply.error);
      continue;
    }
    // The copy and lastRaw follow only after the device has confirmed. The raw values gathered
    // above are stored, not the pins read anew, so a pin changed during the exchange is still seen
    // as changed in the next cycle.
    block.registers[offset] = word;
    for (const auto& [index, raw] : changed) points[index].lastRaw = raw;
  }
  return true;
}

// Sends one raw value and, once confirmed, records it in lastRaw and in the block's copy. On a
// failed exchange it has already handled the lost link, so callers just stop.
ModbusTransactResult ModbusDevice::write_point(ModbusPointState& p, uint32_t raw) {
  ModbusReply reply;
  ModbusTransactResult result;
  std::array<uint16_t, 2> words{};
  const auto address = static_cast<uint16_t>(p.address);
  if (p.table == ModbusTable::kCoil) {
    result = transact(modbus_write_coil_request(address, raw != 0), 5, 1, reply);
  } else {
    words = modbus_split_raw(raw, p.type, wordOrder);
    if (modbus_is_32bit(p.type)) {
      // Both halves of a 32-bit value go out in one request, not as two writes with a half-changed
      // value between them.
      result = transact(modbus_write_registers_request(address, words), 16, 2, reply);
    } else {
      result = transact(modbus_write_register_request(address, words[0]), 6, 1, reply);
    }
  }
  if (result == ModbusTransactResult::kDone) {
    p.lastRaw = raw;
    ModbusBlock& block = blocks[static_cast<size_t>(p.blockIndex)];
    const auto offset = static_cast<size_t>(p.blockOffset);
    if (block.valid && p.table == ModbusTable::kCoil && offset < block.bits.size()) {
      block.bits[offset] = raw != 0 ? 1 : 0;
    } else if (block.valid && offset < block.registers.size()) {
      // A 32-bit value fills two entries: at offset 4 its words go to 4 and 5.
      block.registers[offset] = words[0];
      if (modbus_is_32bit(p.type) && offset + 1 < block.registers.size())
        block.registers[offset + 1] = words[1];
    }
  } else if (result == ModbusTransactResult::kException) {
    add_to(errors);
    note_write_error("write " + std::string(modbus_table_name(p.table)) + " " + std::to_string(p.address) +
                     " (" + p.pin + "): " + reply.error);
  } else {
    on_link_lost(reply.error);
  }
  return result;
}

// lastError takes every write failure; the log at most one line per 5 s.
void ModbusDevice::note_write_error(const std::string& message) {
  set_last_error(message);
  const int64_t now = now_ns();
  // The first error is logged whatever the clock says. The gap is shared by all points of the
  // device: errors at 0, 2 and 5 s give lines at 0 and 5 s.
  if (!writeErrorLogged || now - lastWriteErrorLogNs >= kWriteErrorLogGapNs) {
    log(message, true);
    lastWriteErrorLogNs = now;
    writeErrorLogged = true;
  }
}

// Writes 0 without looking at lastRaw or the pins. A point the device refuses is passed over and
// the rest are still written; a failed exchange ends the attempt, as the link is then closed.
void ModbusDevice::safe_off() {
  for (ModbusPointState& p : points) {
    if (!p.writable || p.point == nullptr || is_holding_bit(p)) continue;
    if (write_point(p, 0) == ModbusTransactResult::kFailed) return;
  }
  for (const auto& [address, group] : bitGroups) {
    const ModbusPointState& first = points[static_cast<size_t>(group.front())];
    const ModbusBlock& block = blocks[static_cast<size_t>(first.blockIndex)];
    const auto offset = static_cast<size_t>(first.blockOffset);
    // The register's other bits must be known to be kept, so a block without valid data is left
    // out.
    if (!block.valid || offset >= block.registers.size()) continue;
    // Only the group's own bits are cleared: 0x00F3 with points on bits 0 and 1 becomes 0x00F0.
    uint16_t word = block.registers[offset];
    for (int32_t index : group)
      word &= static_cast<uint16_t>(~(1U << (points[static_cast<size_t>(index)].bit & 15)));
    ModbusReply reply;
    if (transact(modbus_write_register_request(static_cast<uint16_t>(address), word), 6, 1, reply) ==
        ModbusTransactResult::kFailed) {
      return;
    }
  }
}
