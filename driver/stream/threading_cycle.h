#pragma once
// Spindle-synchronised threading run by the card. The planner leaves a job of
// up to 16 passes and marks the vector where it starts; the cycle takes it,
// turns every pass into the card's pass record in motor units, waits for the
// card's queue to drain and the spindle to reach its speed, and sends the job
// whole. The card gears the axes to the spindle from the next index pulse and
// reports the end; the cycle then lets the machine settle, gives the planner
// the card's positions and reports the result.
//
// Everything but state() runs on the stream worker thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "bxcore/cycle_records.h"
#include "bxcore/motor_output.h"
#include "bxcore/types.h"
#include "stream/cycle_ports.h"
#include "wire/cycle_messages.h"
#include "wire/frame_header.h"

namespace bxtarvik {

// One of X, Y, Z: its master motor and how program units become motor units.
struct ThreadAxis {
  int motor = -1;
  double scale = 1.0;     // motor units per program unit
  double start = 0.0;     // position in motor units where the job starts
  double velocity = 0.0;  // the motor's maximum, motor units per second (0: none known)
};

// The card's pass record (80 bytes on the wire).
using ThreadPass = ThreadJobPass;

struct ThreadPlan {
  bool ok = false;
  int count = 0;
  std::array<ThreadPass, kBxMaxThreadPasses> passes{};
  std::string error;
};

ThreadPlan buildPasses(const BxThreadRequest& request, const std::array<ThreadAxis, 3>& axes);

// Empty, or why a pass at rpm would drive a motor faster than its maximum
// (the card gears the axes to the spindle and knows no limit of its own).
std::string passTooFast(const ThreadPlan& plan, const BxThreadRequest& request,
                        const std::array<ThreadAxis, 3>& axes, double rpm);

// THREAD_JOB for a built plan (24 + 80 per pass bytes); returns its length.
int encodeThreadJob(const ThreadPlan& plan, uint8_t* out, int capacity);

// The card's time limit for a job: twice its revolutions at the measured
// speed (the programmed one while the encoder reads under 5 rpm), plus 10 s.
double threadTimeLimitS(double revolutions, double measuredRpm, double programmedRpm);

// Whether the job may go while the queue is empty: the spindle at its
// command (within 10 %) goes at once; after the wait any speed the encoder
// reads goes.
enum class SpindleVerdict { kWait, kSend, kNotOn, kNoSpeed };
SpindleVerdict spindleVerdict(double command, double measured, bool waitOver);

class ThreadingCycle {
 public:
  static constexpr uint32_t kThreadingBits = 0x60;  // waiting for the index, geared
  static constexpr uint32_t kGearedBit = 0x40;
  static constexpr uint32_t kExtendedErrorBit = 0x100000;

  explicit ThreadingCycle(CyclePorts ports) : ports_(ports) {}

  enum class State {
    kIdle,
    kWaitingForQueue,  // the card's queue empty (3 s) and the spindle at speed (10 s)
    kThreading,        // the job is on the card
    kSettling,         // planner and stream are put back in step with the card
  };
  State state() const { return state_.load(); }

  void takeRequest(const BxMotorOutput& vector);
  void step();
  // Claims THREAD_DONE and every answer about THREAD_JOB.
  bool onAnswer(const FrameHeader& answer);
  // Takes the card out of threading (a no-op while offline).
  void leaveThreading();
  void onDisarm();
  // The controller went offline; an empty reason reads "controller offline".
  void abandon(const std::string& reason);

  const std::array<ThreadAxis, 3>& axes() const { return axes_; }

 private:
  friend struct ThreadingCycleRig;  // the fuzz rig sets the state

  void send();
  void waitForQueueAndSpindle(int64_t now);
  void watchCard(int64_t now);
  void finish(int code, const std::string& text, bool abortCard);
  void reportFailure(int code);
  void toSettle();
  void settle();

  CyclePorts ports_;
  std::atomic<State> state_{State::kIdle};
  BxThreadRequest request_{};
  std::array<ThreadAxis, 3> axes_{};
  bool reported_ = false;
  bool sentOnCard_ = false;
  double timeoutS_ = 0.0;
  int64_t sentTime_ = 0;
  int64_t spindleWaitStart_ = 0;
  int64_t spindleStopTime_ = 0;
  bool spindleWaitStarted_ = false;
  bool spindleStopped_ = false;
  bool cardThreading_ = false;
  bool geared_ = false;
  bool cardLeft_ = false;
  int64_t cardLeftTime_ = 0;
  BxPose lastPose_{};
  int stillCount_ = 0;
  int totalCount_ = 0;
};

}  // namespace bxtarvik
