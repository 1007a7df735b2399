/*
 * Builds the card's session, arm and settings messages, sends them and turns each awaited answer
 * into a result and a log entry. A settings message goes through request, exchange and waitReply;
 * an arm takes requestArm, where the port looks for a waiting disable and sends in one call. The
 * result codes pass up unchanged: 1 answer, 0 no answer, -1 refusal, 2 failed send, 3 ended by a
 * disable. enableDrive sets arming_ and armCutShort_, which endsOnDisarm reads to decide whether a
 * disable may cut a wait short.
 */
#include "link/card_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "link/board_catalogue.h"
#include "link/link_codes.h"
#include "link/text_util.h"
#include "platform/clock.h"
#include "wire/axis_config_messages.h"
#include "wire/config_messages.h"
#include "wire/frame_header.h"
#include "wire/refusal_codes.h"
#include "wire/session_messages.h"

namespace bxtarvik {
namespace {

// Setting the low bit turns a drawn 0 into 1 and 8 into 9, so half the 32-bit range remains
// possible.
uint32_t drawSessionId() {
  std::random_device device;
  return device() | 1u;  // odd, never 0
}

// How long a wait that a disable ends goes without looking for one.
constexpr int64_t kDisarmCheckMs = 10;

}  // namespace

// Copies the wire fields one by one and keeps SessionReply's defaults where the card's tick or
// firmware is unusable. The key is only handed over; setSessionId has it checked.
SessionReply decodeSessionReply(const uint8_t* buffer, size_t length) {
  SessionReplyFields f;
  decodeSessionReply(buffer, length, f);
  SessionReply r;
  r.key = f.key;
  r.info.motorCount = f.motorCount;
  r.info.encoderCount = f.encoderCount;
  r.info.adcCount = f.adcCount;
  r.info.dacCount = f.dacCount;
  r.info.stepgenCount = f.stepgenCount;
  r.info.countA = f.countA;
  r.info.countB = f.countB;
  // NaN, infinity, zero and negative ticks fail this test, so tickUs keeps CardInfo's own default
  // and later arithmetic never sees them.
  if (std::isfinite(f.tickUs) && f.tickUs >= 0.001f) r.info.tickUs = f.tickUs;
  // The range check comes before the cast to 16 bits: a value such as 0x11101 is turned down here
  // instead of being cut to 0x1101 and taken for a real number.
  if (f.firmwareValid == 1 && f.firmware >= 0x1000 && f.firmware <= 0xFFFF) {
    r.firmwareValid = true;
    r.firmware = static_cast<uint16_t>(f.firmware);
  }
  return r;
}

// The id is drawn once per object, so every session request, its retries and the ENABLE_DRIVE
// messages carry the same one.
CardSession::CardSession(SessionPorts& ports) : ports_(ports), sessionId_(drawSessionId()) {}

// The deadline is fixed on entry and the time left is worked out anew on each pass, so unrelated
// datagrams cannot prolong the wait. buffer must hold kMaxDatagram bytes; code and length may be
// null, and code is written only on a refusal.
int CardSession::waitReply(uint32_t requestId, int timeoutMs, uint8_t* buffer, int32_t* code, int32_t* length,
                           bool endOnDisarm) {
  bx::platform::Clock& clock = ports_.clock();
  const int64_t deadline = clock.nowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
  for (;;) {
    // Looked at before the deadline, so a disable that came in during the last slice is reported
    // as such and not as a time-out.
    if (endOnDisarm && ports_.disarmRequested()) return kEndedByDisarm;
    // Whole milliseconds, rounded down: with less than 1 ms left the wait ends, which also keeps a
    // zero time-out from reaching the receive.
    const int64_t remaining = (deadline - clock.nowNs()) / 1'000'000;
    if (remaining <= 0) return 0;
    // With a 25 ms time-out the receives last about 10, 10 and 5 ms, so a disable is noticed
    // within roughly one slice. Without endOnDisarm one receive covers all the time left.
    const int64_t slice = endOnDisarm ? std::min(remaining, kDisarmCheckMs) : remaining;
    const int n = ports_.card().receiveFromCard(buffer, kMaxDatagram, static_cast<int>(slice));
    if (n == 0) {
      // An empty slice means the deadline only when it spanned all the time left; a shorter one
      // goes round again to look for a disable.
      if (slice == remaining) return 0;
      continue;
    }
    if (n < 0) {
      // A closed or failing socket: no answer can come before the deadline.
      if (!endOnDisarm) {
        clock.sleepUntilNs(deadline);
        return 0;
      }
      // Sleeps one slice instead of the whole time left, so a failing socket neither spins nor
      // hides a disable; the receive is then tried again.
      clock.sleepUntilNs(clock.nowNs() + slice * 1'000'000);
      continue;
    }
    FrameHeader header;
    // Skips unreadable frames and answers to other requests. Only base ids are compared, so a late
    // answer to an earlier try of the same request also matches; draining before each send is what
    // keeps those out.
    if (!FrameHeader::read(buffer, static_cast<size_t>(n), header) || header.base() != baseId(requestId))
      continue;
    if (length) *length = n;
    if (header.refused()) {
      if (code) *code = header.code();
      return -1;
    }
    return 1;
  }
}

// endsOnDisarm is evaluated once, here, and holds for the whole exchange.
int CardSession::request(const uint8_t* data, size_t length, uint32_t id, int timeoutMs, uint8_t* reply,
                         int32_t* code, int32_t* replyLength) {
  return exchange(data, length, id, timeoutMs, reply, code, replyLength, endsOnDisarm());
}

// Common path of all awaited requests except the arm. reply must hold kMaxDatagram bytes, since
// that much is cleared whatever the answer's length.
int CardSession::exchange(const uint8_t* data, size_t length, uint32_t id, int timeoutMs, uint8_t* reply,
                          int32_t* code, int32_t* replyLength, bool endOnDisarm) {
  // Nothing goes out once a disable waits.
  int result = kEndedByDisarm;
  // With endOnDisarm false a waiting disable is ignored; enableDrive relies on this to get the
  // disarm itself out.
  if (!endOnDisarm || !ports_.disarmRequested()) {
    ports_.drainCard();
    if (!ports_.card().sendToCard(data, length)) return 2;
    // Cleared before the wait so that a short answer reads as zeros past its end;
    // decodeSessionReply depends on it.
    std::memset(reply, 0, kMaxDatagram);
    result = waitReply(id, timeoutMs, reply, code, replyLength, endOnDisarm);
  }
  // Stays set until takeEndedByDisarm, so a caller several levels up can still tell a cut-off
  // request from a card failure.
  if (result == kEndedByDisarm) endedByDisarm_ = true;
  return result;
}

// sent is only ever set to true, never cleared, so the caller's flag covers all its tries. The
// kEndedByDisarm result does not touch endedByDisarm_ here; enableDrive does that.
int CardSession::requestArm(const uint8_t* data, size_t length, int timeoutMs, uint8_t* reply, int32_t* code,
                            bool& sent, int64_t& sentNs) {
  ports_.drainCard();
  switch (ports_.sendArm(data, length)) {
    case SessionPorts::ArmSend::kDisarmRequested:
      return kEndedByDisarm;
    case SessionPorts::ArmSend::kSendFailed:
      return 2;
    case SessionPorts::ArmSend::kSent:
      sent = true;
      // Taken after the send returned, so the answer time measured from it leaves out the draining
      // and the send.
      sentNs = ports_.clock().nowNs();
      break;
  }
  std::memset(reply, 0, kMaxDatagram);
  return waitReply(msg::ENABLE_DRIVE, timeoutMs, reply, code, nullptr, endsOnDisarm());
}

// Send failures and time-outs use up a try; a refusal, an unaccepted key or a disable ends the
// call. On those paths the returned record is still the default one, because info is filled only
// after the key was accepted.
CardInfo CardSession::setSessionId(uint32_t periodMs, int timeoutMs, int tries, bool quiet) {
  CardInfo info;
  const std::string& address = ports_.config().deviceIp;
  // An address that once refused the current form gets the legacy word from the first try, which
  // saves a refusal and a repeated warning on reconnecting.
  uint32_t hostWord =
      !preSessionAddress_.empty() && preSessionAddress_ == address ? kLegacyHostWord : kHostWord;
  uint8_t reply[kMaxDatagram];
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (ports_.stopping()) return info;
    uint8_t request[kSessionRequestBytes];
    encodeSessionRequest(SessionRequest{sessionId_, periodMs, hostWord}, request);
    int32_t code = 0;
    // this-> is needed because the local array request hides the method of that name.
    const int result =
        this->request(request, sizeof request, msg::SET_SESSION_ID, timeoutMs, reply, &code, nullptr);
    if (result == 2) {
      ports_.logError(linkcode::kSendFailed, "SET_SESSION_ID send failed (socket error " +
                                                 std::to_string(ports_.socketError()) + ")");
      continue;
    }
    if (result == -1) {
      // Taken at most once per call, since hostWord is changed below and the condition then fails.
      // With tries at 3 and this refusal on the first, tries becomes 4 and three legacy attempts
      // remain. A 512 in answer to the legacy form is an ordinary rejection.
      if (code == 512 && hostWord == kHostWord) {
        preSessionAddress_ = address;
        ports_.logWarn(linkcode::kLegacySession,
                       "This controller's firmware predates Brennix sessions - connecting in the legacy host "
                       "mode (it then drops the drives 5-10 s after the link is lost, not 2 s; a firmware "
                       "update fixes that).");
        hostWord = kLegacyHostWord;
        ++tries;  // one more try in the older form
        continue;
      }
      ports_.logError(code, formatControllerError("SET_SESSION_ID rejected by controller", code));
      return info;
    }
    if (result == 0) continue;
    if (result == kEndedByDisarm) return info;

    const SessionReply decoded = decodeSessionReply(reply, kMaxDatagram);
    if (!ports_.acceptsSessionKey(decoded.key)) {
      ports_.reportSessionKeyMismatch(decoded.key);
      return info;
    }
    info = decoded.info;
    // Noted even when the card reports no motors and the record therefore stays invalid.
    if (decoded.firmwareValid) {
      ports_.noteSessionFirmware(decoded.firmware);
    }
    info.valid = info.motorCount > 0;
    if (info.valid) {
      ports_.logInfo("session established: " + std::to_string(info.motorCount) + " motors, " +
                     std::to_string(info.encoderCount) + " encoders");
    }
    return info;
  }
  // Reached when no try brought an answer, failed sends included. quiet silences this line only;
  // send failures and refusals are logged regardless.
  if (!quiet) ports_.logError(linkcode::kNoAnswer, "no response to SET_SESSION_ID (controller offline?)");
  return info;
}

}  // namespace bxtarvik

namespace bxtarvik {
namespace {

std::string socketError(const SessionPorts& p) { return std::to_string(p.socketError()); }

// Negative means "none" and becomes -1, which the unsigned pin fields carry as 0xFFFF. Other
// values keep their low 16 bits.
int16_t wordOrNone(int32_t value) { return value < 0 ? int16_t{-1} : static_cast<int16_t>(value & 0xFFFF); }

}  // namespace

// Generation 1 has one minimum for all boards; the board matters only for the other generations.
uint16_t minimumFirmware(uint16_t boardId, uint8_t generation) {
  if (generation == 1) return 0x100;
  return boardId == kBoardQ310 ? 0x651 : 0x746;
}

// Code 502 gets the backlash advice only when the record itself shows that cause: backlash set
// with no positive speed. Any other 502 falls through to the general text.
std::string axisConfigRejectText(int motor, int32_t code, int32_t backlash, int32_t speed) {
  if (code == 502 && backlash != 0 && speed <= 0) {
    return "Motor " + std::to_string(motor) +
           ": Backlash is set but Compensation speed is 0, so the controller refused this motor's backlash "
           "and it is "
           "not being compensated. Go to Config > Motors > Backlash and set Compensation speed.";
  }
  return formatControllerError("Motor " + std::to_string(motor) + " configuration rejected", code);
}

void appendListNumber(std::string& list, int n) {
  if (!list.empty()) list += ", ";
  list += std::to_string(n);
}

// Closes the run that starts at runStart; a negative runStart means no run is open and nothing is
// added. With list "2", runStart 5 and runEnd 7 the list becomes "2, 5-7"; with runEnd 5 it
// becomes "2, 5". runStart is reset to -1, so a second call adds nothing.
void appendListRange(int& runStart, int runEnd, std::string& list) {
  if (runStart < 0) return;
  if (!list.empty()) list += ", ";
  list += std::to_string(runStart);
  if (runEnd > runStart) {
    list += '-';
    list += std::to_string(runEnd);
  }
  runStart = -1;
}

// Each try sends the same encoded message, and a refusal does not end the tries. An arm goes
// through requestArm and can be cut off; a disarm uses exchange with endOnDisarm false, so the
// very disable that asked for it cannot stop it.
bool CardSession::enableDrive(bool arm, uint16_t motorMask, int timeoutMs, int tries) {
  lastError_ = 0;
  if (!arm) armCutShort_ = false;  // the disarm an arm cut short owes goes out now
  uint8_t request[kEnableDriveRequestBytes];
  encodeEnableDrive(EnableDriveRequest{arm, sessionId_, motorMask}, request);
  uint8_t reply[kMaxDatagram];
  bool armSent = false;
  if (arm) armAnswerNs_ = -1;
  // An arm under way is a drive to switch off; a disarm runs to its answer.
  arming_ = arm;
  for (int attempt = 0; attempt < tries; ++attempt) {
    int32_t code = 0;
    int64_t sentNs = -1;
    const int result =
        arm ? requestArm(request, sizeof request, timeoutMs, reply, &code, armSent, sentNs)
            : exchange(request, sizeof request, msg::ENABLE_DRIVE, timeoutMs, reply, &code, nullptr, false);
    if (result == kEndedByDisarm) {
      // Unanswered, an arm that went out may still take effect on the card.
      arming_ = false;
      // armSent spans all tries: if the first arm went out and the disable is seen before the
      // second, the disarm is still owed. The or keeps a debt left by an earlier call.
      armCutShort_ = armCutShort_ || armSent;
      endedByDisarm_ = true;
      return false;
    }
    if (result == 2) {
      ports_.logError(linkcode::kSendFailed,
                      "ENABLE_DRIVE send failed (socket error " + socketError(ports_) + ")");
      continue;
    }
    if (result == 1) {
      lastError_ = 0;
      arming_ = false;
      if (arm) armCutShort_ = false;
      // Only the first try is timed, since an answer in a later one might belong to an earlier
      // arm.
      if (arm && attempt == 0 && sentNs >= 0) armAnswerNs_ = ports_.clock().nowNs() - sentNs;
      ports_.logInfo(arm ? "drive armed" : "drive disarmed");
      return true;
    }
    if (result == -1) {
      // A time-out on a later try leaves this code in place, so the caller can tell a refused arm
      // from an unanswered one.
      lastError_ = code;
      ports_.logError(code, formatControllerError(
                                arm ? "arm rejected by controller" : "disarm rejected by controller", code));
    }
  }
  arming_ = false;
  if (!arm) ports_.logError(linkcode::kNoArmAnswer, "disarm failed");
  return false;
}

// Shared by both axis messages, so SET_AXIS_PID and SET_AXIS_CFG carry the same gains for a
// record. The gains are listed by position; changing their order changes which value the card
// receives.
AxisPid CardSession::axisPid(const MotorRecord& r) const {
  AxisPid pid;
  pid.motor = static_cast<uint16_t>(r.motor & 0xFFFF);
  // An analog output is sent as enabled whatever the record's pidEnabled says.
  pid.enabled = r.pidEnabled != 0 || r.outputType == MotorOutputKind::kAnalog ? 1 : 0;
  pid.gains = {r.pgain, r.igain, r.dgain, r.deadband, r.maxErrorI, r.bias, r.velFFGain, r.lowPassFilter};
  pid.maxFollowingError = r.mfe;
  return pid;
}

void CardSession::buildAxisPidMessage(const MotorRecord& r, uint8_t (&out)[kAxisMessageBytes]) const {
  encodeAxisPid(axisPid(r), out);
}

// Combines the motor's record with drive parameters and settings from the ports. It only fills out
// and sends nothing.
void CardSession::buildAxisConfigMessage(const MotorRecord& r, uint8_t (&out)[kAxisMessageBytes]) const {
  AxisConfig a;
  a.pid = axisPid(r);
  a.outputKind = ports_.motorOutputKind(r);
  a.motor = r.motor;
  a.inputGain = static_cast<float>(r.inputGain);
  a.feedbackSrc = r.feedbackSrc;
  a.feedbackId = r.feedbackId;
  a.feedbackGain = static_cast<float>(r.feedbackGain);
  a.outputType = static_cast<int32_t>(r.outputType);
  a.outputId = r.outputId;
  // A drive output is sent one higher than the record holds: soemId 0 goes out as 1. Other output
  // kinds send it unchanged.
  a.driveId = r.outputType == MotorOutputKind::kDrive ? r.soemId + 1 : r.soemId;
  const int32_t pins[4] = {r.ampEnable, r.limitLo, r.limitHi, r.homeSensor};
  for (size_t i = 0; i < a.pins.size(); ++i) a.pins[i] = static_cast<uint16_t>(wordOrNone(pins[i]));
  a.backlash = r.backlash;
  a.backlashSpeed = r.backlashSpeed;
  double scale = 1000, velocity = 0, acceleration = 0;
  double s = 0, v = 0, acc = 0;
  // Read into separate variables, so when the port has no parameters the defaults (scale 1000,
  // velocity and acceleration 0) stand, whatever the call left in s, v and acc.
  if (ports_.motorDriveParams(r.motor, s, v, acc)) {
    scale = s;
    velocity = v;
    acceleration = acc;
  }
  a.scale = static_cast<float>(scale);
  a.acceleration = static_cast<float>(acceleration);
  // There is no separate deceleration value; the acceleration serves for both.
  a.deceleration = static_cast<float>(acceleration);
  a.velocity = static_cast<float>(velocity);
  // The two ends of the signed 32-bit range, so no narrower soft limit is set through this
  // message.
  a.softLimitHigh = 0x7FFFFFFF;
  a.softLimitLow = 0x80000000u;
  a.maxFollowingError = r.mfe;
  a.motionThreshold = r.motionThreshold;
  a.absoluteEncoderOffset = r.absoluteEncoderOffset;
  a.absoluteEncoder = r.absoluteEncoder ? 1 : 0;
  // Without metric units the two alignment values are multiplied by 25.4, then rounded by adding
  // 0.5 and truncating: 0.1 becomes 2.54, then 3.04, and is sent as 3.
  const double k = ports_.config().metricUnits ? 1.0 : 25.4;
  a.alignmentThreshold = saturatedInt(std::trunc(r.alignmentThreshold * k + 0.5));
  a.alignmentVelocity = saturatedInt(std::trunc(r.alignmentVelocity * k + 0.5));
  // The configured signature fills the upper 24 bits and the motor number goes below it: 0x123456
  // with motor 3 gives 0x12345603.
  a.signature =
      ((ports_.config().protocol.axisConfigSignature & 0xFFFFFFu) << 8) | static_cast<uint32_t>(r.motor);
  encodeAxisConfig(a, out);
}

// True only when the card answered without refusing. There is no retry here; a time-out arrives as
// 0 and takes the default branch.
bool CardSession::sendAxisPid(const MotorRecord& r, int timeoutMs) {
  uint8_t message[kAxisMessageBytes];
  buildAxisPidMessage(r, message);
  uint8_t reply[kMaxDatagram];
  int32_t code = 0;
  const int result = request(message, sizeof message, msg::SET_AXIS_PID, timeoutMs, reply, &code, nullptr);
  const std::string axis = "axis " + std::to_string(r.motor);
  switch (result) {
    case 1:
      return true;
    case kEndedByDisarm:
      return false;
    case 2:
      ports_.logError(linkcode::kSendFailed,
                      "SET_AXIS_PID send failed (socket error " + socketError(ports_) + ")");
      break;
    case -1:
      ports_.logError(code, formatControllerError(axis + " PID rejected", code));
      break;
    default:
      ports_.logError(linkcode::kNoAnswer, "no response to SET_AXIS_PID for " + axis);
      break;
  }
  return false;
}

bool CardSession::sendAxisConfig(const MotorRecord& r, int timeoutMs) {
  uint8_t message[kAxisMessageBytes];
  buildAxisConfigMessage(r, message);
  uint8_t reply[kMaxDatagram];
  int32_t code = 0;
  const int result = request(message, sizeof message, msg::SET_AXIS_CFG, timeoutMs, reply, &code, nullptr);
  const std::string axis = "axis " + std::to_string(r.motor);
  switch (result) {
    case 1:
      ports_.logInfo(axis + " config downloaded");
      return true;
    case kEndedByDisarm:
      return false;
    case 2:
      ports_.logError(linkcode::kSendFailed,
                      "SET_AXIS_CFG send failed (socket error " + socketError(ports_) + ")");
      break;
    case -1: {
      // The same test as in axisConfigRejectText, so the driver's own code and the backlash advice
      // are logged together. Change both or neither.
      const bool backlashRefused = code == 502 && r.backlash != 0 && r.backlashSpeed <= 0;
      ports_.logError(backlashRefused ? linkcode::kBacklashRefused : code,
                      axisConfigRejectText(r.motor, code, r.backlash, r.backlashSpeed));
      break;
    }
    default:
      ports_.logError(linkcode::kNoAnswer, "no response to SET_AXIS_CFG for " + axis);
      break;
  }
  return false;
}

// body must hold kSpindleConfigBytes bytes, already encoded; it is sent as it stands.
bool CardSession::sendSpindleConfig(const uint8_t* body, int timeoutMs) {
  uint8_t reply[kMaxDatagram];
  int32_t code = 0;
  const int result =
      request(body, kSpindleConfigBytes, msg::SET_SPINDLE_CFG, timeoutMs, reply, &code, nullptr);
  switch (result) {
    case 1:
      return true;
    case kEndedByDisarm:
      return false;
    case 2:
      ports_.logError(linkcode::kSendFailed,
                      "SET_SPINDLE_CFG send failed (socket error " + socketError(ports_) + ")");
      break;
    case -1:
      ports_.logError(code, formatControllerError("spindle configuration rejected", code));
      break;
    default:
      ports_.logError(linkcode::kNoAnswer, "no response to SET_SPINDLE_CFG");
      break;
  }
  return false;
}

// Sends the global flags and one polarity and debounce pair per encoder. The number of pairs
// follows the card's reported count, not the profile's list: profile entries beyond that count are
// left out.
bool CardSession::sendMiscConfig(int timeoutMs) {
  const DriverConfig& c = ports_.config();
  const int n = ports_.encoderCount();
  // Checked before n is used as the bound of the loop that fills the polarity and debounce tables.
  if (n < 1 || n > 64) {
    ports_.logWarn(linkcode::kEncoderSettingsNotSent,
                   "encoder settings not sent: the controller reported " + std::to_string(n) + " encoders");
    return false;
  }
  MiscConfig misc;
  misc.dacScale = static_cast<float>(c.dacScale);
  // The bits add up: auto sync disabled and at least one drive axis give 0xC. Several drive axes
  // set the same bit 8.
  uint32_t flags = c.disableAutoSync ? 4u : 0u;
  for (const MotorRecord& r : c.axes) {
    if (r.outputType == MotorOutputKind::kDrive) flags |= 8u;
  }
  misc.flags = flags;
  misc.sensorDebounceMs = static_cast<uint16_t>(c.sensorDebounceMs);
  misc.dacWatchdogMs = static_cast<uint16_t>(c.dacWatchdogMs);
  misc.encoderCount = static_cast<uint16_t>(n);
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<size_t>(i);
    const bool listed = k < c.encoders.size();
    // An encoder the profile does not list gets polarity +1 and debounce 5.
    misc.polarity[k] = static_cast<int16_t>(listed ? (c.encoders[k].polarity < 0 ? -1 : 1) : 1);
    misc.debounce[k] = static_cast<uint16_t>(listed ? c.encoders[k].debounce : 5);
  }
  uint8_t message[kMiscConfigMaxBytes];
  const size_t size = encodeMiscConfig(misc, message);
  uint8_t reply[kMaxDatagram];
  int32_t code = 0;
  const int result = request(message, size, msg::MISC_CONFIG, timeoutMs, reply, &code, nullptr);
  switch (result) {
    case 1: {
      char bits[16];
      std::snprintf(bits, sizeof bits, "0x%X", flags);
      ports_.logInfo("encoder settings sent (" + std::to_string(n) + " encoders, bits " + bits + ")");
      return true;
    }
    case kEndedByDisarm:
      return false;
    case 2:
      ports_.logError(linkcode::kSendFailed,
                      "MISC_CONFIG send failed (socket error " + socketError(ports_) + ")");
      break;
    case -1: {
      // This refusal packs two values: the code in the low 16 bits and, for code 101, the card's
      // encoder count in the high 16. 0x00100065 reads as code 101 with 16 encoders.
      const auto low = static_cast<int32_t>(static_cast<uint32_t>(code) & 0xFFFF);
      std::string text = formatControllerError("encoder settings rejected", low);
      if (low == 101) {
        text += " - the card has " + std::to_string(static_cast<uint32_t>(code) >> 16) +
                " encoders, the session reported " + std::to_string(n);
      }
      ports_.logError(low, text);
      break;
    }
    default:
      ports_.logError(linkcode::kNoAnswer, "no response to MISC_CONFIG");
      break;
  }
  return false;
}

// Returns false without sending or logging unless the card is generation 1 with firmware 0x1101 or
// later, so false alone does not mean that the card refused.
bool CardSession::sendLaserConfig(int timeoutMs) {
  if (ports_.protocolGeneration() != 1 || ports_.firmwareNumber() < 0x1101) return false;
  std::string pin;
  uint16_t enable = ports_.outputPinForSignal("Laser Enable", &pin);
  // Outputs numbered 64 and up are treated like a missing one, and the description then says "no
  // enable output".
  if (enable >= 64) enable = 0xFFFF;
  std::string description = enable != 0xFFFF ? "enable " + pin : "no enable output";
  LaserConfig laser;
  laser.enable = enable;
  const char* inputs[3] = {"Laser Ready", "Laser Flow OK", "Laser Door Closed"};
  for (size_t i = 0; i < 3; ++i) {
    std::string inputPin;
    const uint16_t input = ports_.inputPinForSignal(inputs[i], &inputPin);
    // An unbound input is still sent, as 0xFFFF; it is only left out of the log text.
    laser.inputs[i] = input;
    if (input != 0xFFFF) description += ", " + std::string(inputs[i]) + " " + inputPin;
  }
  uint8_t message[kLaserConfigBytes];
  encodeLaserConfig(laser, message);
  uint8_t reply[kMaxDatagram];
  int32_t code = 0;
  const int result = request(message, sizeof message, msg::SET_LASER_CFG, timeoutMs, reply, &code, nullptr);
  switch (result) {
    case 1:
      // A setup with neither a laser nor an enable output still gets the message, but the log
      // stays free of it.
      if (ports_.config().laserKind != LaserKind::None || enable != 0xFFFF)
        ports_.logInfo("laser settings sent: " + description);
      return true;
    case kEndedByDisarm:
      return false;
    case 2:
      ports_.logError(linkcode::kSendFailed,
                      "laser settings: send failed (socket error " + socketError(ports_) + ")");
      break;
    case -1:
      ports_.logError(code, formatControllerError("laser settings refused", code));
      break;
    default:
      ports_.logError(linkcode::kNoAnswer, "no response to the laser settings");
      break;
  }
  return false;
}

// True means only that the socket took the datagram. It bypasses exchange, so it neither drains
// the socket nor looks for a waiting disable.
bool CardSession::sendAxisPos(int motor, float position) {
  uint8_t message[kAxisPosRequestBytes];
  encodeAxisPos(AxisPosRequest{motor, position}, message);
  if (!ports_.card().sendToCard(message, sizeof message)) {
    ports_.logError(linkcode::kSendFailed,
                    "SET_AXISPOS send failed (socket error " + socketError(ports_) + ")");
    return false;
  }
  return true;
}

}  // namespace bxtarvik
