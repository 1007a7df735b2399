#pragma once
// What the card session reaches of its owner: the card link, the log, the
// clock, the settings and the little card state the requests read or set.

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/card_link.h"
#include "link/driver_config.h"
#include "link/motor_record.h"
#include "platform/clock.h"

namespace bxtarvik {

class SessionPorts {
 public:
  virtual ~SessionPorts() = default;

  virtual CardLink& card() = 0;
  // Drops what the socket holds, before a request is sent.
  virtual void drainCard() = 0;
  // The socket's last error number, for the send-failure texts.
  virtual int socketError() const = 0;
  virtual bx::platform::Clock& clock() const = 0;
  virtual const DriverConfig& config() const = 0;
  // The owner stops: no more session tries.
  virtual bool stopping() const = 0;
  // A disable (the host's, or its E-Stop) waits to be taken: while there is a
  // drive to switch off, a request in progress ends its attempts. An owner
  // without a host never has one.
  virtual bool disarmRequested() const { return false; }
  // The owner has a drive on the card to switch off (armed, or one motor
  // enabled for tuning).
  virtual bool driveToSwitchOff() const { return false; }
  // One arm to the card, unless a disable has come in: once the host's
  // disable has returned, no arm goes out.
  enum class ArmSend : uint8_t { kSent, kSendFailed, kDisarmRequested };
  virtual ArmSend sendArm(const uint8_t* data, size_t size) {
    return card().sendToCard(data, size) ? ArmSend::kSent : ArmSend::kSendFailed;
  }

  virtual void logError(int code, const std::string& text) = 0;
  virtual void logWarn(int code, const std::string& text) = 0;
  virtual void logInfo(const std::string& text) = 0;

  virtual bool acceptsSessionKey(uint32_t key) const = 0;
  virtual void reportSessionKeyMismatch(uint32_t cardKey) = 0;
  // A session reply that carried the firmware number (protocol generation 1).
  virtual void noteSessionFirmware(uint16_t firmware) = 0;
  virtual uint16_t firmwareNumber() const = 0;
  virtual uint8_t protocolGeneration() const = 0;
  // Encoders the card reported when the session opened.
  virtual int encoderCount() const = 0;

  // The command source a record is sent with.
  virtual int motorOutputKind(const MotorRecord& record) const = 0;
  // The planner's scale, velocity and acceleration of a motor; false when it
  // has none.
  virtual bool motorDriveParams(int motor, double& scale, double& velocity, double& acceleration) const = 0;
  // Card pin of a signal and its name; 0xFFFF (or >= 64 for outputs) when none.
  virtual uint16_t outputPinForSignal(const std::string& signal, std::string* pin) const = 0;
  virtual uint16_t inputPinForSignal(const std::string& signal, std::string* pin) const = 0;
};

}  // namespace bxtarvik
