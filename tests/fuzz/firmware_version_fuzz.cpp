// parseVersionText over any text: a readable version's word gives a text that
// reads back to the same word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/firmware_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t word = 0;
  if (!bxtarvik::parseVersionText(std::string_view(reinterpret_cast<const char*>(data), size), word)) return 0;
  uint16_t back = 0;
  if (!bxtarvik::parseVersionText(bxtarvik::firmwareVersionText(word), back) || back != word) std::abort();
  return 0;
}
