#pragma once
// The controller's threading member. So far the seam: idle, with the hooks the
// stream loop, arming and the offline transition call.

#include <cstdint>
#include <string>

#include "bxcore/motor_output.h"

namespace bxtarvik {

class BxTarvikController;

class ThreadingCycle {
 public:
  explicit ThreadingCycle(BxTarvikController& controller) : controller_(controller) {}
  int state() const { return state_; }
  // A vector that starts the cycle hands it the motion (never yet).
  void takeRequest(const BxMotorOutput&) {}
  bool onRefusal(const uint8_t*, int) { return false; }
  void onDisarm() {}
  void abandon(const std::string&) {}

 private:
  [[maybe_unused]] BxTarvikController& controller_;
  int state_ = 0;
};

}  // namespace bxtarvik
