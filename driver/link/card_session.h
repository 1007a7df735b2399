#pragma once
// The request/reply layer with the card and the session it opens: every
// request that waits for its answer drains the socket, sends, then waits for
// a datagram of the request's base id from the card (1 answer, -1 refusal, 0
// time-out). Worker thread only (and the stop sequence after the worker).

#include <cstdint>
#include <string>

#include "link/card_info.h"
#include "link/motor_record.h"
#include "link/session_ports.h"
#include "wire/axis_config_messages.h"

namespace bxtarvik {

// The answer to SET_SESSION_ID: the card's key, its counts, its tick length
// (when it gives a usable one) and, when valid, its firmware number.
struct SessionReply {
  uint32_t key = 0;
  CardInfo info;  // valid stays false here: the caller decides
  bool firmwareValid = false;
  uint16_t firmware = 0;
};
// Decodes a reply read into a zero-cleared buffer: bytes the card did not
// send read as zeros, so the length is not checked beyond the buffer.
SessionReply decodeSessionReply(const uint8_t* buffer, size_t length);

class CardSession {
 public:
  static constexpr uint32_t kHostWord = 0x60025A10;        // current session form
  static constexpr uint32_t kLegacyHostWord = 0x40025A10;  // older firmware and other hosts

  explicit CardSession(SessionPorts& ports);

  uint32_t sessionId() const { return sessionId_; }
  int32_t lastError() const { return lastError_; }
  void clearLastError() { lastError_ = 0; }
  const std::string& preSessionAddress() const { return preSessionAddress_; }

  // Waits up to timeoutMs for the answer to requestId (base ids compared).
  // 1 reply, -1 refusal (code stored), 0 deadline. A receive error sleeps out
  // the time left rather than spinning. With endOnDisarm the wait looks for
  // a disable between short receives and ends with kEndedByDisarm.
  int waitReply(uint32_t requestId, int timeoutMs, uint8_t* buffer, int32_t* code, int32_t* length,
                bool endOnDisarm = false);
  static constexpr int kEndedByDisarm = 3;

  // Drain, send, clear the buffer, wait. 2 when the send failed (nothing
  // awaited), else waitReply's result; kEndedByDisarm when a disable ended it
  // before it went out or while it waited (see endsOnDisarm).
  int request(const uint8_t* data, size_t length, uint32_t id, int timeoutMs, uint8_t* reply, int32_t* code,
              int32_t* replyLength);

  // While there is a drive to switch off (the owner's, an arm under way or
  // one a disable cut short), a waiting disable ends every request but a
  // disarm: the disarm never waits behind a card's answer.
  bool endsOnDisarm() const { return arming_ || armCutShort_ || ports_.driveToSwitchOff(); }
  // A disable ended a request since the last take. Its caller got no answer
  // and reports no card failure; the disarm follows at once.
  bool endedByDisarm() const { return endedByDisarm_; }
  bool takeEndedByDisarm() {
    const bool ended = endedByDisarm_;
    endedByDisarm_ = false;
    return ended;
  }

  // Opens the session; the record is valid when the card reported motors.
  CardInfo setSessionId(uint32_t periodMs, int timeoutMs, int tries, bool quiet);

  // ENABLE_DRIVE: arms (with the motor mask) or disarms. Clears lastError
  // first and leaves the last refusal's code in it; each refusal is logged. A
  // disarm nobody answered logs 22005; an arm leaves that report to its
  // caller, which knows whether a refusal came.
  // A disable that comes in while an arm waits for its answer ends the arm's
  // attempts at once (false): no further arm goes out. When one had gone out
  // unanswered, the card may have armed or may still arm: armCutShort() then
  // holds until the disarm that it owes the card takes it.
  bool enableDrive(bool arm, uint16_t motorMask, int timeoutMs, int tries);
  // Nanoseconds from the last arm's going out to its answer, where its first
  // try was answered; -1 otherwise (a later try may take an earlier one's
  // late answer).
  int64_t armAnswerNs() const { return armAnswerNs_; }
  bool armCutShort() const { return armCutShort_; }
  bool takeArmCutShort() {
    const bool cut = armCutShort_;
    armCutShort_ = false;
    return cut;
  }
  // SET_AXIS_PID and SET_AXIS_CFG of one record (1000 ms at the callers).
  // These and the other settings return false, logging nothing, when a
  // disable ended them.
  bool sendAxisPid(const MotorRecord& record, int timeoutMs);
  bool sendAxisConfig(const MotorRecord& record, int timeoutMs);
  bool sendSpindleConfig(const uint8_t* body348, int timeoutMs);
  bool sendMiscConfig(int timeoutMs);
  bool sendLaserConfig(int timeoutMs);
  // SET_AXISPOS, no answer awaited.
  bool sendAxisPos(int motor, float position);

  // The 208 bytes of SET_AXIS_CFG and SET_AXIS_PID.
  void buildAxisConfigMessage(const MotorRecord& r, uint8_t (&out)[kAxisMessageBytes]) const;
  void buildAxisPidMessage(const MotorRecord& r, uint8_t (&out)[kAxisMessageBytes]) const;

 private:
  AxisPid axisPid(const MotorRecord& r) const;
  // request() for an arm: nothing goes out once a disable waits, and the wait
  // for the answer ends on one. sent becomes true once the arm went out.
  int requestArm(const uint8_t* data, size_t length, int timeoutMs, uint8_t* reply, int32_t* code, bool& sent,
                 int64_t& sentNs);
  // request() that a disable ends only with endOnDisarm.
  int exchange(const uint8_t* data, size_t length, uint32_t id, int timeoutMs, uint8_t* reply, int32_t* code,
               int32_t* replyLength, bool endOnDisarm);

  SessionPorts& ports_;
  uint32_t sessionId_;
  int32_t lastError_ = 0;
  bool armCutShort_ = false;
  bool arming_ = false;  // an arm's attempts run
  bool endedByDisarm_ = false;
  int64_t armAnswerNs_ = -1;
  std::string preSessionAddress_;
};

// Oldest firmware this driver talks to, by board and protocol generation.
uint16_t minimumFirmware(uint16_t boardId, uint8_t generation);

// Operator text of a refused SET_AXIS_CFG.
std::string axisConfigRejectText(int motor, int32_t code, int32_t backlash, int32_t speed);
// ", "-joined lists of motors and channel runs ("2, 5-7").
void appendListNumber(std::string& list, int n);
void appendListRange(int& runStart, int runEnd, std::string& list);

}  // namespace bxtarvik
