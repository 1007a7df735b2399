// The newer scheme over any text behind the marker.
#include <cstddef>
#include <cstdint>

#include "ecat_scheme_fuzz.h"
#include "ethercat/ecat_config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& keys = bxtarvik::builtInEcatScrambleKeys();
  // The explicit size keeps every marker byte, a zero included, and the marker comes from the same
  // keys that unscramble the text.
  std::string text(keys.marker.data(), keys.marker.size());
  text.append(reinterpret_cast<const char*>(data), size);
  fuzzScheme(text, [&](const std::string& t) { return bxtarvik::unscrambleMarkedText(t, keys); });
  return 0;
}
