// A register read's reply over any bytes: the data it accepts lies inside the
// datagram and the caller's buffer, whatever the count field says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wire/ladder_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const uint32_t area : {12u, 13u}) {
    uint8_t buffer[400];
    const size_t capacity = area == 12 ? 4 : sizeof buffer;
    const bxtarvik::LadderReadReply r = bxtarvik::classifyLadderReadReply(data, size, area, 0, capacity);
    if (r.verdict != bxtarvik::LadderReadVerdict::kData) continue;
    if (r.count < 0 || static_cast<size_t>(r.count) > capacity || 32 + static_cast<size_t>(r.count) > size)
      std::abort();
    std::memcpy(buffer, data + bxtarvik::kLadderReadDataOffset, static_cast<size_t>(r.count));
  }
  return 0;
}
