// validateFirmwareImage over arbitrary file bytes: a refusal leaves the image
// empty with a text; an accepted image keeps the limits of its kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/firmware_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bxtarvik::FirmwareImage image;
  std::string error;
  if (!bxtarvik::validateFirmwareImage(bytes, image, &error)) {
    if (error.empty() || image.kind != bxtarvik::FirmwareImage::kNone || !image.data.empty()) std::abort();
    return 0;
  }
  if (image.data.empty() || image.data.size() > bxtarvik::kMaxFirmwareFileSize) std::abort();
  if (image.kind == bxtarvik::FirmwareImage::kPlain && (image.buildDay < 10 || image.buildDay > 8191)) std::abort();
  return 0;
}
