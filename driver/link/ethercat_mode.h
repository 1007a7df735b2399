#pragma once
// The controller's EtherCAT member. So far the seam for a card without
// EtherCAT slaves: the mode stays disabled, publishes that, and leaves the
// motion packet's EtherCAT block offsets at zero.

#include <cstdint>
#include <functional>
#include <string>

class BxIO;
class BxTP;

namespace bxtarvik {

class EtherCatMode {
 public:
  using Log = std::function<void(int level, int code, const std::string& text)>;

  EtherCatMode(BxTP* planner, Log log) : planner_(planner), log_(std::move(log)) {}

  // Reads nothing yet: logs that the mode stays disabled.
  void start();
  bool enabled() const { return false; }
  // "ecat.enabled" and "ecat.devices" 0.
  void registerIo(BxIO* io);
  // Zeroes the header's EtherCAT offsets (u16 at 70, u32 at 72); returns length.
  int appendOutputBlocks(uint8_t* packet, int length, int limit);
  void onInputs(const uint8_t*, int) {}
  void publishStatus(const uint8_t*, int) {}

 private:
  BxTP* planner_;
  Log log_;
};

}  // namespace bxtarvik
