// The process and service parts' ports over the controller.

#include "controller/controller_ports.h"

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "controller/controller.h"

namespace bxtarvik {

const DriverConfig& ControllerThcPorts::config() const { return controller_.config(); }
// Returns a reference, so a write lands in the controller's configuration at once and not in a
// private copy.
DriverConfig& ControllerThcPorts::mutableConfig() { return controller_.mutableConfig(); }
BxTP* ControllerThcPorts::planner() const { return controller_.planner(); }
BxIO* ControllerThcPorts::io() const { return controller_.io(); }
// The controller is itself the card link, so the reference stays good for as long as the
// controller lives.
CardLink& ControllerThcPorts::card() { return controller_; }
void ControllerThcPorts::logInfo(const std::string& text) { controller_.logInfo(text); }
void ControllerThcPorts::logError(int code, const std::string& text) { controller_.logError(code, text); }
void ControllerThcPorts::recordScopeEvent(uint16_t code, double value, const char* text) {
  controller_.recordScopeEvent(code, value, text);
}
bool ControllerThcPorts::armed() const { return controller_.isArmed(); }
bool ControllerThcPorts::safetyFault() const { return controller_.hasSafetyFault(); }
// The existence of a worker is the whole test; it does not say whether the card's queue holds
// anything.
bool ControllerThcPorts::streamRunning() const { return controller_.worker() != nullptr; }
// The abort is issued by the controller's rigidTap member, not over card(), and the caller gets no
// result back.
void ControllerThcPorts::abortCardSequences() { controller_.rigidTap.sendAbort(); }

CardLink& ControllerSessionPorts::card() { return controller_; }
void ControllerSessionPorts::drainCard() { controller_.cardSocket().drain(); }
int ControllerSessionPorts::socketError() const { return controller_.cardSocket().lastError(); }
bx::platform::Clock& ControllerSessionPorts::clock() const { return controller_.clock(); }
const DriverConfig& ControllerSessionPorts::config() const { return controller_.config(); }
bool ControllerSessionPorts::stopping() const { return controller_.isStopping(); }
bool ControllerSessionPorts::disarmRequested() const { return controller_.disarmRequested(); }
// An armed controller is not the only case: a motor held by the tuner counts too. Motor numbers
// start at zero and a negative one means none, hence >= 0. Unarmed with tuned motor 0 gives true,
// unarmed with -1 gives false.
bool ControllerSessionPorts::driveToSwitchOff() const {
  return controller_.isArmed() || controller_.tuner.tunedMotor() >= 0;
}
// One controller call covers both the disarm check and the send. Asking disarmRequested() first
// and sending afterwards would leave a gap in which a disarm could arrive. The ArmSend result is
// handed back unchanged.
SessionPorts::ArmSend ControllerSessionPorts::sendArm(const uint8_t* data, size_t size) {
  return controller_.sendArmUnlessDisarmed(data, size);
}
void ControllerSessionPorts::logError(int code, const std::string& text) { controller_.logError(code, text); }
void ControllerSessionPorts::logWarn(int code, const std::string& text) { controller_.logWarn(code, text); }
void ControllerSessionPorts::logInfo(const std::string& text) { controller_.logInfo(text); }
bool ControllerSessionPorts::acceptsSessionKey(uint32_t key) const {
  return controller_.isAcceptedSessionKey(key);
}
void ControllerSessionPorts::reportSessionKeyMismatch(uint32_t cardKey) {
  controller_.reportSessionKeyMismatch(cardKey);
}
// Sets both fields together, and the generation becomes 1 whatever the firmware number is.
// firmwareNumber() and protocolGeneration() below read them back, and ControllerCyclePorts reads
// the first, so those answers change with this call.
void ControllerSessionPorts::noteSessionFirmware(uint16_t firmware) {
  controller_.firmwareNumber = firmware;
  controller_.protocolGeneration = 1;
}
uint16_t ControllerSessionPorts::firmwareNumber() const { return controller_.firmwareNumber; }
uint8_t ControllerSessionPorts::protocolGeneration() const { return controller_.protocolGeneration; }
int ControllerSessionPorts::encoderCount() const { return controller_.sessionCard().encoderCount; }
int ControllerSessionPorts::motorOutputKind(const MotorRecord& record) const {
  return controller_.motorOutputKind(record);
}
bool ControllerSessionPorts::motorDriveParams(int motor, double& scale, double& velocity,
                                              double& acceleration) const {
  // The planner test must come first, since && then skips the API call when there is no planner.
  // In that case the three outputs keep their old values, so a caller may use them only after
  // true.
  return controller_.planner() != nullptr &&
         bxAPI_tp_motor_drive_params(controller_.planner(), motor, &scale, &velocity, &acceleration);
}
uint16_t ControllerSessionPorts::outputPinForSignal(const std::string& signal, std::string* pin) const {
  // The namespace qualifier is needed: inside this method the bare name finds the two-argument
  // member, which hides the free function. The free function also takes the catalogue and the
  // current board.
  return bxtarvik::outputPinForSignal(controller_.io(), controller_.currentBoard(), signal, pin);
}
uint16_t ControllerSessionPorts::inputPinForSignal(const std::string& signal, std::string* pin) const {
  return controller_.inputPinForSignal(signal, pin);
}

BxTP* ControllerScopePorts::planner() const { return controller_.planner(); }
bx::platform::Clock& ControllerScopePorts::clock() const { return controller_.clock(); }
bx::platform::UdpPeer ControllerScopePorts::cardPeer() const { return controller_.cardPeer(); }
uint16_t ControllerScopePorts::devicePort() const { return controller_.config().devicePort; }
bool ControllerScopePorts::online() const { return controller_.isOnline(); }
uint32_t ControllerScopePorts::motorCount() const {
  const CardInfo& info = controller_.sessionCard();
  // Both tests come before the cast. A record that is not valid gives 0 even if it holds a count
  // of 6, and a count of -1 gives 0 instead of wrapping to 4294967295.
  return info.valid && info.motorCount > 0 ? static_cast<uint32_t>(info.motorCount) : 0;
}
// Asks cardFirmware() and not the firmwareNumber field that the session and cycle adapters read,
// so do not take the two sources as interchangeable.
uint16_t ControllerScopePorts::firmwareNumber() const { return controller_.cardFirmware(); }
// This is the list inside the configuration, not a copy. Changes show through it, and references
// to its entries do not survive a resize of the vector.
const std::vector<MotorRecord>& ControllerScopePorts::axes() const { return controller_.config().axes; }
bool ControllerScopePorts::sendTo(const uint8_t* data, size_t size, const bx::platform::UdpPeer& to) {
  return controller_.cardSocket().sendTo(data, size, to);
}
void ControllerScopePorts::cardPoints(std::vector<std::pair<void*, int>>& inputs,
                                      std::vector<std::pair<void*, int>>& outputs) const {
  // Points are appended and the vectors are not cleared, so existing entries stay and a second
  // call with the same vectors adds each point again. The order is that of the controller's own
  // lists.
  for (const PointRef& p : controller_.ioPoints().inputs()) inputs.emplace_back(p.handle, p.index);
  for (const PointRef& p : controller_.ioPoints().outputs()) outputs.emplace_back(p.handle, p.index);
}
const std::array<void*, 16>& ControllerScopePorts::analogInputHandles() const {
  // Refers to the controller's own table of 16 handles, so a caller that needs a stable set must
  // copy it.
  return controller_.ioPoints().analogInputs();
}

bx::platform::Clock& ControllerFirmwarePorts::clock() const { return controller_.clock(); }
const DriverConfig& ControllerFirmwarePorts::config() const { return controller_.config(); }
void ControllerFirmwarePorts::log(int level, int code, const std::string& text, bool quiet) {
  controller_.log().log(level, code, text, quiet);
}
void ControllerFirmwarePorts::publishOffer(const FirmwareOfferNote& note) {
  // Without a planner the offer is dropped before the catalogue is fetched, and the caller is not
  // told.
  if (controller_.planner() == nullptr) return;
  BxIO* catalogue = controller_.io();
  bxAPI_io_diag_set(catalogue, bxdiag::kFwOffer, note.offer);
  bxAPI_io_diag_set(catalogue, bxdiag::kFwSerial, note.serial);
  bxAPI_io_diag_set(catalogue, bxdiag::kFwBundled, note.bundled);
  bxAPI_io_diag_set_text(catalogue, bxdiag::kFwBundledText, note.bundledText.c_str());
}
bool ControllerFirmwarePorts::armed() const { return controller_.isArmed(); }
bool ControllerFirmwarePorts::online() const { return controller_.isOnline(); }
uint16_t ControllerFirmwarePorts::sessionBoard() const { return controller_.sessionBoardId(); }
bool ControllerFirmwarePorts::stopping() const { return controller_.isStopping(); }
void ControllerFirmwarePorts::goOffline() {
  // Does nothing when already offline, so a repeated call does not run the offline handling again.
  // connectAgain() below has no such test and passes each call on.
  if (controller_.isOnline()) controller_.handleOffline("firmware update", true);
}
void ControllerFirmwarePorts::connectAgain() { controller_.connectAgain(); }

}  // namespace bxtarvik
