/*
 * Builds the bootloader requests in the caller's buffer and reads two kinds of reply from raw
 * bytes. Encoders put the frame header first and their own fields from byte 8 on; those that leave
 * bytes unset clear the message beforehand. No encoder checks the buffer's size, so the caller
 * must provide room for the whole message.
 */
#include "wire/bootloader_messages.h"

#include <cstring>

namespace bxtarvik {

void encodeBootloaderRequest(uint8_t* out, uint32_t id) {
  std::memset(out, 0, kBootloaderShortRequestBytes);
  putHeader(out, id);
}

void encodeBootloaderStart(uint8_t* out, const BootloaderStart& start) {
  std::memset(out, 0, kBootloaderStartBytes);
  putHeader(out, blmsg::START);
  putU32(out + 8, start.programmingKey);
  putU32(out + 12, start.words);
  putU32(out + 16, start.checksum);
  putU32(out + 20, start.buildDay);
}

void encodeBootloaderBlock(uint8_t* out, uint32_t id, uint32_t sequence, const uint8_t* bytes, size_t n) {
  putHeader(out, id);
  putU32(out + 8, sequence);
  // The length goes out in 16-bit words: 256 bytes give 128. An odd n rounds down here, while all
  // n bytes are still copied.
  putU32(out + 12, static_cast<uint32_t>(n / 2));
  std::memcpy(out + kBootloaderBlockHeadBytes, bytes, n);
}

void encodeBootloaderEnd(uint8_t* out, uint32_t version) {
  putHeader(out, blmsg::END);
  putU32(out + 8, version);
}

void encodeBootloaderReadBack(uint8_t* out, uint32_t word, uint32_t count) {
  std::memset(out, 0, kBootloaderReadBackBytes);
  putHeader(out, blmsg::READ_BACK);
  putU32(out + 8, word);
  putU32(out + 12, count);
}

void encodeBootloaderProtStart(uint8_t* out, const uint8_t* header, size_t n) {
  putHeader(out, blmsg::PROT_START);
  putU32(out + 8, 0);
  putU32(out + 12, static_cast<uint32_t>(n / 2));
  std::memcpy(out + kBootloaderProtStartHeadBytes, header, n);
}

void encodeBootloaderRunApplication(uint8_t* out, uint32_t guard) {
  std::memset(out, 0, kBootloaderRunApplicationBytes);
  putHeader(out, blmsg::RUN_APPLICATION);
  putU32(out + 8, guard);
}

bool decodeBootloaderReply(const uint8_t* data, size_t length, BootloaderReply& out) {
  if (data == nullptr || length < 12) return false;
  const uint32_t magic = getU32(data);
  // A wrong magic does not fail the decode; the caller learns of it only through magicOk.
  out.magicOk = magic == FRAME_MAGIC || magic == 0;
  const uint32_t idWord = getU32(data + 4);
  out.base = idWord & BASE_ID_MASK;
  out.errorBit = (idWord & ERROR_BIT) != 0;
  out.code = getU32(data + 8);
  return true;
}

bool decodeKeyPageReply(const uint8_t* data, size_t length, KeyPageReply& out) {
  // The length test comes before the id word is read; on false, out is left untouched.
  if (data == nullptr || length < 32 || (getU32(data + 4) & ERROR_BIT) != 0) return false;
  out.hasKeyPage = getU32(data + 8) != 0;
  out.keyId = getU32(data + 12);
  return true;
}

}  // namespace bxtarvik
