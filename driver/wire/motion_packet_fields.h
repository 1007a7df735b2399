#pragma once
// Reading and writing the fields of a motion packet's header while the packet
// is built in place: the card's output words, the spindle commands, the flags
// and the offsets of the optional blocks.

#include <array>
#include <cstdint>

namespace bxtarvik {

enum class PacketBlock { kAxisFormat, kEcatBits, kLadder, kSyncOutputs, kLaser, kThc };

constexpr int kPacketSpindles = 12;

void setPacketOutputs(uint8_t* packet, const std::array<uint32_t, 2>& words);
std::array<uint32_t, 2> packetOutputs(const uint8_t* packet);
// Output 0..63 on or off; others are ignored.
void setPacketOutputBit(uint8_t* packet, int index, bool on);

void setPacketSpindle(uint8_t* packet, int spindle, float value);
float packetSpindle(const uint8_t* packet, int spindle);

void addPacketFlags(uint8_t* packet, uint32_t flags);
uint32_t packetFlags(const uint8_t* packet);

// The byte a block begins at (0: the packet has none).
void setBlockOffset(uint8_t* packet, PacketBlock block, int offset);
int blockOffset(const uint8_t* packet, PacketBlock block);
// The EtherCAT value block's offset is a 32-bit field.
void setEcatValuesOffset(uint8_t* packet, uint32_t offset);
uint32_t ecatValuesOffset(const uint8_t* packet);

}  // namespace bxtarvik
