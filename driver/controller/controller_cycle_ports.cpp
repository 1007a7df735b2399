/*
 * Answers the questions and commands of the card-run cycles by forwarding them to the controller,
 * its session and its stream worker. Machine state, configuration and safety come from the
 * controller itself, while card requests go through its session member. Feedback comes from the
 * worker, which is looked up afresh on each call because there may be none. Without a worker,
 * reads give a neutral value and stream commands do nothing, so a cycle can call them without
 * checking first.
 */
#include "controller/controller_cycle_ports.h"

#include "controller/controller.h"
#include "controller/stream_worker.h"

namespace bxtarvik {

// Passes this object twice because it implements both CycleMachine and CycleStream, so both halves
// act on the same controller. Whoever holds the bundle depends on this adapter and on the
// controller staying alive.
CyclePorts ControllerCyclePorts::ports() {
  return CyclePorts{controller_, controller_.log(), controller_.clock(), *this, *this};
}

BxTP* ControllerCyclePorts::planner() const { return controller_.planner(); }
const DriverConfig& ControllerCyclePorts::config() const { return controller_.config(); }
const MotorRecord* ControllerCyclePorts::motorRecord(int motor) const {
  return controller_.motorRecord(motor);
}
MotorRecord ControllerCyclePorts::axisConfig(const MotorRecord& record) const {
  return controller_.buildAxisConfig(record);
}
const CardInfo& ControllerCyclePorts::cardInfo() const { return controller_.sessionCard(); }
// Reads a stored field, which ControllerSessionPorts::noteSessionFirmware() sets; nothing is asked
// of the card here.
uint16_t ControllerCyclePorts::firmwareNumber() const { return controller_.firmwareNumber; }
uint16_t ControllerCyclePorts::probeInputBits(int index) const { return controller_.probeInputWord(index); }
// Builds a snapshot from the runtime record plus the channel, which the controller reports
// separately. It is returned by value, so a cycle that needs the current state must call again and
// not keep an old copy.
CycleSpindle ControllerCyclePorts::spindle0() const {
  const SpindleRuntime& runtime = controller_.spindle0Runtime();
  CycleSpindle s;
  s.configured = runtime.configured;
  s.feedback = runtime.feedback;
  s.reversed = runtime.reversed;
  s.maxRpm = runtime.maxRpm;
  s.channel = controller_.spindle0Channel();
  return s;
}
bool ControllerCyclePorts::online() const { return controller_.isOnline(); }
bool ControllerCyclePorts::armed() const { return controller_.isArmed(); }
bool ControllerCyclePorts::safetyFault() const { return controller_.hasSafetyFault(); }
bool ControllerCyclePorts::pcEstopActive() const { return controller_.pcEstopActive(); }
void ControllerCyclePorts::raiseSafetyFault(int code, const std::string& cause) {
  controller_.raiseSafetyFault(code, cause);
}
void ControllerCyclePorts::setEnableSignal(bool on) { controller_.setEnableSignal(on); }
void ControllerCyclePorts::resetUnusedAnalogOutputs() { controller_.resetUnusedAnalogOutputs(); }
void ControllerCyclePorts::recordScopeEvent(uint16_t code, double value, const char* text) {
  controller_.recordScopeEvent(code, value, text);
}
bool ControllerCyclePorts::sendAxisPos(int motor, float position) {
  return controller_.session.sendAxisPos(motor, position);
}
bool ControllerCyclePorts::sendAxisPid(const MotorRecord& record, int timeoutMs) {
  return controller_.session.sendAxisPid(record, timeoutMs);
}
bool ControllerCyclePorts::enableDrive(bool arm, uint16_t motorMask, int timeoutMs, int tries) {
  return controller_.session.enableDrive(arm, motorMask, timeoutMs, tries);
}
bool ControllerCyclePorts::requestEndedByDisarm() const { return controller_.session.endedByDisarm(); }
int32_t ControllerCyclePorts::lastCardError() const { return controller_.session.lastError(); }
void ControllerCyclePorts::clearLastCardError() { controller_.session.clearLastError(); }

// Zero can mean that there is no worker as well as that no bit is set; the value alone does not
// tell the two apart.
uint32_t ControllerCyclePorts::statusBits() const {
  const StreamWorker* w = controller_.worker();
  return w != nullptr ? w->statusBits() : 0;
}
uint16_t ControllerCyclePorts::extendedError() const {
  const StreamWorker* w = controller_.worker();
  return w != nullptr ? w->extendedError() : 0;
}
uint16_t ControllerCyclePorts::motorStatusWord(int motor) const {
  const StreamWorker* w = controller_.worker();
  return w != nullptr ? w->motorStatusWord(motor) : 0;
}
uint32_t ControllerCyclePorts::actualMask() const {
  const StreamWorker* w = controller_.worker();
  return w != nullptr ? w->actualMask() : 0;
}
// The fallback of 0.0 is also a possible real position, so it is no proof that the motor was
// measured there.
double ControllerCyclePorts::actualPosition(int motor) const {
  const StreamWorker* w = controller_.worker();
  return w != nullptr ? w->actualPosition(motor) : 0.0;
}
// The fallback here is true: with no worker nothing is queued, and a wait for the queue to empty
// ends at once instead of hanging. The || also stops before w is used when it is null.
bool ControllerCyclePorts::cardQueueEmpty() const {
  const StreamWorker* w = controller_.worker();
  return w == nullptr || w->cardQueueEmpty();
}
double ControllerCyclePorts::spindle0Command() const {
  const StreamWorker* w = controller_.worker();
  return w != nullptr ? w->spindle0Command() : 0.0;
}
double ControllerCyclePorts::spindle0Rpm() const {
  const StreamWorker* w = controller_.worker();
  return w != nullptr ? w->spindle0Rpm() : 0.0;
}
void ControllerCyclePorts::syncPlannerPositions() {
  if (StreamWorker* w = controller_.worker()) w->syncPlannerPositions();
}
void ControllerCyclePorts::resetStream() {
  if (StreamWorker* w = controller_.worker()) w->resetStream();
}
// Flags given while there is no worker are dropped, not kept for one that starts later.
void ControllerCyclePorts::addPacketFlags(uint32_t flags) {
  if (StreamWorker* w = controller_.worker()) w->requestPacketFlags(flags);
}
void ControllerCyclePorts::setSlotSource(int motor, int source, bool mirrored) {
  if (StreamWorker* w = controller_.worker()) w->setSlotSource(motor, source, mirrored);
}

}  // namespace bxtarvik
