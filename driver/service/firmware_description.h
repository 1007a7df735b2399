#pragma once
// The one-line description of a firmware image used in the log and in the
// firmware offer.

#include <string>

#include "service/firmware_image.h"

namespace bxtarvik {

// "<line> firmware <version> for the <board>[ (<date>)][, protected]".
std::string describeFirmware(const FirmwareImage& image);

}  // namespace bxtarvik
