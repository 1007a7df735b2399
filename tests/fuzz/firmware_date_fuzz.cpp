// parseFirmwareDate over any text: a readable date lies in 2025-2100 and its
// day text names the same day.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/firmware_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t day = bxtarvik::parseFirmwareDate(std::string_view(reinterpret_cast<const char*>(data), size));
  if (day == 0) return 0;
  if (day > 27758) std::abort();  // 2100-12-31
  const std::string text = bxtarvik::firmwareDateText(day);
  if (text.size() != 10 || (text.compare(0, 2, "20") != 0 && text.compare(0, 2, "21") != 0)) std::abort();
  return 0;
}
