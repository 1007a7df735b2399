#pragma once
// The controller's torch-height, laser and plasma process member. So far the
// seam alone: THC off, no serial plasma unit, no settings saver, nothing
// registered or appended to packets. The process lines (THC, LASER, PLASMA)
// that the planner hands over are recorded as scope events.

#include <cstdint>

class BxIO;

namespace bxtarvik {

class BxTarvikController;
class StreamWorker;

class ThcControl {
 public:
  explicit ThcControl(BxTarvikController& controller) : controller_(controller) {}

  void startPlasmaUnit() {}
  void stopPlasmaUnit() {}
  void stopSettingsSaver() {}
  // Planner thread: a process directive (channel 0 THC, 1 LASER, 2 PLASMA).
  void onProcessLine(int channel, bool on);
  void registerIo(BxIO*) {}
  // After every successful arm: THC off and its counters cleared.
  void onDriveArmed() { state_ = 0; }
  void onControllerOffline() {}
  void tick(StreamWorker*) {}
  // False while THC is off in the profile: no THC_PARAMS block is appended.
  bool buildThcParams(uint8_t* /*block48*/) { return false; }
  void publishStateBits(uint32_t) {}
  void publishVoltages(uint32_t, const int32_t*) {}
  bool handleRefusal(const uint8_t*, int) { return false; }

  int state() const { return state_; }
  // THC owns the Z motion: the stream worker sends no vectors.
  bool isHandingBackZ() const { return state_ == 3 || state_ == 4; }

 private:
  BxTarvikController& controller_;
  int state_ = 0;
};

}  // namespace bxtarvik
