/*
 * Packs motor positions into motion packets and rewrites finished packets into the V0 layout.
 * Positions become integer thousandths, sent as a 64-bit base per axis plus 32-bit differences
 * from it, and an unchanged difference is left out. Vectors go in groups that share one mask word,
 * and capacity, fits and build count words by the same rules, so a change to the layout must be
 * made in all three.
 */
#include "wire/vector_packer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "wire/frame_header.h"
#include "wire/motion_packet_fields.h"

namespace bxtarvik {

namespace {

constexpr int kVectorWords = 100;  // byte of the first word after the vector block's header
// Just under 2^63 (about 9.223e18), so the casts and llround in positionThousandths cannot
// overflow an int64_t.
constexpr double kThousandthsLimit = 9.2e18;

uint8_t* wordAt(uint8_t* buffer, int w) { return buffer + kVectorWords + 4 * w; }

// The subtraction wraps modulo 2^32, so a negative difference becomes its two's complement:
// position 9.998 over base 10000 gives 0xFFFFFFFE, which is -2.
uint32_t deltaOf(double position, int64_t base) {
  return static_cast<uint32_t>(positionThousandths(position)) - static_cast<uint32_t>(base);
}

// The clamp stays below the largest float (about 3.4e38), so a huge double does not go out as
// infinity.
float finiteFloat(double v) {
  if (!std::isfinite(v)) return 0.0f;
  return static_cast<float>(std::clamp(v, -3.0e38, 3.0e38));
}

}  // namespace

int64_t positionThousandths(double position) {
  const double t = position * 1000.0;
  if (!std::isfinite(t)) return 0;
  if (t >= kThousandthsLimit) return static_cast<int64_t>(kThousandthsLimit);
  if (t <= -kThousandthsLimit) return -static_cast<int64_t>(kThousandthsLimit);
  return std::llround(t);
}

// True exactly for positions that positionThousandths converts without replacing them by 0 or by
// the limit.
bool positionSendable(double position) {
  const double t = position * 1000.0;
  return std::isfinite(t) && std::fabs(t) < kThousandthsLimit;
}

// setAxisCount comes last so that the group size is computed after extraFloat_ has been reset.
void VectorPacker::init(int axisCount) {
  extraWords_ = 0;
  extraFloat_ = 0;
  omitAxisFormat_ = false;
  kind_.fill(3);
  scale_.fill(1.0f);
  resetSlotSources();
  setAxisCount(axisCount);
}

void VectorPacker::setAxisCount(int axisCount) {
  axisCount_ = std::clamp(axisCount, 1, kPackerSlots);
  updateGroupSize();
}

void VectorPacker::setExtraFloat(bool on) {
  extraFloat_ = on ? 1 : 0;
  updateGroupSize();
}

// A group shares one 32-bit mask with a bit per field: 7 fields allow 32 / 7 = 4 vectors and leave
// 4 bits unused. The minimum of 1 keeps the divisions and remainders by groupSize_ valid.
void VectorPacker::updateGroupSize() { groupSize_ = std::max(1, 32 / fieldsPerVector()); }

void VectorPacker::setSlotKind(int slot, uint16_t kind) {
  if (slot >= 0 && slot < kPackerSlots) kind_[static_cast<size_t>(slot)] = kind;
}

void VectorPacker::setSlotScale(int slot, float scale) {
  if (slot >= 0 && slot < kPackerSlots) scale_[static_cast<size_t>(slot)] = scale;
}

void VectorPacker::setSlotSource(int slot, int source) {
  if (slot < 0 || slot >= kPackerSlots) return;
  // A negative source puts the slot back on its own number, as resetSlotSources does for all
  // slots.
  source_[static_cast<size_t>(slot)] = static_cast<uint16_t>(source < 0 ? slot : source);
}

void VectorPacker::resetSlotSources() {
  for (int s = 0; s < kPackerSlots; ++s) source_[static_cast<size_t>(s)] = static_cast<uint16_t>(s);
}

// Counts the worst case, where no difference is left out, and whole groups only. With 6 axes, 7
// fields, groups of 4 and a budget of 300 words, 287 remain after the 13 leading words; 287 / 30
// is 9 groups, so 36 vectors.
int VectorPacker::capacity() const {
  const int b = budgetWords() - (2 * axisCount_ + 1);
  if (b <= 0) return 0;
  return b / (fieldsPerVector() * groupSize_ + 2) * groupSize_;
}

// Tells whether one more vector can follow the count records already accepted.
bool VectorPacker::fits(const BxMotorOutput* records, int count) const {
  if (count <= 0) return capacity() > 0;
  // Inside a group there is always room, because build opens a group only when all its vectors fit
  // at full size.
  if (count % groupSize_ != 0) return true;
  const int a = axisCount_;
  std::array<int64_t, kPackerSlots> base{};
  std::array<uint32_t, kPackerSlots> previous{};
  for (int s = 0; s < a; ++s) base[static_cast<size_t>(s)] = positionThousandths(records[0].motor[s]);
  int w = 2 * a + 1;
  for (int i = 0; i < count; ++i) {
    if (i % groupSize_ == 0) w += 2;
    for (int s = 0; s < a; ++s) {
      const uint32_t d = deltaOf(records[i].motor[s], base[static_cast<size_t>(s)]);
      if (i == 0 || d != previous[static_cast<size_t>(s)]) ++w;
      previous[static_cast<size_t>(s)] = d;
    }
    w += extraFloat_ + 1;
  }
  // The next vector would open a group, so its two header words and all its fields must fit, as in
  // build.
  return w + fieldsPerVector() * groupSize_ + 2 <= budgetWords();
}

// The buffer must hold kPacketBytes, all of which are cleared. Without numbers, each vector is
// numbered by its index in records.
PackResult VectorPacker::build(uint8_t* buffer, const BxMotorOutput* records, int count, float value,
                               const uint32_t* numbers, uint16_t sequence) const {
  std::memset(buffer, 0, kPacketBytes);
  const int a = axisCount_;
  const int m = fieldsPerVector();
  const int budget = budgetWords();
  std::array<int64_t, kPackerSlots> base{};
  std::array<uint32_t, kPackerSlots> previous{};
  int w = 0;
  int placed = 0;
  if (count > 0) {
    for (int s = 0; s < a; ++s) base[static_cast<size_t>(s)] = positionThousandths(records[0].motor[s]);
    putF32(wordAt(buffer, 0), value);
    for (int s = 0; s < a; ++s)
      putU64(wordAt(buffer, 1 + 2 * s), static_cast<uint64_t>(base[static_cast<size_t>(s)]));
    w = 2 * a + 1;
    int headerAt = 0;
    // A set bit means the field is absent, so the mask starts full and loses a bit for each field
    // written.
    uint32_t mask = 0xFFFFFFFFu;
    for (int j = 0; j < count; ++j) {
      const int i = j % groupSize_;
      if (i == 0) {
        // Stopping here makes placed smaller than count; the records from placed onward are not in
        // the packet and remain the caller's to send.
        if (w + m * groupSize_ + 2 > budget) break;
        headerAt = w;
        putI32(wordAt(buffer, w + 1), records[j].line);
        w += 2;
        mask = 0xFFFFFFFFu;
      }
      for (int s = 0; s < a; ++s) {
        const uint32_t d = deltaOf(records[j].motor[s], base[static_cast<size_t>(s)]);
        // The first vector writes every axis; later ones write only what changed, and previous
        // carries over from group to group. With 7 fields per vector, axis 3 of the group's third
        // vector clears bit 2 * 7 + 3 = 17.
        if (j == 0 || d != previous[static_cast<size_t>(s)]) {
          putU32(wordAt(buffer, w++), d);
          mask &= ~(1u << (i * m + s));
        }
        previous[static_cast<size_t>(s)] = d;
      }
      putU32(wordAt(buffer, w++), numbers != nullptr ? numbers[j] : static_cast<uint32_t>(j));
      mask &= ~(1u << (i * m + a));
      if (extraFloat_ != 0) {
        putF32(wordAt(buffer, w++), finiteFloat(records[j].output_ratio));
        mask &= ~(1u << (i * m + a + 1));
      }
      ++placed;
      // The mask is known only once the group ends, so it is written back into the word kept at
      // headerAt. The test for the last record closes a partly filled group, whose unused bits
      // stay set.
      if (i == groupSize_ - 1 || j == count - 1) putU32(wordAt(buffer, headerAt), mask);
    }
    // When not even the first group fitted, the value and bases already written are wiped, leaving
    // an empty vector block.
    if (placed == 0) {
      std::memset(buffer + kVectorWords, 0, 4 * static_cast<size_t>(w));
      w = 0;
    }
  }
  putHeader(buffer + kMotionHeaderBytes, msg::MOTION_VECTORS);
  putU32(buffer + 92, static_cast<uint32_t>(placed) | (static_cast<uint32_t>(sequence) << 16));
  putU32(buffer + 96, static_cast<uint32_t>(w));
  int length = kVectorWords + 4 * w;
  if (!omitAxisFormat_) {
    uint8_t* block = buffer + length;
    putHeader(block, msg::AXIS_FORMAT);
    for (int s = 0; s < a; ++s) {
      uint8_t* slot = block + 8 + 8 * s;
      putU16(slot, kind_[static_cast<size_t>(s)]);
      putU16(slot + 2, source_[static_cast<size_t>(s)]);
      putF32(slot + 4, scale_[static_cast<size_t>(s)]);
    }
    putU16(buffer + packet::kAxisFormatOffset, static_cast<uint16_t>(length));
    length += 8 + 8 * a;
  }
  putHeader(buffer, msg::MOTION_PACKET);
  if (extraFloat_ != 0) putU32(buffer + packet::kFlags, packet::kExtraFloatFlag);
  return PackResult{length, placed};
}

// Builds the V0 form in out, which must not overlap packet. Returns the new length, or 0 when the
// input length is out of range or the result would not fit.
int convertToV0Layout(const uint8_t* packet, int length, uint8_t* out) {
  if (length < kMotionHeaderBytes || length > kPacketBytes) return 0;
  // Gives a block's position, or 0 when its offset is zero, unaligned or too near the end, or when
  // magic or id differ.
  auto blockAt = [&](int offsetField, int size, uint32_t id) -> int {
    const int at = getU16(packet + offsetField);
    if (at == 0 || at % 4 != 0 || at + size > length) return 0;
    if (getU32(packet + at) != FRAME_MAGIC || getU32(packet + at + 4) != id) return 0;
    return at;
  };
  const int laser = blockAt(packet::kLaserOffset, 32, msg::LASER_PWM);
  const int thc = blockAt(packet::kThcOffset, 48, msg::THC_PARAMS);
  int end = length;
  // The V0 header carries the laser and THC values itself, so the copy stops at the first of these
  // two blocks. A block that has to survive must lie before both.
  for (const int at : {static_cast<int>(getU16(packet + packet::kLaserOffset)),
                       static_cast<int>(getU16(packet + packet::kThcOffset))}) {
    if (at != 0 && at < end) end = at;
  }
  if (end < kMotionHeaderBytes || end + 80 > kPacketBytes) return 0;

  std::memset(out, 0, kV0HeaderBytes);
  std::memcpy(out + kV0HeaderBytes, packet + kMotionHeaderBytes,
              static_cast<size_t>(end - kMotionHeaderBytes));
  putHeader(out, msg::MOTION_PACKET_V0);
  std::memcpy(out + 8, packet + packet::kOutputs0, 8);
  if (laser != 0) {
    std::memcpy(out + 36, packet + laser + 12, 4);
    std::memcpy(out + 40, packet + laser + 16, 4);
    if ((getU32(packet + laser + 8) & 1u) != 0) putU32(out + 96, 0x80000000u);
  }
  if (thc != 0) {
    // Each THC flag becomes a fixed float in a field of its own, which stays 0 when the flag is
    // clear.
    const uint32_t flags = getU32(packet + thc + 8);
    if ((flags & 4u) != 0) putF32(out + 48, 13579.0f);
    if ((flags & 1u) != 0) putF32(out + 52, 77000.0f);
    std::memcpy(out + 56, packet + thc + 12, 20);
    if ((flags & 2u) != 0) putF32(out + 76, 99000.0f);
    std::memcpy(out + 80, packet + thc + 32, 16);
  }
  std::memcpy(out + 100, packet + packet::kSpindles, 48);
  putU32(out + 148, getU32(packet + packet::kFlags));
  // Copied blocks sit 80 bytes later, so their offsets move too: 140 becomes 220. An offset of 0
  // means no block and must stay 0.
  auto moved16 = [&](int from, int to) {
    const uint16_t v = getU16(packet + from);
    putU16(out + to, static_cast<uint16_t>(v == 0 ? 0 : v + 80));
  };
  moved16(packet::kAxisFormatOffset, 152);
  moved16(packet::kEcatBitsOffset, 154);
  const uint32_t values = getU32(packet + packet::kEcatValuesOffset);
  putU32(out + 156, values == 0 ? 0 : values + 80);
  moved16(packet::kLadderOffset, 160);
  moved16(packet::kSyncOutputsOffset, 162);
  return end + 80;
}

}  // namespace bxtarvik
