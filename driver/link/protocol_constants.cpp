#include "link/protocol_constants.h"

#include <cmath>
#include <cstdio>

#include "bxcore/config.h"

namespace bxtarvik {
namespace {

// A NaN default tells an absent key from any number the profile could hold.
void readConstant(const std::string& path, const char* key, double max, uint32_t& value) {
  const double read = bx_config_get_double(path.c_str(), key, NAN);
  if (std::isnan(read)) return;
  if (!std::isfinite(read) || read < 0 || read > max || read != std::floor(read)) {
    std::fprintf(stderr,
                 "tarvik: ignoring %s in %s - it must be a whole number from 0 to %.0f; the built-in value "
                 "stays.\n",
                 key, path.c_str(), max);
    return;
  }
  value = static_cast<uint32_t>(read);
}

}  // namespace

void loadProtocolConstants(const std::string& path, ProtocolConstants& constants) {
  readConstant(path, "tarvik.protocol.sessionKey", 4294967295.0, constants.sessionKey);
  readConstant(path, "tarvik.protocol.sessionKeyLegacy", 4294967295.0, constants.sessionKeyLegacy);
  readConstant(path, "tarvik.protocol.axisConfigSignature", 16777215.0, constants.axisConfigSignature);
}

}  // namespace bxtarvik
