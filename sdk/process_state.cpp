#include "sdk/process_state.h"

#include <algorithm>

#include "sdk/machine.h"

namespace bx::sdk {

// Never destroyed: a core thread may still report through a hook while the
// process exits.
std::recursive_mutex& config_mutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

std::mutex& hook_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

MachineRegistry& machine_registry() {
  static auto* registry = new MachineRegistry;
  return *registry;
}

bool ip_is_open(const std::string& ip) {
  if (ip.empty()) return false;
  MachineRegistry& r = machine_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return std::any_of(r.machines.begin(), r.machines.end(),
                     [&](const BxSdkMachine* m) { return m->target_ip == ip; });
}

}  // namespace bx::sdk
