// The output blocks of a motion packet from slaves, points and values the
// input chooses, non-finite and huge values included: the blocks never pass
// the limit, start on a multiple of 4 and end with their marks, or are left
// out whole. Slaves get at most 16 output bits: the catalogue's registration
// grows with the square of its points, and long entries are the points test's.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ecat_mode_fuzz.h"

namespace {

using namespace bxtarvik;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  double value() {
    static const double kSpecial[] = {std::nan(""), INFINITY, -INFINITY, 1e300, -1e300, 9.3e18, -9.3e18, 0.0};
    const uint8_t pick = byte();
    if (pick < 8) return kSpecial[pick];
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(byte()) << (8 * i);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

EcatPdoEntry outputEntry(int32_t kind, int32_t bits) {
  EcatPdoEntry e;
  e.bitLen = bits;
  e.machData.type = kind;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  std::vector<EcatDevice> devices(1 + in.byte() % 33);
  for (EcatDevice& d : devices) {
    d.name = "S";
    EcatPdoMap map;
    map.pdoObjects.push_back(outputEntry(kEcatDigitalOutputs, in.byte() % 17));
    const int values = in.byte() % 8;
    for (int i = 0; i < values; ++i)
      map.pdoObjects.push_back(outputEntry(kEcatOutputValue, static_cast<int8_t>(in.byte())));
    d.profile.rxPdoMaps.push_back(map);
  }
  const int offset = 84 + in.u16() % 1400;
  const int limit = std::min(84 + in.u16() % 1400, 1400);
  bxfuzz::EcatModeUnderTest under(bxtest::ecatDevicesJson(devices));
  EtherCatMode& mode = under.mode();
  for (const EcatSlaveRuntime& rt : mode.slaves()) {
    for (const EcatBitPoint& p : rt.doPoints) bxAPI_io_write(p.handle, in.value());
    for (const EcatDrooPoint& p : rt.drooPoints) bxAPI_io_write(p.handle, in.value());
  }
  std::vector<uint8_t> packet(1400, 0xA5);
  const int end = mode.appendOutputBlocks(packet.data(), std::min(offset, 1400), limit);
  const uint16_t bits = static_cast<uint16_t>(packet[70] | packet[71] << 8);
  if (end == std::min(offset, 1400)) {
    if (bits != 0) bxfuzz::fail("blocks left out, but an offset recorded");
  } else {
    if (end > limit || bits % 4 != 0 || bits < offset || end % 4 != 0) bxfuzz::fail("blocks out of place");
    if (packet[bits + 12 + (packet[bits + 8] | packet[bits + 9] << 8) - 1] != 0xFF)
      bxfuzz::fail("no end mark");
  }
  for (size_t i = static_cast<size_t>(std::max(end, 76)); i < packet.size(); ++i)
    if (packet[i] != 0xA5) bxfuzz::fail("a byte written past the blocks");
  return 0;
}
