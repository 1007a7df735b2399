// Replies and refusals over any bytes: the frame header, the refusal code and
// its text, and the session reply (whose tick length is never a non-finite
// or tiny number).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "link/card_session.h"
#include "wire/frame_header.h"
#include "wire/refusal_codes.h"
#include "wire/session_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bxtarvik::FrameHeader header;
  if (bxtarvik::FrameHeader::read(data, size, header)) {
    if (size < 8 || header.magic != bxtarvik::FRAME_MAGIC) std::abort();
    if (header.refused() && size >= 12 && header.errorCode != bxtarvik::getU32(data + 8)) std::abort();
    const std::string text =
        bxtarvik::formatControllerError("refused", static_cast<int32_t>(header.errorCode));
    if (text.compare(0, 7, "refused") != 0) std::abort();
  }
  bxtarvik::SessionReplyFields fields;
  if (!bxtarvik::decodeSessionReply(data, size, fields)) std::abort();
  const bxtarvik::SessionReply r = bxtarvik::decodeSessionReply(data, size);
  if (r.key != fields.key || r.info.motorCount != fields.motorCount) std::abort();
  if (!std::isfinite(r.info.tickUs) || r.info.tickUs < 0.001) std::abort();
  if (r.firmwareValid && r.firmware < 0x1000) std::abort();
  return 0;
}
