// The bootloader client's reply handling over any bytes: which datagrams
// count as an answer, and what an IDENTIFY, BL_KEY_PAGE or BL_READ_BACK reply
// yields. The first byte picks the request the bytes answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "service/bootloader_client.h"
#include "wire/bootloader_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bxtarvik;
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const uint8_t* reply = data + 1;
  const size_t length = size - 1;
  const int n = length > 1600 ? 1600 : static_cast<int>(length);
  static const uint32_t ids[] = {blmsg::IDENTIFY, blmsg::KEY_PAGE, blmsg::READ_BACK, blmsg::PROT_END};
  const uint32_t id = ids[pick % 4];
  const bool accepted = acceptsReply(reply, n, "10.77.0.2", "10.77.0.2", id);
  if (accepted && n < 12) std::abort();
  if (acceptsReply(reply, n, "10.77.0.3", "10.77.0.2", id)) std::abort();  // never another sender

  BootloaderReply head;
  if (decodeBootloaderReply(reply, static_cast<size_t>(n), head) != (n >= 12)) std::abort();
  if (accepted && (!head.magicOk || head.base != id)) std::abort();

  BootloaderInfo info;
  if (readIdentifyReply(reply, static_cast<size_t>(n), info)) {
    if (n < 32 || !info.answered) std::abort();
    if (info.inBootloader && info.line != 0) std::abort();
    readKeyPageReply(reply, static_cast<size_t>(n), info);
    if (info.protectedOnly && (!info.hasKeyPage || info.bootloaderVersion >= 0x301)) std::abort();
  }

  // A 4 KiB image, read back from the word the second byte names.
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> bytes(4096);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
  }();
  const uint32_t word = length > 1 ? (reply[0] % 8) * 256u : 0;
  const uint32_t count = 1 + pick % 256;
  const ReadBackCheck check = checkReadBackReply(reply, static_cast<size_t>(n), word, count, image);
  if (check.matches + check.cannotReadBack + !check.error.empty() != 1) std::abort();
  if (check.matches && static_cast<size_t>(n) < 16 + 2 * static_cast<size_t>(count)) std::abort();
  return 0;
}
