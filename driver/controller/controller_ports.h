/*
 * Splits the controller into four narrow views, one each for the THC, session, scope and firmware
 * parts, so that a part is written against its own interface. A call enters through that interface
 * and is forwarded to the controller or one of its members. The adapters hold only a reference to
 * the controller, so they share its state: a firmware number stored through the session view is
 * seen by other readers of that field.
 */
#pragma once
// The controller as the process and service parts see it: each adapter
// implements one part's ports over the controller that owns the part.

#include <cstdint>
#include <string>

#include "link/session_ports.h"
#include "process/thc_ports.h"
#include "service/firmware_ports.h"
#include "service/scope_ports.h"

namespace bxtarvik {

// A forward declaration is enough because the adapters only hold references. Method bodies that
// use the controller need its full type and so belong in the source file.
class BxTarvikController;

// The one view of the four with a writable configuration, through mutableConfig(); the others give
// const access to it or to a part of it.
class ControllerThcPorts final : public ThcPorts {
 public:
  explicit ControllerThcPorts(BxTarvikController& controller) : controller_(controller) {}
  const DriverConfig& config() const override;
  DriverConfig& mutableConfig() override;
  BxTP* planner() const override;
  BxIO* io() const override;
  CardLink& card() override;
  void logInfo(const std::string& text) override;
  void logError(int code, const std::string& text) override;
  void recordScopeEvent(uint16_t code, double value, const char* text) override;
  bool armed() const override;
  bool safetyFault() const override;
  bool streamRunning() const override;
  void abortCardSequences() override;

 private:
  BxTarvikController& controller_;
};

// This view does more than read: noteSessionFirmware() writes to the controller, and sendArm() is
// kept apart from card() so that a disarm request can hold an arm message back.
class ControllerSessionPorts final : public SessionPorts {
 public:
  explicit ControllerSessionPorts(BxTarvikController& controller) : controller_(controller) {}
  CardLink& card() override;
  void drainCard() override;
  int socketError() const override;
  bx::platform::Clock& clock() const override;
  const DriverConfig& config() const override;
  bool stopping() const override;
  bool disarmRequested() const override;
  bool driveToSwitchOff() const override;
  ArmSend sendArm(const uint8_t* data, size_t size) override;
  void logError(int code, const std::string& text) override;
  void logWarn(int code, const std::string& text) override;
  void logInfo(const std::string& text) override;
  bool acceptsSessionKey(uint32_t key) const override;
  void reportSessionKeyMismatch(uint32_t cardKey) override;
  void noteSessionFirmware(uint16_t firmware) override;
  uint16_t firmwareNumber() const override;
  uint8_t protocolGeneration() const override;
  int encoderCount() const override;
  int motorOutputKind(const MotorRecord& record) const override;
  bool motorDriveParams(int motor, double& scale, double& velocity, double& acceleration) const override;
  uint16_t outputPinForSignal(const std::string& signal, std::string* pin) const override;
  uint16_t inputPinForSignal(const std::string& signal, std::string* pin) const override;

 private:
  BxTarvikController& controller_;
};

// Mostly reads, except for sendTo(), which uses the controller's card socket. The caller names the
// destination, which need not be cardPeer().
class ControllerScopePorts final : public ScopePorts {
 public:
  explicit ControllerScopePorts(BxTarvikController& controller) : controller_(controller) {}
  BxTP* planner() const override;
  bx::platform::Clock& clock() const override;
  bx::platform::UdpPeer cardPeer() const override;
  uint16_t devicePort() const override;
  bool online() const override;
  uint32_t motorCount() const override;
  uint16_t firmwareNumber() const override;
  const std::vector<MotorRecord>& axes() const override;
  bool sendTo(const uint8_t* data, size_t size, const bx::platform::UdpPeer& to) override;
  void cardPoints(std::vector<std::pair<void*, int>>& inputs,
                  std::vector<std::pair<void*, int>>& outputs) const override;
  const std::array<void*, 16>& analogInputHandles() const override;

 private:
  BxTarvikController& controller_;
};

// Besides reading state, this view can act on the connection: goOffline() ends it only if the
// controller is online, and connectAgain() is a separate call.
class ControllerFirmwarePorts final : public FirmwarePorts {
 public:
  explicit ControllerFirmwarePorts(BxTarvikController& controller) : controller_(controller) {}
  bx::platform::Clock& clock() const override;
  const DriverConfig& config() const override;
  void log(int level, int code, const std::string& text, bool quiet) override;
  void publishOffer(const FirmwareOfferNote& note) override;
  bool armed() const override;
  bool online() const override;
  uint16_t sessionBoard() const override;
  bool stopping() const override;
  void goOffline() override;
  void connectAgain() override;

 private:
  // Not owned, so the controller must outlive the adapter. As a reference it is bound once in the
  // constructor, which also means that an adapter cannot be assigned to another.
  BxTarvikController& controller_;
};

}  // namespace bxtarvik
