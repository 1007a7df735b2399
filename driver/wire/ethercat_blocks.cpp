/*
 * Writes the output blocks of a motion packet and reads the master's inputs and status. A block is
 * built in order: beginEcatBlock, then the entries, then finishEcatBlock, each taking the write
 * position the one before returned. The payload length in the head is not valid until
 * finishEcatBlock fills it in.
 */
#include "wire/ethercat_blocks.h"

#include <algorithm>
#include <cstring>

namespace bxtarvik {

namespace {
constexpr int kEcatStatusBytes = 224;
}  // namespace

// n must not exceed 8, as a shift by 64 or more is undefined; n = 0 gives 0.
uint64_t getLeBytes(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Bytes of value above the lowest n are dropped.
void putLeBytes(uint8_t* p, uint64_t value, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint8_t* beginEcatBlock(uint8_t* block, uint32_t id) {
  putHeader(block, id);
  return block + kEcatBlockHeadBytes;
}

uint8_t* putEcatBytesEntry(uint8_t* at, uint8_t slave, const uint8_t* bytes, uint8_t n) {
  *at++ = slave;
  *at++ = n;
  std::memcpy(at, bytes, n);
  return at + n;
}

uint8_t* putEcatValueEntry(uint8_t* at, uint8_t slave, uint64_t value, uint8_t n) {
  *at++ = slave;
  *at++ = n;
  putLeBytes(at, value, n);
  return at + n;
}

uint8_t* finishEcatBlock(uint8_t* block, uint8_t* at) {
  *at++ = kEcatBlockEndMark;
  // The length counts the end mark but not the fill: one entry with 2 data bytes gives a payload
  // of 5, and the block grows from 17 to 20 bytes.
  putU32(block + 8, static_cast<uint32_t>(at - block - kEcatBlockHeadBytes));
  while ((at - block) % 4 != 0) *at++ = 0;
  return at;
}

void putEcatBlockOffsets(uint8_t* packet, uint16_t bitsBlock, uint32_t valuesBlock) {
  putU16(packet + packet::kEcatBitsOffset, bitsBlock);
  putU32(packet + packet::kEcatValuesOffset, valuesBlock);
}

DecodeStatus decodeEcatInputs(const uint8_t* datagram, size_t length, EcatInputs& out) {
  if (datagram == nullptr || length <= kFrameHeaderBytes)
    return DecodeStatus::fail("ECAT_INPUTS without process data");
  // Points into the datagram without copying, so out is usable only while that buffer lives
  // unchanged.
  out.data = datagram + kFrameHeaderBytes;
  out.length = static_cast<int>(length - kFrameHeaderBytes);
  return DecodeStatus::ok();
}

EcatMasterStatus decodeEcatMasterStatus(const uint8_t* status, int length) {
  // Copying into a zeroed buffer of fixed size lets the reads below skip their own length checks.
  // A null status or a negative length gives all zeros.
  std::array<uint8_t, kEcatStatusBytes> s{};
  if (status != nullptr)
    std::memcpy(s.data(), status, static_cast<size_t>(std::clamp(length, 0, kEcatStatusBytes)));
  EcatMasterStatus out;
  out.state = getU32(&s[132]);
  out.errorCode = getI32(&s[112]);
  out.errorVendor = getU32(&s[116]);
  out.errorDevice = getU32(&s[120]);
  out.errorIndex = getU32(&s[124]);
  for (size_t i = 0; i < out.controlWords.size(); ++i) out.controlWords[i] = getU16(&s[136 + 2 * i]);
  return out;
}

}  // namespace bxtarvik
