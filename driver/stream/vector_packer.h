#pragma once
// The motion packet's vector block. Positions travel in thousandths of a motor
// unit: 64-bit base positions (the packet's first vector) and 32-bit deltas
// against them, a delta written only when it differs from the same slot's
// delta in the vector before, and one presence mask per group of vectors.
// A packet is built in place in one 1400-byte buffer; nothing is allocated.
//
// Also here: the older header layout the cards before firmware 1.1 read
// (convertToV0Layout), and the room left for the optional blocks.

#include <array>
#include <cstdint>

#include "bxcore/motor_output.h"
#include "wire/motion_packet_layout.h"

namespace bxtarvik {

constexpr int kMaxPacketVectors = 128;
constexpr int kPackerSlots = 24;

// llround(position × 1000), saturated; 0 for a value that is not finite.
int64_t positionThousandths(double position);
// Whether a commanded position can travel at all: finite, and its thousandths
// within the 64-bit base.
bool positionSendable(double position);

struct PackResult {
  int length = 0;
  int placed = 0;
};

class VectorPacker {
 public:
  VectorPacker() { init(8); }

  void init(int axisCount);
  // Clamped to 1..24: the packet has at most 24 slots.
  void setAxisCount(int axisCount);
  void setExtraFloat(bool on);
  void setExtraWords(int words) { extraWords_ = words < 0 ? 0 : words; }
  void setOmitAxisFormat(bool omit) { omitAxisFormat_ = omit; }
  // Slots outside 0..23 are ignored; a negative source means the slot itself.
  void setSlotKind(int slot, uint16_t kind);
  void setSlotScale(int slot, float scale);
  void setSlotSource(int slot, int source);
  void resetSlotSources();

  int axisCount() const { return axisCount_; }
  int groupSize() const { return groupSize_; }
  bool extraFloat() const { return extraFloat_ != 0; }
  int extraWords() const { return extraWords_; }
  bool omitAxisFormat() const { return omitAxisFormat_; }
  uint16_t slotKind(int slot) const { return kind_[static_cast<size_t>(slot)]; }

  // Vectors one packet holds when every slot changes in every vector.
  int capacity() const;
  // Whether another worst-case group fits after count vectors (only decided
  // at group boundaries).
  bool fits(const BxMotorOutput* records, int count) const;
  // Writes a MOTION_PACKET into buffer (kPacketBytes, zeroed first) from up to
  // count records. numbers gives each record's vector number (null: its
  // index); value goes to the packet's value word.
  PackResult build(uint8_t* buffer, const BxMotorOutput* records, int count, float value,
                   const uint32_t* numbers, uint16_t sequence) const;

 private:
  // 32-bit words available after byte 100.
  int budgetWords() const { return vectorBlockWords(axisCount_, extraWords_); }
  int fieldsPerVector() const { return axisCount_ + extraFloat_ + 1; }
  void updateGroupSize();

  int axisCount_ = 8;
  int groupSize_ = 3;
  int extraWords_ = 0;
  int extraFloat_ = 0;
  bool omitAxisFormat_ = false;
  std::array<uint16_t, kPackerSlots> kind_{};
  std::array<uint16_t, kPackerSlots> source_{};
  std::array<float, kPackerSlots> scale_{};
};

// Writes the older layout of packet (length bytes) into out (kPacketBytes)
// and returns its length, or 0 when the packet cannot be converted.
int convertToV0Layout(const uint8_t* packet, int length, uint8_t* out);

}  // namespace bxtarvik
