/*
 * Builds the IDENTIFY request, sorts the datagrams that come back and turns a reply into a record.
 * classifyIdentifyReply comes first, since parseIdentifyReply checks only the length, not the
 * magic or id.
 */
#include "wire/identify_messages.h"

#include <cstring>

#include "platform/udp_socket.h"
#include "wire/frame_header.h"

namespace bxtarvik {

void buildIdentifyRequest(uint8_t (&request)[kIdentifyRequestSize]) {
  std::memset(request, 0, sizeof request);
  putHeader(request, msg::IDENTIFY);
}

IdentifyKind classifyIdentifyReply(const uint8_t* data, size_t length) {
  if (data == nullptr || length < 8 || getU32(data) != FRAME_MAGIC) return IdentifyKind::NotIdentify;
  const uint32_t idWord = getU32(data + 4);
  if ((idWord & ~REPLY_BIT) != msg::IDENTIFY) return IdentifyKind::NotIdentify;
  if ((idWord & REPLY_BIT) == 0 || length < 32) return IdentifyKind::Incomplete;
  // Tested before the address and board id, so a card in its bootloader counts even when those are
  // zero.
  if (data[30] == 0xAA && data[31] == 0x55) return IdentifyKind::Bootloader;
  if (getU32(data + 8) == 0 || getU16(data + 14) == 0) return IdentifyKind::Incomplete;
  return IdentifyKind::Card;
}

IdentifyReply parseIdentifyReply(const uint8_t* data, size_t length, const std::string& senderAddress) {
  IdentifyReply r;
  // A short reply gives the default record, with an empty address.
  if (length < 32) return r;
  // The address field holds the first octet in byte 8.
  r.fieldAddress = (static_cast<uint32_t>(data[8]) << 24) | (static_cast<uint32_t>(data[9]) << 16) |
                   (static_cast<uint32_t>(data[10]) << 8) | data[11];
  r.firmware = getU16(data + 12);
  r.boardId = getU16(data + 14);
  r.serial = getU32(data + 16);
  r.word20 = getU16(data + 20);
  r.fpga = getU16(data + 22);
  r.bootloader = data[30] == 0xAA && data[31] == 0x55;
  // Byte 31 is also the second marker byte, so it is no generation when the marker is present.
  r.generation = r.bootloader ? 0 : data[31];
  r.address = !senderAddress.empty() ? senderAddress : bx::platform::format_ipv4(r.fieldAddress);
  return r;
}

}  // namespace bxtarvik
