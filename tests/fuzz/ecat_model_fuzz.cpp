// The device model over arbitrary JSON: a document either converts or fails
// with EcatModelError; any other exception is a fault.
#include <cstddef>
#include <cstdint>

#include "ethercat/ecat_model_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto document = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false,
                                              /*ignore_comments=*/false);
  if (document.is_discarded()) return 0;
  try {
    bxtarvik::readEcatDevices(document);
  } catch (const bxtarvik::EcatModelError&) {
  }
  return 0;
}
