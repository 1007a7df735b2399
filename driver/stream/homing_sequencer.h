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
#include <utility>
#include <vector>

#include "link/motor_record.h"
#include "stream/cycle_ports.h"
#include "wire/cycle_messages.h"
#include "wire/frame_header.h"

namespace bxtarvik {

// Name of a motor's homing method as the status shows it.
std::string homingMethodName(const MotorRecord& record);
// Operator text of a START_HOME_SEQ refusal.
std::string homingRefusalText(int code, int motor);
// The 80 bytes of START_HOME_SEQ for one motor; accelFallback is the
// planner's acceleration of the motor (used when the record has none).
void buildStartHomeMessage(const MotorRecord& record, bool master, bool runsSequence, bool metric,
                           double accelFallback, uint8_t (&out)[kHomeSequenceStartBytes]);

class HomingSequencer {
 public:
  static constexpr int kNoRequest = -2;

  // The run's outcome as "homing.result" shows it.
  enum class Result { kNone = 0, kSuccess = 1, kFailed = 2, kCancelled = 3, kRefused = 4 };
  // An axis's part in the run as "homing.axis<L>.state" shows it.
  enum class AxisState {
    kUntouched = 0,
    kQueued = 1,
    kHoming = 2,
    kReferenced = 3,
    kFailed = 4,
    kCannotHome = 5
  };
  enum class State {
    kIdle,            // no run; a request starts one
    kDrainingQueue,   // the card runs the motion sent before the next group (5 s)
    kStartingMotors,  // START_HOME_SEQ to the group's next motor
    kAwaitingStart,   // its answer; a copy goes out after 250 ms, three in all
    kStartSettle,     // 500 ms before the motors' status words count
    kWatchingMotors,  // until every motor of the group found home
    kGroupDone,       // 500 ms before the next group
    kCancelling,      // 1 s after ABORT_SEQ, then the positions are taken
  };

  explicit HomingSequencer(CyclePorts ports) : ports_(ports) {}

  // Host thread. axis 0-8 one axis; a negative axis all axes (stored as -1).
  // Refused with 24007 while a run is in progress.
  void request(int axis);
  void requestCancel() { cancelRequested_.store(true); }

  // Worker thread.
  void step();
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

  State state() const { return state_.load(); }
  int pendingRequest() const { return pendingRequest_.load(); }
  bool cancelPending() const { return cancelRequested_.load(); }
  Result result() const { return result_; }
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
  void startNextGroup();
  // False when no motor of the group is left to start or to wait for.
  bool sendNextStart(int64_t now);
  void awaitAck(int64_t now);
  void watchMotors(int64_t now);
  void sendStartHome(const HomingMotor& motor);
  void sendZeroPosition(int motor);
  void finishGroup();
  void finish();
  void cancel(const std::string& reason);
  void publish();
  bool safetyChecks(int64_t now);
  void setFollowerSources(const AxisPlan& plan, bool follow);
  // Sets each slave that followed its master to the master's position in its
  // own direction (after the planner took the masters' positions).
  void syncFollowers(const std::vector<std::pair<int, int>>& pairs);
  static void addFollowers(const AxisPlan& plan, std::vector<std::pair<int, int>>& pairs);
  void failPlan(AxisPlan& plan, const std::string& text);

  CyclePorts ports_;

  int seq_ = 0;
  Result result_ = Result::kNone;
  std::string resultText_;
  bool anyFailed_ = false;
  std::array<AxisState, 9> axisState_{};
  std::array<std::string, 9> axisMethod_{};
  std::array<std::string, 9> axisWhy_{};
  std::string lastReason_;
  std::string firstFailure_;

  std::atomic<State> state_{State::kIdle};
  std::atomic<int> pendingRequest_{kNoRequest};
  std::atomic<bool> cancelRequested_{false};

  std::deque<AxisPlan> queue_;
  std::vector<AxisPlan> group_;
  std::vector<std::pair<int, int>> cancelledFollowers_;  // (master, slave) of a cancelled group
  size_t planIndex_ = 0;
  size_t motorIndex_ = 0;
  int tries_ = 0;
  int64_t deadline_ = 0;
  int64_t startTime_ = 0;
  // Written by onAnswer and read by step, both on the worker thread.
  enum class Ack { kNone, kTaken, kRefused };
  std::atomic<Ack> ackState_{Ack::kNone};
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
