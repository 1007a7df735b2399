#pragma once
// The 8-byte header every datagram and every packet block begins with: magic
// and id word; a refusal carries its 32-bit code after it.

#include <cstddef>
#include <cstdint>

#include "wire/byte_order.h"
#include "wire/decode_status.h"
#include "wire/message_ids.h"

namespace bxtarvik {

constexpr size_t kFrameHeaderBytes = 8;
constexpr size_t kRefusalBytes = 12;  // header and code

struct FrameHeader {
  uint32_t magic = 0;
  uint32_t idWord = 0;
  uint32_t errorCode = 0;  // only when idWord has ERROR_BIT and the datagram holds it

  uint32_t base() const { return baseId(idWord); }
  bool refused() const { return (idWord & ERROR_BIT) != 0; }
  // The refusal code as the card's signed number (0 when none came).
  int32_t code() const { return static_cast<int32_t>(errorCode); }
  // False for fewer than 8 bytes or another magic.
  static bool read(const uint8_t* data, size_t length, FrameHeader& out);
};

// An answer without a body of its own (an acknowledgement or a refusal) as a
// record for the receive table.
DecodeStatus decodeAnswer(const uint8_t* data, size_t length, FrameHeader& out);

// Writes magic and id at the start of a request or block.
inline void putHeader(uint8_t* p, uint32_t id) {
  putU32(p, FRAME_MAGIC);
  putU32(p + 4, id);
}

// Whether a datagram begins with the frame magic (no id looked at).
inline bool hasFrameMagic(const uint8_t* data, size_t length) {
  return data != nullptr && length >= kFrameHeaderBytes && getU32(data) == FRAME_MAGIC;
}

}  // namespace bxtarvik
