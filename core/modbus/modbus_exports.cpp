// The host's numbered entry points over the process's Modbus manager. Each
// catches at the edge: nothing is thrown across the library boundary.
#include <exception>

#include "bxcore/modbus_api.h"
#include "modbus/modbus_manager.h"
#include "planner/planner.h"

namespace {

// A null planner yields a null catalogue, for which the manager's start and restart both answer
// -1.
BxIO* catalogue_of(BxTP* planner) { return planner != nullptr ? planner->io() : nullptr; }

// Runs body and turns whatever it throws into a traced line and -1, so a caller cannot tell an
// exception from a body that itself returned -1.
template <typename F>
int32_t guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    modbus_default_trace("modbus", std::string("internal error: ") + e.what(), true);
  } catch (...) {
    modbus_default_trace("modbus", "internal error", true);
  }
  return -1;
}

}  // namespace

extern "C" {

int32_t bx_modbus_start(BxTP* planner) {
  return guarded([&] {
    ModbusManager& m = ModbusManager::instance();
    return m.start(catalogue_of(planner), m.planner_config_path(planner));
  });
}

void bx_modbus_stop(void) {
  // The lambda returns 0 only because guarded needs an integer result; the host gets nothing back.
  guarded([] {
    ModbusManager::instance().stop_all();
    return 0;
  });
}

int32_t bx_modbus_restart(BxTP* planner) {
  return guarded([&] {
    ModbusManager& m = ModbusManager::instance();
    return m.restart(catalogue_of(planner), m.planner_config_path(planner));
  });
}

int32_t bx_modbus_device_count(void) {
  return guarded([] { return ModbusManager::instance().device_count(); });
}

const char* bx_modbus_device_name(int32_t index) {
  // guarded returns an integer, so this lookup catches for itself; an exception gives the same
  // empty text as an index out of range.
  try {
    return ModbusManager::instance().device_name(index);
  } catch (...) {
    return "";
  }
}

int32_t bx_modbus_device_state(int32_t index) {
  return guarded([&] { return ModbusManager::instance().device_state(index); });
}

const char* bx_modbus_config_errors(void) { return ModbusManager::instance().config_errors(); }

}  // extern "C"
