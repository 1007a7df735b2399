// The whole chain of a description file's bytes: compressed body, scrambled
// text of either scheme, JSON and the device model.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ethercat/ecat_config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<bxtarvik::EcatDevice> devices;
  bxtarvik::parseEtherCatConfig(std::string_view(reinterpret_cast<const char*>(data), size), devices);
  return 0;
}
