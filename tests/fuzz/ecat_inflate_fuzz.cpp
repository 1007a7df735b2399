// The compression layer alone: the output is the raw content on failure and
// never longer than the length field on success.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ethercat/ecat_config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string out;
  const int result = bxtarvik::inflateConfigBody(raw, out);
  if (result < 0 && out != raw) std::abort();
  if (result == 0 && out != raw) {
    uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(raw[i]);
    if (out.size() > length) std::abort();
  }
  return 0;
}
