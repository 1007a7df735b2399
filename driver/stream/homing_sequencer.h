#pragma once
// The controller's homing member. It moves nothing itself: for every motor
// with a card-side method it asks the card to run its own sequence
// (START_HOME_SEQ) and watches the motor status words until the card reports
// home found; motors that reference in place are given position 0 instead.
// Axes home in steps (groups) in the configured order, and a ganged slave
// follows its master's slot while its group runs.
//
// Host threads only store a request (driver signal 2) or a cancel (signal 3);
// everything else runs on the stream worker thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "link/motor_record.h"
#include "wire/frame_header.h"

namespace bxtarvik {

class BxTarvikController;
class StreamWorker;

// Name of a motor's homing method as the status shows it.
std::string homingMethodName(const MotorRecord& record);
// Operator text of a START_HOME_SEQ refusal.
std::string homingRefusalText(int code, int motor);
// The 80 bytes of START_HOME_SEQ for one motor; accelFallback is the
// planner's acceleration of the motor (used when the record has none).
void buildStartHomeMessage(const MotorRecord& record, bool master, bool runsSequence, bool metric,
                           double accelFallback, uint8_t (&out)[80]);

class HomingSequencer {
 public:
  static constexpr int kNoRequest = -2;

  enum Result { kNone = 0, kSuccess = 1, kFailed = 2, kCancelled = 3, kRefused = 4 };
  enum AxisState {
    kUntouched = 0,
    kQueued = 1,
    kHoming = 2,
    kReferenced = 3,
    kAxisFailed = 4,
    kCannotHome = 5
  };

  explicit HomingSequencer(BxTarvikController& controller) : controller_(controller) {}

  // Host thread. axis 0-8 one axis; a negative axis all axes (stored as -1).
  // Refused with 24007 while a run is in progress.
  void request(int axis);
  void requestCancel() { cancelRequested_.store(true); }

  // Worker thread.
  void step(StreamWorker& worker);
  // Claims the answers to START_HOME_SEQ and ABORT_SEQ.
  bool onAnswer(const FrameHeader& answer);
  void onDisarm();
  void abandon();
  // Publishes the homing set-up unless that happened since the start or the
  // last abandon. The controller calls it before it shows online, so a host
  // never sees the machine connected (or armed) without the set-up.
  void publishSetUp();

  int takeRequest() { return pendingRequest_.exchange(kNoRequest); }
  bool takeCancel() { return cancelRequested_.exchange(false); }

  int state() const { return state_.load(); }
  int pendingRequest() const { return pendingRequest_.load(); }
  bool cancelPending() const { return cancelRequested_.load(); }
  int result() const { return result_; }
  uint32_t homedMask() const { return homedMask_; }

 private:
  struct HomingMotor {
    int motor = 0;
    bool master = false;
    MotorRecord rec;
    bool runsSequence = false;
    bool follows = false;
    bool started = false;
    bool finished = false;
    bool found = false;
    bool inPlaceOnly = false;
    bool inPlaceConfirmed = false;
    int zeroTries = 0;
  };
  struct AxisPlan {
    int axis = 0;
    int step = 0;
    bool failed = false;
    std::string failure;
    std::vector<HomingMotor> motors;  // masters first
  };

  void start(int axis);
  void resetForStart();
  bool planAxis(int axis, AxisPlan& plan);
  void logPlanError(int code, const std::string& text);
  void startNextGroup(StreamWorker& worker);
  // False when no motor of the group is left to start or to wait for.
  bool sendNextStart(int64_t now);
  void awaitAck(int64_t now);
  void watchMotors(StreamWorker& worker, int64_t now);
  void sendStartHome(const HomingMotor& motor);
  void sendZeroPosition(int motor);
  void finishGroup(StreamWorker& worker);
  void finish();
  void cancel(const std::string& reason);
  void publish();
  bool safetyChecks(int64_t now);
  void setFollowerSources(const AxisPlan& plan, bool follow);
  void failPlan(AxisPlan& plan, const std::string& text);

  BxTarvikController& controller_;

  int seq_ = 0;
  int result_ = kNone;
  std::string resultText_;
  bool anyFailed_ = false;
  std::array<int, 9> axisState_{};
  std::array<std::string, 9> axisMethod_{};
  std::array<std::string, 9> axisWhy_{};
  std::string lastReason_;
  std::string firstFailure_;

  std::atomic<int> state_{0};
  std::atomic<int> pendingRequest_{kNoRequest};
  std::atomic<bool> cancelRequested_{false};

  std::deque<AxisPlan> queue_;
  std::vector<AxisPlan> group_;
  size_t planIndex_ = 0;
  size_t motorIndex_ = 0;
  int tries_ = 0;
  int64_t deadline_ = 0;
  int64_t startTime_ = 0;
  // Written by onAnswer and read by step, both on the worker thread.
  std::atomic<int> ackState_{0};
  std::atomic<int> ackCode_{0};
  // Copies of the current motor's start not answered yet, and answers still
  // due to copies of motors already decided (worker thread).
  int unanswered_ = 0;
  int lateAnswers_ = 0;
  uint32_t homedMask_ = 0;
  bool published_ = false;
  int64_t settleDeadline_ = 0;
};

}  // namespace bxtarvik
