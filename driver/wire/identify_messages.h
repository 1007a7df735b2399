#pragma once
// IDENTIFY: the request every card answers, and its reply, which gives the
// card's address, board id, serial number, firmware and FPGA versions, or a
// marker that the card waits in its bootloader. The rules that tell which
// replies count, shared by the connection scan and discovery.

#include <cstddef>
#include <cstdint>
#include <string>

namespace bxtarvik {

enum class IdentifyKind {
  NotIdentify,  // not an IDENTIFY reply at all: ignored
  Incomplete,   // no reply bit, too short, or no address or board id
  Bootloader,   // the card waits in its bootloader
  Card,
};

struct IdentifyReply {
  std::string address;        // the sender's address: where the card really is
  uint32_t fieldAddress = 0;  // the address the card gives in its reply (host order, 0 none)
  uint32_t serial = 0;
  uint16_t firmware = 0;
  uint16_t boardId = 0;
  uint16_t word20 = 0;
  uint16_t fpga = 0;
  uint8_t generation = 0;
  bool bootloader = false;
};

constexpr size_t kIdentifyRequestSize = 12;
void buildIdentifyRequest(uint8_t (&request)[kIdentifyRequestSize]);

IdentifyKind classifyIdentifyReply(const uint8_t* data, size_t length);

// Parses a Bootloader or Card reply. The card's address is the sender's
// (senderAddress); only without a sender does the address field stand in.
IdentifyReply parseIdentifyReply(const uint8_t* data, size_t length, const std::string& senderAddress);

}  // namespace bxtarvik
