#pragma once
// The EtherCAT master card's process data in the motion stream: the two
// output blocks a motion packet carries (ECAT_OUT_BITS, ECAT_OUT_VALUES),
// located by two fields of the packet header; the ECAT_INPUTS datagrams; and
// the master's fields of SYSTEM_STATUS. Each block is a 12-byte head (magic,
// id, payload length), entries of slave number, byte count and bytes, an end
// mark, and zero fill to a multiple of 4.

#include <array>
#include <cstddef>
#include <cstdint>

#include "wire/decode_status.h"
#include "wire/frame_header.h"
#include "wire/motion_packet_layout.h"

namespace bxtarvik {

constexpr int kEcatBlockHeadBytes = 12;
constexpr uint8_t kEcatBlockEndMark = 0xFF;

// Bytes a block takes in the packet for a payload of n bytes (end mark
// included), fill included.
constexpr int64_t ecatBlockBytes(int64_t payload) {
  return (kEcatBlockHeadBytes + payload + 3) & ~int64_t{3};
}

// Writes a block's magic and id; returns where its first entry goes.
uint8_t* beginEcatBlock(uint8_t* block, uint32_t id);
// One entry: slave number, byte count, then the n bytes (n at most 8 for a
// value, which is written little-endian). Returns where the next one goes.
uint8_t* putEcatBytesEntry(uint8_t* at, uint8_t slave, const uint8_t* bytes, uint8_t n);
uint8_t* putEcatValueEntry(uint8_t* at, uint8_t slave, uint64_t value, uint8_t n);
// The end mark, the payload length and the fill; returns the block's end.
uint8_t* finishEcatBlock(uint8_t* block, uint8_t* at);
// The header fields that locate the blocks (0 and 0: no blocks).
void putEcatBlockOffsets(uint8_t* packet, uint16_t bitsBlock, uint32_t valuesBlock);

// An ECAT_INPUTS datagram's process data: the bytes after its 8-byte head.
// Fails when it carries none.
struct EcatInputs {
  const uint8_t* data = nullptr;
  int length = 0;
};
DecodeStatus decodeEcatInputs(const uint8_t* datagram, size_t length, EcatInputs& out);

// The master's fields of SYSTEM_STATUS; a status cut short reads as zeros
// past its end.
constexpr int kEcatStatusSlaves = 32;
struct EcatMasterStatus {
  uint32_t state = 0;
  int32_t errorCode = 0;
  uint32_t errorVendor = 0;
  uint32_t errorDevice = 0;
  uint32_t errorIndex = 0;
  std::array<uint16_t, kEcatStatusSlaves> controlWords{};
};
EcatMasterStatus decodeEcatMasterStatus(const uint8_t* status, int length);

// Little-endian value of n bytes (0 to 8) of process data, and the reverse.
uint64_t getLeBytes(const uint8_t* p, int n);
void putLeBytes(uint8_t* p, uint64_t value, int n);

}  // namespace bxtarvik
