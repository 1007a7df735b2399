// IDENTIFY replies over any bytes: the reply rules classify every datagram,
// and a card or bootloader reply parses with the sender as its address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wire/identify_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bxtarvik::IdentifyKind kind = bxtarvik::classifyIdentifyReply(data, size);
  if (kind != bxtarvik::IdentifyKind::Card && kind != bxtarvik::IdentifyKind::Bootloader) return 0;
  if (size < 32) std::abort();
  const bxtarvik::IdentifyReply r = bxtarvik::parseIdentifyReply(data, size, "10.77.0.2");
  if (r.address != "10.77.0.2") std::abort();
  if (kind == bxtarvik::IdentifyKind::Bootloader && (!r.bootloader || r.generation != 0)) std::abort();
  if (kind == bxtarvik::IdentifyKind::Card && (r.boardId == 0 || r.fieldAddress == 0)) std::abort();
  const bxtarvik::IdentifyReply unknownSender = bxtarvik::parseIdentifyReply(data, size, "");
  if (unknownSender.address.empty()) std::abort();
  return 0;
}
