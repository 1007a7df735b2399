// The slaves' process data in the motion stream: ECAT_INPUTS datagrams
// decoded into the points, the two output blocks of every motion packet, and
// the master's state from SYSTEM_STATUS. Runs on the stream worker thread for
// every datagram and packet: no allocation once the keys exist, texts are
// published only when they change.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "ethercat/ethercat_mode.h"

namespace bxtarvik {

namespace {

constexpr uint32_t kFrameMagic = 0xAA4321BB;
constexpr uint8_t kEndMark = 0xFF;
constexpr int kBlockHead = 12;
constexpr int kStatusBytes = 224;

int alignUp4(int n) { return (n + 3) & ~3; }

void putLe(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t getLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Truncated toward zero and saturated; NaN sends 0.
int64_t toInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

bool isDecimalObject(int32_t index) {
  switch (index) {
    case 0x6043:
    case 0x6044:
    case 0x6062:
    case 0x606C:
    case 0x6077:
    case 0x60F4:
      return true;
    default:
      return false;
  }
}

// Signed reading of a raw value by its size: 16 and 64 bits whole, else the low 32 bits.
double signedValue(uint64_t raw, int bits) {
  if (bits == 16) return static_cast<int16_t>(raw);
  if (bits == 64) return static_cast<double>(static_cast<int64_t>(raw));
  return static_cast<int32_t>(raw);
}

}  // namespace

struct EtherCatMode::Decode {
  int64_t byteCursor = 0;
  int bitCursor = 0;
  int entryCounter = 0;
  int diIndex = 0;
  int diCount = 0;
  int diBits = 0;
  uint8_t diAccumulator = 0;
  size_t trCounter = 0;
  BxIO* io = nullptr;
  EcatSlaveRuntime* slave = nullptr;

  void closeDiByte() {
    ++diIndex;
    ++diCount;
    diBits = 0;
    diAccumulator = 0;
  }
};

void EtherCatMode::onInputs(const uint8_t* data, int length) {
  if (!enabled_ || data == nullptr || length < 1) return;
  ++rxCount_;
  BxIO* io = planner_ != nullptr ? bxAPI_tp_io(planner_) : nullptr;
  if (io != nullptr) bxAPI_io_diag_set(io, "ecat.rx", rxCount_);
  if (devices_.empty()) return;

  Decode d;
  d.io = io;
  for (size_t s = 0; s < slaves_.size(); ++s) {
    EcatSlaveRuntime& rt = slaves_[s];
    d.slave = &rt;
    d.entryCounter = d.diIndex = d.diCount = d.diBits = 0;
    d.diAccumulator = 0;
    d.trCounter = 0;
    for (InputItem& item : layouts_[s].inputs)
      if (item.checked) unpackEntry(d, s, item, data, length);
    if (d.diBits > 0) {
      if (d.diIndex < kEcatImageBytes) rt.inImage[static_cast<size_t>(d.diIndex)] = d.diAccumulator;
      d.closeDiByte();
    }
    rt.inBytes = d.diCount;
    for (const EcatBitPoint& p : rt.diPoints) {
      if (p.handle == nullptr || p.bit < 0 || p.bit >= kEcatImageBits) continue;
      const bool on = (rt.inImage[static_cast<size_t>(p.bit / 8)] >> (p.bit % 8)) & 1u;
      bxAPI_io_write(p.handle, on ? 1.0 : 0.0);
    }
  }
}

void EtherCatMode::unpackEntry(Decode& d, size_t slave, InputItem& item, const uint8_t* data, int length) {
  const EcatPdoEntry& e = *item.entry;
  // A negative length takes nothing, like an empty entry.
  const int bits = std::max(e.bitLen, 0);
  const int q = bits / 8;
  const int r = bits % 8;
  if (q > 8) return;
  if (d.bitCursor == 8) {
    d.bitCursor = 0;
    ++d.byteCursor;
  }
  uint64_t raw = 0;
  if (q >= 1) {
    d.bitCursor = 0;
    if (d.byteCursor + q <= length) raw = getLe(data + d.byteCursor, q);
    d.byteCursor += q;
  } else if (r > 0) {
    // Entries below a byte take one bit of the data, so their value is that bit.
    if (d.byteCursor < length) raw = (data[d.byteCursor] >> d.bitCursor) & 1u;
    ++d.bitCursor;
  }
  if (d.io != nullptr && d.entryCounter < kEcatTextEntries)
    publishEntryText(slave, d.entryCounter, item, raw);

  const int32_t kind = e.machData.type;
  EcatSlaveRuntime& rt = *d.slave;
  if (d.diBits > 0 && kind != kEcatDigitalInputs) d.closeDiByte();
  switch (kind) {
    case kEcatDigitalInputs:
      if (r == 0) {
        if (d.diBits > 0) d.closeDiByte();
        if (d.diIndex + q <= kEcatImageBytes) {
          putLe(rt.inImage.data() + d.diIndex, raw, q);
          d.diIndex += q;
          d.diCount += q;
        }
      } else if (bits == 1) {
        d.diAccumulator = static_cast<uint8_t>(d.diAccumulator | ((raw & 1u) << d.diBits));
        ++d.diBits;
        if (d.diIndex < kEcatImageBytes) rt.inImage[static_cast<size_t>(d.diIndex)] = d.diAccumulator;
        if (d.diBits == 8) d.closeDiByte();
      }
      break;
    case kEcatAnalogInput:
      if (!item.module && item.aiPoint >= 0 && static_cast<size_t>(item.aiPoint) < rt.aiPoints.size())
        bxAPI_io_write(rt.aiPoints[static_cast<size_t>(item.aiPoint)], signedValue(raw, bits));
      break;
    case kEcatInputValue:
      if (item.droPoint >= 0 && static_cast<size_t>(item.droPoint) < rt.droPoints.size())
        bxAPI_io_write(rt.droPoints[static_cast<size_t>(item.droPoint)], signedValue(raw, bits));
      break;
    case kEcatStatusWord:
      // One status word past the last TR point is still published.
      if (d.trCounter <= rt.trPoints.size()) {
        if (d.io != nullptr) {
          char key[48];
          std::snprintf(key, sizeof key, "ecat.s%zu.sw%zu", slave, d.trCounter);
          bxAPI_io_diag_set(d.io, key, static_cast<double>(raw));
        }
        if (item.trPoint >= 0 && static_cast<size_t>(item.trPoint) < rt.trPoints.size())
          bxAPI_io_write(rt.trPoints[static_cast<size_t>(item.trPoint)], (raw & 0x400u) != 0 ? 1.0 : 0.0);
        ++d.trCounter;
      }
      break;
    default:
      break;
  }
  ++d.entryCounter;
}

void EtherCatMode::publishEntryText(size_t slave, int counter, const InputItem& item, uint64_t raw) {
  BxIO* io = bxAPI_tp_io(planner_);
  const EcatPdoEntry& e = *item.entry;
  std::array<char, 24> text{};
  char key[48];
  if (!item.module && e.index == 0x6064) {
    const int32_t position = static_cast<int32_t>(raw);
    std::snprintf(text.data(), text.size(), "%" PRId32, position);
    std::snprintf(key, sizeof key, "ecat.s%zu.drivePos", slave);
    bxAPI_io_diag_set(io, key, position);
  } else if (!item.module && isDecimalObject(e.index)) {
    if (e.bitLen == 16) std::snprintf(text.data(), text.size(), "%d", static_cast<int16_t>(raw));
    if (e.bitLen == 32) std::snprintf(text.data(), text.size(), "%" PRId32, static_cast<int32_t>(raw));
  } else {
    std::snprintf(text.data(), text.size(), "0x%" PRIx64, raw);
  }
  auto& last = layouts_[slave].lastText;
  const auto i = static_cast<size_t>(counter);
  if (i < last.size()) {
    if (std::strcmp(last[i].data(), text.data()) == 0) return;
    last[i] = text;
  }
  std::snprintf(key, sizeof key, "ecat.s%zu.pdo%d", slave, counter);
  bxAPI_io_diag_set_text(io, key, text.data());
}

int EtherCatMode::outputBlocksEnd(int start) const {
  int64_t bits = 1;
  int64_t values = 1;
  for (const EcatSlaveRuntime& rt : slaves_) {
    if (rt.outBytes > 0) bits += 2 + rt.outBytes;
    for (const EcatDrooPoint& p : rt.drooPoints) values += 2 + p.bytes;
  }
  const auto align = [](int64_t n) { return (n + 3) & ~int64_t{3}; };
  return static_cast<int>(
      std::min<int64_t>(start + align(kBlockHead + bits) + align(kBlockHead + values), INT32_MAX));
}

void EtherCatMode::writeOutputBlocks(uint8_t* packet, int start) {
  uint8_t* block = packet + start;
  putLe(block, kFrameMagic, 4);
  putLe(block + 4, kEcatOutBitsId, 4);
  uint8_t* p = block + kBlockHead;
  for (const EcatSlaveRuntime& rt : slaves_) {
    if (rt.outBytes <= 0) continue;
    *p++ = static_cast<uint8_t>(rt.slaveNumber);
    *p++ = static_cast<uint8_t>(rt.outBytes);
    std::memcpy(p, rt.outImage.data(), static_cast<size_t>(rt.outBytes));
    p += rt.outBytes;
  }
  *p++ = kEndMark;
  int n = static_cast<int>(p - block - kBlockHead);
  putLe(block + 8, static_cast<uint32_t>(n), 4);
  while ((p - block) % 4 != 0) *p++ = 0;

  const int valuesStart = static_cast<int>(p - packet);
  block = p;
  putLe(block, kFrameMagic, 4);
  putLe(block + 4, kEcatOutValuesId, 4);
  p = block + kBlockHead;
  for (const EcatSlaveRuntime& rt : slaves_) {
    for (const EcatDrooPoint& point : rt.drooPoints) {
      *p++ = static_cast<uint8_t>(rt.slaveNumber);
      *p++ = static_cast<uint8_t>(point.bytes);
      const double v = point.handle != nullptr ? bxAPI_io_read(point.handle) : 0.0;
      putLe(p, static_cast<uint64_t>(toInt64(v)), point.bytes);
      p += point.bytes;
    }
  }
  *p++ = kEndMark;
  n = static_cast<int>(p - block - kBlockHead);
  putLe(block + 8, static_cast<uint32_t>(n), 4);
  while ((p - block) % 4 != 0) *p++ = 0;

  putLe(packet + kEcatBitsOffsetField, static_cast<uint16_t>(start), 2);
  putLe(packet + kEcatValuesOffsetField, static_cast<uint32_t>(valuesStart), 4);
}

int EtherCatMode::appendOutputBlocks(uint8_t* packet, int offset, int limit) {
  std::memset(packet + kEcatBitsOffsetField, 0, 2);
  std::memset(packet + kEcatValuesOffsetField, 0, 4);
  if (!enabled_) return offset;
  for (EcatSlaveRuntime& rt : slaves_) {
    rt.outImage.fill(0);
    for (const EcatBitPoint& p : rt.doPoints) {
      if (p.handle == nullptr || p.bit < 0 || p.bit >= kEcatImageBits) continue;
      // NaN counts as set, like any value other than 0.
      if (bxAPI_io_read(p.handle) != 0.0)
        rt.outImage[static_cast<size_t>(p.bit / 8)] |= uint8_t(1u << (p.bit % 8));
    }
  }
  const int start = alignUp4(offset);
  const int end = outputBlocksEnd(start);
  if (end > limit) {
    // Once per episode: a packet a period would flood the log.
    if (!blocksRefused_) {
      blocksRefused_ = true;
      log_(2, 28002,
           "EtherCAT output blocks (" + std::to_string(end) + " bytes) exceed the packet size limit");
    }
    return offset;
  }
  blocksRefused_ = false;
  writeOutputBlocks(packet, start);
  return end;
}

void EtherCatMode::publishStatus(const uint8_t* status, int length) {
  if (!enabled_ || planner_ == nullptr || status == nullptr) return;
  BxIO* io = bxAPI_tp_io(planner_);
  if (io == nullptr) return;
  std::array<uint8_t, kStatusBytes> s{};
  std::memcpy(s.data(), status, static_cast<size_t>(std::clamp(length, 0, kStatusBytes)));
  bxAPI_io_diag_set(io, "ecat.status", static_cast<double>(getLe(&s[132], 4)));
  bxAPI_io_diag_set(io, "ecat.err.code", static_cast<int32_t>(getLe(&s[112], 4)));
  bxAPI_io_diag_set(io, "ecat.err.vendor", static_cast<double>(getLe(&s[116], 4)));
  bxAPI_io_diag_set(io, "ecat.err.device", static_cast<double>(getLe(&s[120], 4)));
  bxAPI_io_diag_set(io, "ecat.err.index", static_cast<double>(getLe(&s[124], 4)));
  char key[48];
  for (size_t i = 0; i < slaves_.size() && i < static_cast<size_t>(kMaxEcatSlaves); ++i) {
    std::snprintf(key, sizeof key, "ecat.s%zu.cw", i);
    bxAPI_io_diag_set(io, key, static_cast<double>(getLe(&s[136 + 2 * i], 2)));
  }
  for (size_t i = 0; i < slaves_.size(); ++i) {
    const EcatSlaveRuntime& rt = slaves_[i];
    std::snprintf(key, sizeof key, "ecat.s%zu.inBytes", i);
    bxAPI_io_diag_set(io, key, rt.inBytes);
    std::snprintf(key, sizeof key, "ecat.s%zu.outBytes", i);
    bxAPI_io_diag_set(io, key, rt.outBytes);
    for (int j = 0; j < rt.inBytes && j < kEcatImageBytes; ++j) {
      std::snprintf(key, sizeof key, "ecat.s%zu.in%d", i, j);
      bxAPI_io_diag_set(io, key, rt.inImage[static_cast<size_t>(j)]);
    }
    for (int k = 0; k < rt.outBytes && k < kEcatImageBytes; ++k) {
      std::snprintf(key, sizeof key, "ecat.s%zu.out%d", i, k);
      bxAPI_io_diag_set(io, key, rt.outImage[static_cast<size_t>(k)]);
    }
  }
}

}  // namespace bxtarvik
