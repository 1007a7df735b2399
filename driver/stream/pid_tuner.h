#pragma once
// The controller's PID tuning member. A service tool tunes one motor's servo
// loop while the machine stays disarmed: the tuner enables that one motor on
// the card, sends gains and test moves, and ends tuning on request, on E-Stop
// or when the card drops the drive.
//
// The exports run on host threads and only leave requests under mutex_; the
// stream worker takes them in tick() and does all card traffic. What the
// exports check against (motor records, the card's motor count and firmware)
// is rewritten by the worker at connect and reload, so they read a snapshot
// the worker publishes under mutex_ instead.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "bx_driver.h"
#include "stream/cycle_ports.h"
#include "wire/cycle_messages.h"
#include "wire/frame_header.h"

namespace bxtarvik {

// The 28 bytes of SET_TUNE_GAINS (the test move); k converts machine units
// to millimetres.
void buildTuneMoveMessage(int motor, double distance, double velocity, double accel, bool backAndForth,
                          double k, uint32_t sequence, uint8_t (&out)[kTuneGainsBytes]);

class PidTuner {
 public:
  static constexpr int kNoRequest = -2;
  static constexpr int kEndTuning = -1;
  static constexpr int kSnapshotMotors = 24;

  explicit PidTuner(CyclePorts ports) : ports_(ports) {}

  // Host threads.
  int enable(int motor, bool on);
  int move(int motor, double distance, double velocity, double accel, bool flag);
  int setPid(int motor, const PidGains& gains);
  int cancel(int motor);
  void status(int motor, PidTuneStatus* out);
  // Forgets a tuning start and a test move not yet taken (a disable came).
  void dropMotionRequests();

  // Stream worker thread.
  void tick();
  // Claims the answers to TUNE_MOVE and SET_TUNE_GAINS.
  bool onAnswer(const FrameHeader& answer);
  void disable(const std::string& reason);
  void endBySafetyFault(const std::string& text);
  void abandon(const std::string& text);
  // Records, motor count and firmware as the exports may see them.
  void publishSnapshot();

  int tunedMotor() const { return tunedMotor_.load(); }

 private:
  struct Snapshot {
    bool valid = false;                                // published at least once
    std::array<int8_t, kSnapshotMotors> outputType{};  // -1 no record, else a MotorOutputKind
    int cardMotorCount = 0;                            // 0 not known
    uint16_t firmware = 0;
  };

  void startTuning(int motor);
  void applyGains(int motor, const PidGains& gains);
  void watch();
  void sendMove(int motor);
  void statusText(const std::string& text, int code);
  void endQuietly(const std::string& text, const char* fallback);
  // -4 unless the motor is one the card and the records know (under mutex_).
  int checkMotorLocked(int motor) const;

  CyclePorts ports_;
  std::atomic<int> tunedMotor_{-1};

  // Lock order: mutex_ alone; the logger's lock is taken after it is released.
  mutable std::mutex mutex_;  // guards everything down to snapshot_
  int requestedMotor_ = kNoRequest;
  bool gainsPending_ = false;
  int gainsMotor_ = -1;
  PidGains gains_{};
  bool movePending_ = false;
  double moveDistance_ = 0, moveVelocity_ = 0, moveAccel_ = 0;
  bool moveFlag_ = false;
  bool cancelRequested_ = false;
  std::string statusText_;
  int statusCode_ = 0;
  bool statusError_ = false;
  Snapshot snapshot_;

  // Worker thread only.
  int64_t tuningStart_ = 0;
  uint32_t moveSequence_ = 0;
};

}  // namespace bxtarvik
