#include "link/card_session.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "bxcore/planner_api.h"
#include "link/card_protocol.h"
#include "link/controller.h"
#include "link/text_util.h"
#include "platform/clock.h"

namespace bxtarvik {
namespace {

uint32_t drawSessionId() {
  std::random_device device;
  return device() | 1u;  // odd, never 0
}

}  // namespace

SessionReply decodeSessionReply(const uint8_t* buffer, size_t length) {
  uint8_t d[112] = {};
  std::memcpy(d, buffer, length < sizeof d ? length : sizeof d);
  SessionReply r;
  r.key = getU32(d + 8);
  r.info.motorCount = getI32(d + 12);
  r.info.encoderCount = getI32(d + 16);
  r.info.adcCount = getI32(d + 20);
  r.info.dacCount = getI32(d + 24);
  r.info.stepgenCount = getI32(d + 28);
  r.info.countA = getI32(d + 32);
  r.info.countB = getI32(d + 36);
  const float tick = getF32(d + 108);
  if (std::isfinite(tick) && tick >= 0.001f) r.info.tickUs = tick;
  const uint32_t firmware = getU32(d + 48);
  if (getU32(d + 52) == 1 && firmware >= 0x1000 && firmware <= 0xFFFF) {
    r.firmwareValid = true;
    r.firmware = static_cast<uint16_t>(firmware);
  }
  return r;
}

CardSession::CardSession(BxTarvikController& controller)
    : controller_(controller), sessionId_(drawSessionId()) {}

int CardSession::waitReply(uint32_t requestId, int timeoutMs, uint8_t* buffer, int32_t* code,
                           int32_t* length) {
  const int64_t deadline = bx::platform::monotonic_ns() + static_cast<int64_t>(timeoutMs) * 1'000'000;
  for (;;) {
    const int64_t remaining = (deadline - bx::platform::monotonic_ns()) / 1'000'000;
    if (remaining <= 0) return 0;
    const int n = controller_.receiveFromCard(buffer, kMaxDatagram, static_cast<int>(remaining));
    if (n == 0) return 0;
    if (n < 0) {
      // A closed or failing socket: no answer can come before the deadline.
      bx::platform::sleep_until_ns(deadline);
      return 0;
    }
    FrameHeader header;
    if (!FrameHeader::read(buffer, static_cast<size_t>(n), header) || header.base() != baseId(requestId))
      continue;
    if (length) *length = n;
    if (header.refused()) {
      if (code) *code = static_cast<int32_t>(n >= 12 ? getU32(buffer + 8) : 0);
      return -1;
    }
    return 1;
  }
}

int CardSession::request(const uint8_t* data, size_t length, uint32_t id, int timeoutMs, uint8_t* reply,
                         int32_t* code, int32_t* replyLength) {
  UdpSocket& socket = controller_.socket;
  socket.drain();
  if (!socket.sendTo(data, length, controller_.cardPeer())) return 2;
  std::memset(reply, 0, kMaxDatagram);
  return waitReply(id, timeoutMs, reply, code, replyLength);
}

CardInfo CardSession::setSessionId(uint32_t periodMs, int timeoutMs, int tries, bool quiet) {
  CardInfo info;
  const std::string& address = controller_.config().deviceIp;
  uint32_t hostWord =
      !preSessionAddress_.empty() && preSessionAddress_ == address ? kLegacyHostWord : kHostWord;
  uint8_t reply[kMaxDatagram];
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (controller_.stopping) return info;
    uint8_t request[32] = {};
    putHeader(request, msg::SET_SESSION_ID);
    putU32(request + 8, sessionId_);
    putU32(request + 12, periodMs);
    putU32(request + 16, hostWord);
    int32_t code = 0;
    const int result =
        this->request(request, sizeof request, msg::SET_SESSION_ID, timeoutMs, reply, &code, nullptr);
    if (result == 2) {
      controller_.logError(21001, "SET_SESSION_ID send failed (socket error " +
                                      std::to_string(controller_.socket.lastError()) + ")");
      continue;
    }
    if (result == -1) {
      if (code == 512 && hostWord == kHostWord) {
        preSessionAddress_ = address;
        controller_.logWarn(
            21014,
            "This controller's firmware predates Brennix sessions - connecting in the legacy host "
            "mode (it then drops the drives 5-10 s after the link is lost, not 2 s; a firmware "
            "update fixes that).");
        hostWord = kLegacyHostWord;
        ++tries;  // one more try in the older form
        continue;
      }
      controller_.logError(code, formatControllerError("SET_SESSION_ID rejected by controller", code));
      return info;
    }
    if (result == 0) continue;

    const SessionReply decoded = decodeSessionReply(reply, kMaxDatagram);
    if (!controller_.isAcceptedSessionKey(decoded.key)) {
      controller_.reportSessionKeyMismatch(decoded.key);
      return info;
    }
    info = decoded.info;
    if (decoded.firmwareValid) {
      controller_.firmwareNumber = decoded.firmware;
      controller_.protocolGeneration = 1;
    }
    info.valid = info.motorCount > 0;
    if (info.valid) {
      controller_.logInfo("session established: " + std::to_string(info.motorCount) + " motors, " +
                          std::to_string(info.encoderCount) + " encoders");
    }
    return info;
  }
  if (!quiet) controller_.logError(21002, "no response to SET_SESSION_ID (controller offline?)");
  return info;
}

}  // namespace bxtarvik

namespace bxtarvik {
namespace {

std::string socketError(const BxTarvikController& c) { return std::to_string(c.socket.lastError()); }

int16_t wordOrNone(int32_t value) { return value < 0 ? int16_t{-1} : static_cast<int16_t>(value & 0xFFFF); }

}  // namespace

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

bool CardSession::enableDrive(bool arm, uint16_t motorMask, int timeoutMs, int tries) {
  lastError_ = 0;
  uint8_t request[20] = {};
  putHeader(request, msg::ENABLE_DRIVE);
  putU16(request + 8, arm ? 1 : 0);
  putU16(request + 10, 1);
  putU32(request + 12, sessionId_);
  putU16(request + 16, arm ? motorMask : 0);
  uint8_t reply[kMaxDatagram];
  for (int attempt = 0; attempt < tries; ++attempt) {
    int32_t code = 0;
    const int result =
        this->request(request, sizeof request, msg::ENABLE_DRIVE, timeoutMs, reply, &code, nullptr);
    if (result == 2) {
      controller_.logError(21001, "ENABLE_DRIVE send failed (socket error " + socketError(controller_) + ")");
      continue;
    }
    if (result == 1) {
      lastError_ = 0;
      controller_.logInfo(arm ? "drive armed" : "drive disarmed");
      return true;
    }
    if (result == -1) {
      lastError_ = code;
      controller_.logError(
          code,
          formatControllerError(arm ? "arm rejected by controller" : "disarm rejected by controller", code));
    }
  }
  if (!arm) controller_.logError(22005, "disarm failed");
  return false;
}

void CardSession::buildAxisPidMessage(const MotorRecord& r, uint8_t (&out)[208]) const {
  std::memset(out, 0, sizeof out);
  putHeader(out, msg::SET_AXIS_PID);
  putU16(out + 8, static_cast<uint16_t>(r.motor & 0xFFFF));
  putU32(out + 12, r.pidEnabled != 0 || r.outputType == 2 ? 1 : 0);
  const int32_t gains[8] = {r.pgain,     r.igain, r.dgain,     r.deadband,
                            r.maxErrorI, r.bias,  r.velFFGain, r.lowPassFilter};
  for (int i = 0; i < 8; ++i) putI32(out + 16 + 4 * i, gains[i]);
  putI32(out + 84, r.mfe);
}

void CardSession::buildAxisConfigMessage(const MotorRecord& r, uint8_t (&out)[208]) const {
  buildAxisPidMessage(r, out);
  putU32(out + 4, msg::SET_AXIS_CFG);
  putI32(out + 88, controller_.motorOutputKind(r));
  putI32(out + 92, r.motor);
  putF32(out + 96, static_cast<float>(r.inputGain));
  putI32(out + 100, r.feedbackSrc);
  putI32(out + 104, r.feedbackId);
  putF32(out + 108, static_cast<float>(r.feedbackGain));
  putI32(out + 112, r.outputType);
  putI32(out + 116, r.outputId);
  putI32(out + 120, r.outputType == 3 ? r.soemId + 1 : r.soemId);
  const int32_t words[4] = {r.ampEnable, r.limitLo, r.limitHi, r.homeSensor};
  for (int i = 0; i < 4; ++i) putU16(out + 124 + 2 * i, static_cast<uint16_t>(wordOrNone(words[i])));
  putI32(out + 132, r.backlash);
  putI32(out + 136, r.backlashSpeed);
  double scale = 1000, velocity = 0, acceleration = 0;
  if (controller_.planner() != nullptr) {
    double s = 0, v = 0, a = 0;
    if (bxAPI_tp_motor_drive_params(controller_.planner(), r.motor, &s, &v, &a)) {
      scale = s;
      velocity = v;
      acceleration = a;
    }
  }
  putF32(out + 140, static_cast<float>(scale));
  putF32(out + 144, static_cast<float>(acceleration));
  putF32(out + 148, static_cast<float>(acceleration));
  putF32(out + 152, static_cast<float>(velocity));
  putI32(out + 156, 0x7FFFFFFF);
  putU32(out + 160, 0x80000000u);
  putI32(out + 168, r.mfe);
  putI32(out + 172, r.motionThreshold);
  putI32(out + 176, r.absoluteEncoderOffset);
  putU32(out + 180, r.absoluteEncoder ? 1 : 0);
  const double k = controller_.config().metricUnits ? 1.0 : 25.4;
  putI32(out + 184, saturatedInt(std::trunc(r.alignmentThreshold * k + 0.5)));
  putI32(out + 188, saturatedInt(std::trunc(r.alignmentVelocity * k + 0.5)));
  putU32(out + 204, ((controller_.config().protocol.axisConfigSignature & 0xFFFFFFu) << 8) |
                        static_cast<uint32_t>(r.motor));
}

bool CardSession::sendAxisPid(const MotorRecord& r, int timeoutMs) {
  uint8_t message[208];
  buildAxisPidMessage(r, message);
  uint8_t reply[kMaxDatagram];
  int32_t code = 0;
  const int result = request(message, sizeof message, msg::SET_AXIS_PID, timeoutMs, reply, &code, nullptr);
  const std::string axis = "axis " + std::to_string(r.motor);
  switch (result) {
    case 1:
      return true;
    case 2:
      controller_.logError(21001, "SET_AXIS_PID send failed (socket error " + socketError(controller_) + ")");
      break;
    case -1:
      controller_.logError(code, formatControllerError(axis + " PID rejected", code));
      break;
    default:
      controller_.logError(21002, "no response to SET_AXIS_PID for " + axis);
      break;
  }
  return false;
}

bool CardSession::sendAxisConfig(const MotorRecord& r, int timeoutMs) {
  uint8_t message[208];
  buildAxisConfigMessage(r, message);
  uint8_t reply[kMaxDatagram];
  int32_t code = 0;
  const int result = request(message, sizeof message, msg::SET_AXIS_CFG, timeoutMs, reply, &code, nullptr);
  const std::string axis = "axis " + std::to_string(r.motor);
  switch (result) {
    case 1:
      controller_.logInfo(axis + " config downloaded");
      return true;
    case 2:
      controller_.logError(21001, "SET_AXIS_CFG send failed (socket error " + socketError(controller_) + ")");
      break;
    case -1: {
      const bool backlashRefused = code == 502 && r.backlash != 0 && r.backlashSpeed <= 0;
      controller_.logError(backlashRefused ? 23023 : code,
                           axisConfigRejectText(r.motor, code, r.backlash, r.backlashSpeed));
      break;
    }
    default:
      controller_.logError(21002, "no response to SET_AXIS_CFG for " + axis);
      break;
  }
  return false;
}

bool CardSession::sendSpindleConfig(const uint8_t* body, int timeoutMs) {
  uint8_t reply[kMaxDatagram];
  int32_t code = 0;
  const int result = request(body, 348, msg::SET_SPINDLE_CFG, timeoutMs, reply, &code, nullptr);
  switch (result) {
    case 1:
      return true;
    case 2:
      controller_.logError(21001,
                           "SET_SPINDLE_CFG send failed (socket error " + socketError(controller_) + ")");
      break;
    case -1:
      controller_.logError(code, formatControllerError("spindle configuration rejected", code));
      break;
    default:
      controller_.logError(21002, "no response to SET_SPINDLE_CFG");
      break;
  }
  return false;
}

bool CardSession::sendMiscConfig(int timeoutMs) {
  const DriverConfig& c = controller_.config();
  const int n = controller_.cardInfo.encoderCount;
  if (n < 1 || n > 64) {
    controller_.logWarn(
        23021, "encoder settings not sent: the controller reported " + std::to_string(n) + " encoders");
    return false;
  }
  uint8_t message[28 + 4 * 64] = {};
  const size_t size = 28 + 4 * static_cast<size_t>(n);
  putHeader(message, msg::MISC_CONFIG);
  putF32(message + 8, static_cast<float>(c.dacScale));
  uint32_t flags = c.disableAutoSync ? 4u : 0u;
  for (const MotorRecord& r : c.axes) {
    if (r.outputType == 3) flags |= 8u;
  }
  putU32(message + 12, flags);
  putU16(message + 16, static_cast<uint16_t>(c.sensorDebounceMs));
  putU16(message + 18, static_cast<uint16_t>(c.dacWatchdogMs));
  putU16(message + 22, static_cast<uint16_t>(n));
  for (int i = 0; i < n; ++i) {
    const bool listed = static_cast<size_t>(i) < c.encoders.size();
    // An encoder the profile does not list gets polarity +1 and debounce 5.
    const int polarity = listed ? (c.encoders[static_cast<size_t>(i)].polarity < 0 ? -1 : 1) : 1;
    const int debounce = listed ? c.encoders[static_cast<size_t>(i)].debounce : 5;
    putU16(message + 24 + 2 * i, static_cast<uint16_t>(static_cast<int16_t>(polarity)));
    putU16(message + 24 + 2 * n + 2 * i, static_cast<uint16_t>(debounce));
  }
  uint8_t reply[kMaxDatagram];
  int32_t code = 0;
  const int result = request(message, size, msg::MISC_CONFIG, timeoutMs, reply, &code, nullptr);
  switch (result) {
    case 1: {
      char bits[16];
      std::snprintf(bits, sizeof bits, "0x%X", flags);
      controller_.logInfo("encoder settings sent (" + std::to_string(n) + " encoders, bits " + bits + ")");
      return true;
    }
    case 2:
      controller_.logError(21001, "MISC_CONFIG send failed (socket error " + socketError(controller_) + ")");
      break;
    case -1: {
      const auto low = static_cast<int32_t>(static_cast<uint32_t>(code) & 0xFFFF);
      std::string text = formatControllerError("encoder settings rejected", low);
      if (low == 101) {
        text += " - the card has " + std::to_string(static_cast<uint32_t>(code) >> 16) +
                " encoders, the session reported " + std::to_string(n);
      }
      controller_.logError(low, text);
      break;
    }
    default:
      controller_.logError(21002, "no response to MISC_CONFIG");
      break;
  }
  return false;
}

bool CardSession::sendLaserConfig(int timeoutMs) {
  if (controller_.protocolGeneration != 1 || controller_.firmwareNumber < 0x1101) return false;
  std::string pin;
  uint16_t enable = controller_.outputPinForSignal("Laser Enable", &pin);
  if (enable >= 64) enable = 0xFFFF;
  std::string description = enable != 0xFFFF ? "enable " + pin : "no enable output";
  uint8_t message[16] = {};
  putHeader(message, msg::SET_LASER_CFG);
  putU16(message + 8, enable);
  const char* inputs[3] = {"Laser Ready", "Laser Flow OK", "Laser Door Closed"};
  for (int i = 0; i < 3; ++i) {
    std::string inputPin;
    const uint16_t input = controller_.inputPinForSignal(inputs[i], &inputPin);
    putU16(message + 10 + 2 * i, input);
    if (input != 0xFFFF) description += ", " + std::string(inputs[i]) + " " + inputPin;
  }
  uint8_t reply[kMaxDatagram];
  int32_t code = 0;
  const int result = request(message, sizeof message, msg::SET_LASER_CFG, timeoutMs, reply, &code, nullptr);
  switch (result) {
    case 1:
      if (!controller_.config().laserKind.empty() || enable != 0xFFFF)
        controller_.logInfo("laser settings sent: " + description);
      return true;
    case 2:
      controller_.logError(21001,
                           "laser settings: send failed (socket error " + socketError(controller_) + ")");
      break;
    case -1:
      controller_.logError(code, formatControllerError("laser settings refused", code));
      break;
    default:
      controller_.logError(21002, "no response to the laser settings");
      break;
  }
  return false;
}

bool CardSession::sendAxisPos(int motor, float position) {
  uint8_t message[32] = {};
  putHeader(message, msg::SET_AXISPOS);
  putI32(message + 8, motor);
  putF32(message + 12, position);
  if (!controller_.socket.sendTo(message, sizeof message, controller_.cardPeer())) {
    controller_.logError(21001, "SET_AXISPOS send failed (socket error " + socketError(controller_) + ")");
    return false;
  }
  return true;
}

}  // namespace bxtarvik
