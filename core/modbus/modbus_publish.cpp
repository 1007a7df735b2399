// Publication of a Modbus device into the I/O catalogue: one catalogue device
// with an "Online" pin and one pin per configured point, plus the status keys.
#include "io/io_catalogue.h"
#include "modbus/modbus_device.h"

void ModbusDevice::publish() {
  if (io == nullptr) return;
  const int index = io->register_device(name, name, true);
  onlinePoint = io->register_point(index, "Online", "Link to " + endpoint_text() + " is up", kBxIOInput);
  if (onlinePoint != nullptr) onlinePoint->write(0.0);
  for (ModbusPointState& p : points) {
    switch (p.expose) {
      case ModbusExpose::kInput:
        p.point = io->register_point(index, p.pin, p.display, kBxIOInput);
        break;
      case ModbusExpose::kOutput:
        p.point = io->register_point(index, p.pin, p.display, kBxIOOutput);
        break;
      case ModbusExpose::kRegister:
        // A device's live values are not kept across sessions by the host.
        p.point = io->register_register(index, p.pin, p.display, false);
        break;
      default:
        p.point = nullptr;
        break;
    }
  }
  io->diag_set_text(status_key("endpoint"), endpoint_text() + " (unit " + std::to_string(unitId) + ")");
  if (enabled) {
    set_state(ModbusDeviceState::kConnecting, "connecting");
  } else {
    set_state(ModbusDeviceState::kDisabled, "disabled");
  }
  set_last_error("");
  publish_counters();
}
