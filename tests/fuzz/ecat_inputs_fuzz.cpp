// ECAT_INPUTS datagrams against arbitrary descriptions: the first two bytes
// give the length of a JSON description, the rest is the input data. Every
// datagram decodes without reading past its end, and the images stay within
// their 16 bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ecat_mode_fuzz.h"
#include "wire/ethercat_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t jsonLength = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
  bxfuzz::EcatModeUnderTest under(bxfuzz::bytes_of(data + 2, jsonLength));
  // An exact-size copy, so a read past the datagram's end is a sanitizer finding.
  std::vector<uint8_t> datagram(data + 2 + jsonLength, data + size);
  if (datagram.empty()) datagram.push_back(0);
  bxtarvik::EtherCatMode& mode = under.mode();
  // The same bytes as a whole datagram: its process data follows the head.
  bxtarvik::EcatInputs inputs;
  if (bxtarvik::decodeEcatInputs(datagram.data(), datagram.size(), inputs)) {
    if (datagram.size() < 9 || inputs.length != static_cast<int>(datagram.size() - 8))
      bxfuzz::fail("process data out of place");
    mode.onInputs(inputs.data, inputs.length);
  }
  mode.onInputs(datagram.data(), static_cast<int>(datagram.size()));
  mode.onInputs(datagram.data(), static_cast<int>(datagram.size()));
  mode.publishStatus(datagram.data(), static_cast<int>(datagram.size()));
  for (const bxtarvik::EcatSlaveRuntime& rt : mode.slaves())
    if (rt.outBytes < 0 || rt.outBytes > 16 || rt.inBytes < 0) bxfuzz::fail("byte count out of range");
  return 0;
}
