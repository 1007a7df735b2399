#pragma once
// The controller's PID tuning member. So far the seam: no motor is tuned.

#include <atomic>
#include <cstdint>
#include <string>

namespace bxtarvik {

class BxTarvikController;

class PidTuner {
 public:
  explicit PidTuner(BxTarvikController& controller) : controller_(controller) {}
  int tunedMotor() const { return tunedMotor_.load(); }
  bool onRefusal(const uint8_t*, int) { return false; }
  void disable(const std::string&) {}
  void endBySafetyFault(const std::string&) {}
  void abandon(const std::string&) {}

 private:
  [[maybe_unused]] BxTarvikController& controller_;
  std::atomic<int> tunedMotor_{-1};
};

}  // namespace bxtarvik
