/*
 * Edits a motion packet's header directly in the packet's bytes, at the offsets of the newer
 * layout. Nothing is kept between calls, so what a getter returns is whatever the buffer holds.
 * Adding flags and switching one output read the old word first, so the header must be initialised
 * before either is called.
 */
#include "wire/motion_packet_fields.h"

#include "wire/byte_order.h"
#include "wire/motion_packet_layout.h"

namespace bxtarvik {
namespace {

int offsetField(PacketBlock block) {
  switch (block) {
    case PacketBlock::kAxisFormat:
      return packet::kAxisFormatOffset;
    case PacketBlock::kEcatBits:
      return packet::kEcatBitsOffset;
    case PacketBlock::kLadder:
      return packet::kLadderOffset;
    case PacketBlock::kSyncOutputs:
      return packet::kSyncOutputsOffset;
    case PacketBlock::kLaser:
      return packet::kLaserOffset;
    case PacketBlock::kThc:
      return packet::kThcOffset;
  }
  // Each enumerator returns above; this serves a value cast from outside the enum.
  return packet::kAxisFormatOffset;
}

}  // namespace

void setPacketOutputs(uint8_t* p, const std::array<uint32_t, 2>& words) {
  putU32(p + packet::kOutputs0, words[0]);
  putU32(p + packet::kOutputs1, words[1]);
}

std::array<uint32_t, 2> packetOutputs(const uint8_t* p) {
  return {getU32(p + packet::kOutputs0), getU32(p + packet::kOutputs1)};
}

void setPacketOutputBit(uint8_t* p, int index, bool on) {
  if (index < 0 || index >= 64) return;
  uint8_t* word = p + (index < 32 ? packet::kOutputs0 : packet::kOutputs1);
  // Output 37 lies in the second word as bit 5. Only that bit changes, so the other 31 outputs of
  // the word keep their state.
  const uint32_t bit = 1u << (index % 32);
  const uint32_t v = getU32(word);
  putU32(word, on ? (v | bit) : (v & ~bit));
}

void setPacketSpindle(uint8_t* p, int spindle, float value) {
  if (spindle < 0 || spindle >= kPacketSpindles) return;
  putF32(p + packet::kSpindles + 4 * spindle, value);
}

float packetSpindle(const uint8_t* p, int spindle) {
  // An index outside 0..11 reads as 0, which looks the same as a spindle commanded to 0.
  if (spindle < 0 || spindle >= kPacketSpindles) return 0.0f;
  return getF32(p + packet::kSpindles + 4 * spindle);
}

void addPacketFlags(uint8_t* p, uint32_t flags) {
  putU32(p + packet::kFlags, getU32(p + packet::kFlags) | flags);
}
uint32_t packetFlags(const uint8_t* p) { return getU32(p + packet::kFlags); }

void setBlockOffset(uint8_t* p, PacketBlock block, int offset) {
  putU16(p + offsetField(block), static_cast<uint16_t>(offset));
}
int blockOffset(const uint8_t* p, PacketBlock block) { return getU16(p + offsetField(block)); }

void setEcatValuesOffset(uint8_t* p, uint32_t offset) { putU32(p + packet::kEcatValuesOffset, offset); }
uint32_t ecatValuesOffset(const uint8_t* p) { return getU32(p + packet::kEcatValuesOffset); }

}  // namespace bxtarvik
