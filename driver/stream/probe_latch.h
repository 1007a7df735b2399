#pragma once
// The controller's probing member. The planner streams a probe move like any
// other motion; its first vector arms the card's hardware latch on the probe
// input (PROBE_ARM). When the input trips the card latches every motor's
// position and sends PROBE_LATCH: that position goes to the planner as the
// hit, the latch is disarmed, and once the machine is still the planner and
// the stream are put back in step with the card. A probe move that ends
// without a strike reports no contact at the planner's position.
//
// Everything but state() runs on the stream worker thread.

#include <atomic>
#include <cstdint>
#include <string>

#include "bxcore/types.h"
#include "stream/cycle_ports.h"
#include "wire/cycle_messages.h"
#include "wire/frame_header.h"

namespace bxtarvik {

// The 32 bytes of PROBE_ARM: input word and 1 to arm, 0xFFFF and 0 to disarm.
void buildProbeArmMessage(uint32_t inputWord, bool arm, uint8_t (&out)[kShortCommandBytes]);

class ProbeLatch {
 public:
  enum class State {
    kIdle,    // no probe move on its way
    kArmed,   // the card's latch waits for the input (its answer within 500 ms)
    kStruck,  // the card latched; waiting for the machine to come to rest
  };

  explicit ProbeLatch(CyclePorts ports) : ports_(ports) {}
  State state() const { return state_.load(); }

  void onVector(int segmentKind, uint8_t tripOnContact, uint8_t probeIndex);
  // A probe move's first vector, pulled but not yet sent: true when the
  // stream must hold it (and pull nothing more) until the card has run
  // everything before it and taken the arm. A card that refuses the arm
  // because the input is already in the state the move seeks never gets it:
  // the probe ends where it stands.
  bool holdFirstVector(int segmentKind, uint8_t tripOnContact, uint8_t probeIndex);
  bool holdsStream() const { return hold_ != Hold::kNone; }
  // Once the hold ended: true when the held vector goes out, false when it
  // is dropped (the probe ended, was stopped or abandoned).
  bool releaseHeldVector();
  void strike(const ProbeLatchPositions& latched);
  // Claims the answers to PROBE_ARM.
  bool onAnswer(const FrameHeader& answer);
  void step();
  void onDisarm();
  void abandon(const std::string& reason);

 private:
  void arm();
  void send();
  // Counts still periods of the planner's pose; true at the 25th.
  bool stillFor25(const BxPose& pose);
  void reportNoContact(const BxPose& pose, const char* scopeText);
  // An armed latch that stops without reporting gives the report back to the planner.
  void releaseClaim();
  void stepHold();
  void endHold(bool release);

  enum class Hold { kNone, kWaitQueue, kWaitAck };

  CyclePorts ports_;
  std::atomic<State> state_{State::kIdle};
  bool ackPending_ = false;
  bool done_ = false;
  bool tripOnContact_ = true;
  int probeIndex_ = 0;
  int64_t ackDeadline_ = 0;
  BxPose lastPose_{};
  int stillCount_ = 0;
  int settleCount_ = 0;
  Hold hold_ = Hold::kNone;
  bool holdRelease_ = false;  // the verdict on the held vector
  bool armRefused_ = false;
  bool restartStream_ = true;  // the settle after a contact restarts the stream (the card latched)
  int64_t holdDeadline_ = 0;
};

}  // namespace bxtarvik
