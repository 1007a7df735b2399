#pragma once
// Rigid tapping run by the card. The planner does not stream the tap: it
// leaves a request and marks the vector where the tap starts. The cycle takes
// the request, waits for the card to run everything before it and for the
// spindle to turn the right way, and hands the card the whole tap (Z geared to
// the spindle encoder, slow-down, reversal and retract happen on the card).
// Then it watches the card's status until the tap is over, lets the machine
// settle, gives the planner the card's positions and reports the result.
//
// Everything but state() runs on the stream worker thread (the THC control
// calls sendAbort there too).

#include <atomic>
#include <cstdint>
#include <string>

#include "bxcore/cycle_records.h"
#include "bxcore/motor_output.h"
#include "stream/cycle_ports.h"
#include "wire/cycle_messages.h"
#include "wire/frame_header.h"

namespace bxtarvik {

// The speeds of one tap, planned along the hole (fractions of the depth).
struct TapCheck {
  bool ok = false;
  double rpm = 0.0;
  double slowAt = 0.0;   // where the slow-down starts
  double cutOff = 0.0;   // where the spindle is cut off
  bool lowered = false;  // the rpm was lowered to fit the hole
  std::string error;
};

// depth is the hole's depth (positive), maxRpm the spindle's maximum (0 none).
TapCheck checkJob(double depth, double pitch, double rpm, double maxRpm, double minTapRpm, double minTapTimeS,
                  double driftRevs, double decelTimeS);

// The 80-byte start message, or an error text when a value would not travel
// as a finite float.
struct TapStartMessage {
  bool ok = false;
  RigidTapStart fields;
  uint8_t bytes[kRigidTapStartBytes] = {};
  std::string error;
};

class RigidTapCycle {
 public:
  // SYSTEM_STATUS: the card aborted its tap sequence. The same bit is also
  // the fault cause "motion sequence error"; during a tap both are reported.
  static constexpr uint32_t kTapAbortedBit = 0x40000000;
  static constexpr uint32_t kSequenceRunningBit = 0x4;

  explicit RigidTapCycle(CyclePorts ports) : ports_(ports) {}

  enum class State {
    kIdle,
    kWaitingForQueue,  // the card's queue must run empty within 3 s
    kStarting,         // the start is sent; the card answers within 1 s
    kTapping,          // the card runs the tap (done no sooner than 500 ms after its answer)
    kSettling,         // planner and stream are put back in step with the card
  };
  State state() const { return state_.load(); }

  // Every vector the stream loop pulls; a tap vector with a pending request
  // starts the cycle.
  void takeRequest(const BxMotorOutput& vector);
  // Once per period.
  void step();
  // Claims every answer about RIGID_TAP_START.
  bool onAnswer(const FrameHeader& answer);
  // Stops the card's running sequence (a no-op while offline).
  void sendAbort();
  // After the drive was armed: whatever ran on the card is over.
  void onDisarm();
  // The controller went offline; an empty reason reads "controller offline".
  void abandon(const std::string& reason);

  // The start message of the taken request with the current settings.
  TapStartMessage buildStart(const TapCheck& check) const;

 private:
  friend struct RigidTapCycleRig;  // the fuzz rig sets the state

  void start();
  // Empty, or why the tap would drive Z faster than its motor may move.
  std::string tapTooFast(double pitch, double tapRpm, double retractRpm) const;
  void finish(int code, const std::string& text, bool abortCard);
  void reportFailure(int code);
  void toSettle();
  void settle();
  double spindleMaxRpm() const;

  CyclePorts ports_;
  std::atomic<State> state_{State::kIdle};
  BxRigidTapRequest request_{};
  int zMotor_ = -1;
  double zStart_ = 0.0;  // counts
  double zScale_ = 0.0;
  double zUnitCounts_ = 1.0;  // the divisor of zScale: counts of one motor unit
  bool reported_ = false;
  bool sentOnCard_ = false;
  double timeoutS_ = 0.0;
  int64_t sentTime_ = 0;
  int64_t ackTime_ = 0;
  double lastZ_ = 0.0;
  int stillCount_ = 0;
  int totalCount_ = 0;
};

}  // namespace bxtarvik
