#pragma once
// The card bootloader's messages: the identification every update begins
// with, the key page, the restart into the bootloader and back, the plain
// download (start, blocks, end, read-back) and the protected one (start with
// the image header, blocks, end). Every request is written whole into the
// caller's buffer; decoders check the length before they read a field.

#include <cstddef>
#include <cstdint>

#include "wire/frame_header.h"
#include "wire/identify_messages.h"

namespace bxtarvik {

namespace blmsg {
constexpr uint32_t IDENTIFY = msg::IDENTIFY;
constexpr uint32_t KEY_PAGE = msg::BOOT_KEY_PAGE;
constexpr uint32_t ENTER_BOOTLOADER = msg::BOOT_ENTER;
constexpr uint32_t START = msg::BOOT_START;
constexpr uint32_t WRITE = msg::BOOT_WRITE;
constexpr uint32_t END = msg::BOOT_END;
constexpr uint32_t READ_BACK = msg::BOOT_READ_BACK;
constexpr uint32_t PROT_START = msg::BOOT_PROT_START;
constexpr uint32_t PROT_WRITE = msg::BOOT_PROT_WRITE;
constexpr uint32_t PROT_END = msg::BOOT_PROT_END;
constexpr uint32_t RUN_APPLICATION = msg::BOOT_RUN_APPLICATION;
}  // namespace blmsg

// Requests without fields (IDENTIFY, KEY_PAGE, ENTER_BOOTLOADER, PROT_END).
constexpr size_t kBootloaderShortRequestBytes = 12;
void encodeBootloaderRequest(uint8_t* out, uint32_t id);

struct BootloaderStart {
  uint32_t programmingKey = 0;
  uint32_t words = 0;  // image length in 16-bit words
  uint32_t checksum = 0;
  uint32_t buildDay = 0;
};
constexpr size_t kBootloaderStartBytes = 32;
void encodeBootloaderStart(uint8_t* out, const BootloaderStart& start);

// A block of firmware (WRITE or PROT_WRITE): the block's sequence number, its
// length in 16-bit words, then its n bytes.
constexpr size_t kBootloaderBlockHeadBytes = 16;
void encodeBootloaderBlock(uint8_t* out, uint32_t id, uint32_t sequence, const uint8_t* bytes, size_t n);

constexpr size_t kBootloaderEndBytes = 12;
void encodeBootloaderEnd(uint8_t* out, uint32_t version);

constexpr size_t kBootloaderReadBackBytes = 32;
void encodeBootloaderReadBack(uint8_t* out, uint32_t word, uint32_t count);

// PROT_START with the n bytes of the image's header.
constexpr size_t kBootloaderProtStartHeadBytes = 16;
void encodeBootloaderProtStart(uint8_t* out, const uint8_t* header, size_t n);

constexpr size_t kBootloaderRunApplicationBytes = 32;
void encodeBootloaderRunApplication(uint8_t* out, uint32_t guard);

// The head of a bootloader reply.
struct BootloaderReply {
  bool magicOk = false;  // the frame magic, or 0 as the bootloader may leave it
  uint32_t base = 0;
  bool errorBit = false;
  uint32_t code = 0;  // the word after the id: a refusal's code
};
// False under 12 bytes.
bool decodeBootloaderReply(const uint8_t* data, size_t length, BootloaderReply& out);

// The IDENTIFY reply is wire/identify_messages.h's, whole from this many
// bytes on; in the bootloader its word at 20 is the bootloader's version.
constexpr size_t kBootloaderIdentifyBytes = 32;

// A KEY_PAGE reply: false under 32 bytes or refused.
struct KeyPageReply {
  bool hasKeyPage = false;
  uint32_t keyId = 0;
};
bool decodeKeyPageReply(const uint8_t* data, size_t length, KeyPageReply& out);

// A READ_BACK reply's data: the bytes after its 16-byte head.
constexpr size_t kReadBackDataOffset = 16;

}  // namespace bxtarvik
