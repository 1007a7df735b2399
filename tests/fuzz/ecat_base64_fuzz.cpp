// decodeBase64 over arbitrary text: valid text decodes, anything else throws
// Base64Error and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ethercat/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string out = bxtarvik::decodeBase64(text);
    if (out.size() > text.size()) std::abort();
  } catch (const bxtarvik::Base64Error&) {
  }
  return 0;
}
