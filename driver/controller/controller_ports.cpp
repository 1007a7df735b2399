// The process and service parts' ports over the controller.

#include "controller/controller_ports.h"

#include "controller/controller.h"

namespace bxtarvik {

const DriverConfig& ControllerThcPorts::config() const { return controller_.config(); }
DriverConfig& ControllerThcPorts::mutableConfig() { return controller_.mutableConfig(); }
BxTP* ControllerThcPorts::planner() const { return controller_.planner(); }
BxIO* ControllerThcPorts::io() const { return controller_.io(); }
CardLink& ControllerThcPorts::card() { return controller_; }
void ControllerThcPorts::logInfo(const std::string& text) { controller_.logInfo(text); }
void ControllerThcPorts::logError(int code, const std::string& text) { controller_.logError(code, text); }
void ControllerThcPorts::recordScopeEvent(uint16_t code, double value, const char* text) {
  controller_.recordScopeEvent(code, value, text);
}
bool ControllerThcPorts::armed() const { return controller_.armed; }
bool ControllerThcPorts::safetyFault() const { return controller_.safetyFault; }
bool ControllerThcPorts::streamRunning() const { return controller_.worker() != nullptr; }
void ControllerThcPorts::abortCardSequences() { controller_.rigidTap.sendAbort(); }

BxTP* ControllerScopePorts::planner() const { return controller_.planner(); }
bx::platform::Clock& ControllerScopePorts::clock() const { return controller_.clock(); }
bx::platform::UdpPeer ControllerScopePorts::cardPeer() const { return controller_.cardPeer(); }
uint16_t ControllerScopePorts::devicePort() const { return controller_.config().devicePort; }
bool ControllerScopePorts::online() const { return controller_.online.load(); }
uint32_t ControllerScopePorts::motorCount() const {
  const CardInfo& info = controller_.cardInfo;
  return info.valid && info.motorCount > 0 ? static_cast<uint32_t>(info.motorCount) : 0;
}
uint16_t ControllerScopePorts::firmwareNumber() const { return controller_.firmwareNumber; }
const std::vector<MotorRecord>& ControllerScopePorts::axes() const { return controller_.config().axes; }
bool ControllerScopePorts::sendTo(const uint8_t* data, size_t size, const bx::platform::UdpPeer& to) {
  return controller_.socket.sendTo(data, size, to);
}
void ControllerScopePorts::cardPoints(std::vector<std::pair<void*, int>>& inputs,
                                      std::vector<std::pair<void*, int>>& outputs) const {
  for (const PointRef& p : controller_.cardInputPoints) inputs.emplace_back(p.handle, p.index);
  for (const PointRef& p : controller_.cardOutputPoints) outputs.emplace_back(p.handle, p.index);
}
const std::array<void*, 16>& ControllerScopePorts::analogInputHandles() const {
  return controller_.analogInputHandles;
}

}  // namespace bxtarvik
