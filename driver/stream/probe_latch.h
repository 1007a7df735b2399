#pragma once
// The controller's probing member. So far the seam: idle, with the hooks the
// stream loop, arming and the offline transition call.

#include <cstdint>
#include <string>

namespace bxtarvik {

class BxTarvikController;

class ProbeLatch {
 public:
  explicit ProbeLatch(BxTarvikController& controller) : controller_(controller) {}
  int state() const { return state_; }  // 0 idle, 2 struck and settling
  void onVector(int /*segmentKind*/, uint8_t /*toward*/, uint8_t /*input*/) {}
  void strike(const uint8_t*, int) {}
  bool onRefusal(const uint8_t*, int) { return false; }
  void onDisarm() {}
  void abandon(const std::string&) {}

 private:
  [[maybe_unused]] BxTarvikController& controller_;
  int state_ = 0;
};

}  // namespace bxtarvik
