#pragma once
// The controller's homing member. Host threads store a request (driver
// signal 2) or a cancel (signal 3); the stream worker takes them. The homing
// run itself comes with the card-run cycles; until then a request stays
// pending and the sequencer stays idle.

#include <atomic>
#include <cstdint>

namespace bxtarvik {

class BxTarvikController;

class HomingSequencer {
 public:
  static constexpr int kNoRequest = -2;

  explicit HomingSequencer(BxTarvikController& controller) : controller_(controller) {}

  // Host thread. axis 0-8 one axis; a negative axis all axes (stored as -1).
  // Refused with 24007 while a run is in progress.
  void request(int axis);
  void requestCancel() { cancelRequested_.store(true); }

  // Worker thread.
  int takeRequest() { return pendingRequest_.exchange(kNoRequest); }
  bool takeCancel() { return cancelRequested_.exchange(false); }
  void onDisarm() {}
  bool onReply(const uint8_t*, int) { return false; }
  void abandon() {}

  int state() const { return state_.load(); }
  int pendingRequest() const { return pendingRequest_.load(); }
  bool cancelPending() const { return cancelRequested_.load(); }

 private:
  BxTarvikController& controller_;
  std::atomic<int> state_{0};
  std::atomic<int> pendingRequest_{kNoRequest};
  std::atomic<bool> cancelRequested_{false};
};

}  // namespace bxtarvik
