// The older scheme (and the scheme choice) over any text.
#include <cstddef>
#include <cstdint>

#include "ecat_scheme_fuzz.h"
#include "ethercat/ecat_config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzzScheme(text, [](const std::string& t) { return bxtarvik::unscrambleConfigText(t); });
  return 0;
}
