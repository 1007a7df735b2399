// The slaves' process data in the motion stream: ECAT_INPUTS datagrams
// decoded into the points, the two output blocks of every motion packet, and
// the master's state from SYSTEM_STATUS. Runs on the stream worker thread for
// every datagram and packet: no allocation once the keys exist.

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "ethercat/ethercat_mode.h"
#include "wire/ethercat_blocks.h"

namespace bxtarvik {

namespace {

// Adding 3 and clearing the two low bits reaches the next multiple of 4: 13 becomes 16, while 16
// stays 16.
int alignUp4(int n) { return (n + 3) & ~3; }

// Truncated toward zero and saturated; NaN sends 0.
int64_t toInt64(double v) {
  // NaN and the range are dealt with before the cast because converting a double that int64_t
  // cannot hold is undefined in C++.
  if (std::isnan(v)) return 0;
  // As a double this literal rounds up to 2^63, one above INT64_MAX, so >= catches the first value
  // the cast could not hold.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// publishEntryText asks this for entries outside the modules: these objects print as signed
// decimals, and the rest, apart from 0x6064, print in hex.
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
  // A 16-bit 0xFFFE reads as -2, but an 8-bit 0xFF reads as 255, since widths other than 16 and 64
  // take their sign from bit 31.
  if (bits == 16) return static_cast<int16_t>(raw);
  if (bits == 64) return static_cast<double>(static_cast<int64_t>(raw));
  return static_cast<int32_t>(raw);
}

}  // namespace

// State of one ECAT_INPUTS walk, handed from entry to entry. The byte and bit cursors run on
// through the whole payload because the slaves' data follow one another in it; onInputs restarts
// the other counters for each slave.
struct EtherCatMode::Decode {
  int64_t byteCursor = 0;
  int bitCursor = 0;
  int entryCounter = 0;
  int diIndex = 0;
  int diCount = 0;
  // Bits gathered in the open DI byte. Above 0 means the byte at diIndex is not yet counted in
  // diCount.
  int diBits = 0;
  uint8_t diAccumulator = 0;
  size_t trCounter = 0;
  BxIO* io = nullptr;
  EcatSlaveRuntime* slave = nullptr;

  // Counts the byte just gathered and moves to the next, even past kEcatImageBytes, so code that
  // writes inImage must check diIndex itself.
  void closeDiByte() {
    ++diIndex;
    ++diCount;
    diBits = 0;
    diAccumulator = 0;
  }
};

// Walks the checked entries in card order; unpackEntry fills the slave's input image and writes
// the value points. The DI points follow after the walk, because one image byte may be gathered
// from several one-bit entries. The datagram is counted even when there are no devices.
void EtherCatMode::onInputs(const uint8_t* data, int length) {
  if (!enabled_ || data == nullptr || length < 1) return;
  ++rxCount_;
  BxIO* io = planner_ != nullptr ? bxAPI_tp_io(planner_) : nullptr;
  if (io != nullptr) bxAPI_io_diag_set(io, bxdiag::kEcatRx, rxCount_);
  if (devices_.empty()) return;

  Decode d;
  d.io = io;
  // layouts_ is indexed by the slave's position here, so it must stay parallel to slaves_.
  for (size_t s = 0; s < slaves_.size(); ++s) {
    EcatSlaveRuntime& rt = slaves_[s];
    d.slave = &rt;
    d.entryCounter = d.diIndex = d.diCount = d.diBits = 0;
    d.diAccumulator = 0;
    d.trCounter = 0;
    for (InputItem& item : layouts_[s].inputs)
      if (item.checked) unpackEntry(d, s, item, data, length);
    // A byte left partly filled at the end of a slave still counts: ten one-bit DI entries give
    // inBytes 2, the last two in bits 0 and 1 of byte 1.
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

// Takes one entry's raw value from the payload, publishes its text, then routes it by
// machData.type. An entry beyond the end of the payload reads as 0 while the cursor still
// advances, so after a short datagram its points show 0 and not their previous value.
void EtherCatMode::unpackEntry(Decode& d, size_t slave, InputItem& item, const uint8_t* data, int length) {
  const EcatPdoEntry& e = *item.entry;
  // A negative length takes nothing, like an empty entry.
  const int bits = std::max(e.bitLen, 0);
  const int q = bits / 8;
  const int r = bits % 8;
  if (q > 8) return;
  // The step to the next byte waits for another entry: eight one-bit entries leave bitCursor at 8,
  // and the ninth then reads bit 0 of the following byte.
  if (d.bitCursor == 8) {
    d.bitCursor = 0;
    ++d.byteCursor;
  }
  uint64_t raw = 0;
  if (q >= 1) {
    d.bitCursor = 0;
    if (d.byteCursor + q <= length) raw = getLeBytes(data + d.byteCursor, q);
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
  // DI bits share an image byte only while their entries are adjacent. After three DI bits an
  // entry of another kind closes the byte, and the next DI bit goes to bit 0 of the byte after it.
  if (d.diBits > 0 && kind != kEcatDigitalInputs) d.closeDiByte();
  switch (kind) {
    case kEcatDigitalInputs:
      if (r == 0) {
        if (d.diBits > 0) d.closeDiByte();
        // A whole-byte entry is stored completely or not at all: with diIndex at 14, four bytes
        // would end at 18, past the 16-byte image, so they are dropped and diIndex stays at 14.
        if (d.diIndex + q <= kEcatImageBytes) {
          putLeBytes(rt.inImage.data() + d.diIndex, raw, q);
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
          std::snprintf(key, sizeof key, bxdiag::kEcatSwFormat, slave, d.trCounter);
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

// Runs only when onInputs obtained an io from planner_, so planner_ is not null here. The key is
// built from the slave's position and the entry's place in its walk.
void EtherCatMode::publishEntryText(size_t slave, int counter, const InputItem& item, uint64_t raw) {
  BxIO* io = bxAPI_tp_io(planner_);
  const EcatPdoEntry& e = *item.entry;
  // The longest text is 0x with 16 hex digits, 19 characters with the terminator.
  std::array<char, 24> text{};
  char key[48];
  if (!item.module && e.index == 0x6064) {
    const int32_t position = static_cast<int32_t>(raw);
    std::snprintf(text.data(), text.size(), "%" PRId32, position);
    std::snprintf(key, sizeof key, bxdiag::kEcatDrivePosFormat, slave);
    bxAPI_io_diag_set(io, key, position);
  } else if (!item.module && isDecimalObject(e.index)) {
    if (e.bitLen == 16) std::snprintf(text.data(), text.size(), "%d", static_cast<int16_t>(raw));
    if (e.bitLen == 32) std::snprintf(text.data(), text.size(), "%" PRId32, static_cast<int32_t>(raw));
  } else {
    std::snprintf(text.data(), text.size(), "0x%" PRIx64, raw);
  }
  std::snprintf(key, sizeof key, bxdiag::kEcatPdoFormat, slave, counter);
  bxAPI_io_diag_set_text(io, key, text.data());
}

// Computes where writeOutputBlocks will stop without writing anything. Both must skip the same
// entries and count the same bytes: a slave with 2 output bytes and one 4-byte DROO point gives
// bits = 1 + 2 + 2 = 5 and values = 1 + 2 + 4 = 7. The cap keeps a huge total from wrapping when
// narrowed to int.
int EtherCatMode::outputBlocksEnd(int start) const {
  int64_t bits = 1;
  int64_t values = 1;
  for (const EcatSlaveRuntime& rt : slaves_) {
    if (rt.outBytes > 0) bits += 2 + rt.outBytes;
    for (const EcatDrooPoint& p : rt.drooPoints) values += 2 + p.bytes;
  }
  return static_cast<int>(
      std::min<int64_t>(start + ecatBlockBytes(bits) + ecatBlockBytes(values), INT32_MAX));
}

// Writes both blocks back to back without any bounds check; the caller must have compared
// outputBlocksEnd with its limit first. The bytes come from outImage, which appendOutputBlocks has
// just rebuilt, while the DROO values are read from their points here.
void EtherCatMode::writeOutputBlocks(uint8_t* packet, int start) {
  uint8_t* block = packet + start;
  uint8_t* p = beginEcatBlock(block, msg::ECAT_OUT_BITS);
  for (const EcatSlaveRuntime& rt : slaves_) {
    if (rt.outBytes <= 0) continue;
    p = putEcatBytesEntry(p, static_cast<uint8_t>(rt.slaveNumber), rt.outImage.data(),
                          static_cast<uint8_t>(rt.outBytes));
  }
  p = finishEcatBlock(block, p);

  const int valuesStart = static_cast<int>(p - packet);
  block = p;
  p = beginEcatBlock(block, msg::ECAT_OUT_VALUES);
  for (const EcatSlaveRuntime& rt : slaves_) {
    for (const EcatDrooPoint& point : rt.drooPoints) {
      // A point without a handle still gets its entry, with value 0, because outputBlocksEnd
      // counted its bytes.
      const double v = point.handle != nullptr ? bxAPI_io_read(point.handle) : 0.0;
      p = putEcatValueEntry(p, static_cast<uint8_t>(rt.slaveNumber), static_cast<uint64_t>(toInt64(v)),
                            static_cast<uint8_t>(point.bytes));
    }
  }
  finishEcatBlock(block, p);

  putEcatBlockOffsets(packet, static_cast<uint16_t>(start), static_cast<uint32_t>(valuesStart));
}

int EtherCatMode::appendOutputBlocks(uint8_t* packet, int offset, int limit) {
  // Cleared first, so each early return leaves a packet that announces no blocks.
  putEcatBlockOffsets(packet, 0, 0);
  if (!enabled_) return offset;
  for (EcatSlaveRuntime& rt : slaves_) {
    // Starting from zero is what turns an output off: the loop below only ever sets bits.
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
  // The blocks must end below the limit.
  if (end >= limit) {
    // Once per episode: a line for every packet would grow the daily log
    // without end and crowd other entries out of the logger's bounded queue.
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

// Shows the decoded master state together with the images kept by the other two paths: the input
// bytes of the latest onInputs and the output bytes of the latest appendOutputBlocks.
void EtherCatMode::publishStatus(const uint8_t* status, int length) {
  if (!enabled_ || planner_ == nullptr || status == nullptr) return;
  BxIO* io = bxAPI_tp_io(planner_);
  if (io == nullptr) return;
  const EcatMasterStatus s = decodeEcatMasterStatus(status, length);
  bxAPI_io_diag_set(io, bxdiag::kEcatStatus, static_cast<double>(s.state));
  bxAPI_io_diag_set(io, bxdiag::kEcatErrCode, s.errorCode);
  bxAPI_io_diag_set(io, bxdiag::kEcatErrVendor, static_cast<double>(s.errorVendor));
  bxAPI_io_diag_set(io, bxdiag::kEcatErrDevice, static_cast<double>(s.errorDevice));
  bxAPI_io_diag_set(io, bxdiag::kEcatErrIndex, static_cast<double>(s.errorIndex));
  char key[48];
  for (size_t i = 0;
       i < slaves_.size() && i < static_cast<size_t>(kMaxEcatSlaves) && i < s.controlWords.size(); ++i) {
    std::snprintf(key, sizeof key, bxdiag::kEcatCwFormat, i);
    bxAPI_io_diag_set(io, key, static_cast<double>(s.controlWords[i]));
  }
  for (size_t i = 0; i < slaves_.size(); ++i) {
    const EcatSlaveRuntime& rt = slaves_[i];
    std::snprintf(key, sizeof key, bxdiag::kEcatInBytesFormat, i);
    bxAPI_io_diag_set(io, key, rt.inBytes);
    std::snprintf(key, sizeof key, bxdiag::kEcatOutBytesFormat, i);
    bxAPI_io_diag_set(io, key, rt.outBytes);
    // inBytes also counts DI bytes that did not fit the image, so the loop needs the second bound
    // to stay inside inImage.
    for (int j = 0; j < rt.inBytes && j < kEcatImageBytes; ++j) {
      std::snprintf(key, sizeof key, bxdiag::kEcatInFormat, i, j);
      bxAPI_io_diag_set(io, key, rt.inImage[static_cast<size_t>(j)]);
    }
    for (int k = 0; k < rt.outBytes && k < kEcatImageBytes; ++k) {
      std::snprintf(key, sizeof key, bxdiag::kEcatOutFormat, i, k);
      bxAPI_io_diag_set(io, key, rt.outImage[static_cast<size_t>(k)]);
    }
  }
}

}  // namespace bxtarvik
