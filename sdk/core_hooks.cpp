// Routing a core text: a core thread that already reported for a machine
// reports for it again; a new thread belongs to the one machine whose
// interpreter is busy and has no thread yet; when that cannot be told, every
// machine hears it. The handlers run on core threads (interpreter workers,
// the PLC scan, Modbus polls) and take the registry mutex, so the core's
// setters are never called under it.

#include "sdk/core_hooks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/thread_id.h"
#include "sdk/machine.h"
#include "sdk/messages.h"
#include "sdk/process_state.h"

namespace bx::sdk {
namespace {

// Registry mutex held. Only lock-free core calls here: the core may report
// while holding locks of its own.
std::vector<BxSdkMachine*> route_core_message(MachineRegistry& r) {
  const uint32_t self = bx::platform::current_thread_id();
  for (BxSdkMachine* m : r.machines) {
    if (m->bound_thread_id.load() == self) return {m};
  }
  std::vector<BxSdkMachine*> found;
  for (BxSdkMachine* m : r.machines) {
    if (m->interp != nullptr && m->bound_thread_id.load() == 0 && bxAPI_interp_busy(m->interp)) found.push_back(m);
  }
  if (found.size() == 1) {
    found.front()->bound_thread_id.exchange(self);
    return found;
  }
  if (found.empty()) return r.machines;
  return found;
}

void sdk_trace_hook(const char* source, const std::string& text, bool warning) {
  try {
    const std::string line = std::string(source != nullptr ? source : "core") + ": " + text;
    MachineRegistry& r = machine_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (BxSdkMachine* m : route_core_message(r)) {
      push_message(m, warning ? BX_SDK_MSG_ERROR : BX_SDK_MSG_INFO, line);
    }
  } catch (...) {
    // Out of memory: the text is lost, the core's thread goes on.
  }
}

// Nobody sits at a program using the SDK: the box counts as confirmed and
// its text is kept as a warning.
bool sdk_msgbox_hook(const std::string& text) {
  try {
    const std::string line = "Macro prompt (answered OK): " + text;
    MachineRegistry& r = machine_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (BxSdkMachine* m : route_core_message(r)) push_message(m, BX_SDK_MSG_WARNING, line);
  } catch (...) {
  }
  return true;
}

}  // namespace

void install_hooks_and_register(BxSdkMachine* m) {
  std::lock_guard<std::mutex> hooks(hook_mutex());
  MachineRegistry& r = machine_registry();
  bool installed;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    installed = r.hooks_installed;
  }
  if (!installed) {
    bxAPI_set_trace_handler(&sdk_trace_hook);
    bxAPI_set_msgbox_handler(&sdk_msgbox_hook);
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  r.hooks_installed = true;
  r.machines.push_back(m);
  auto reserved = std::find(r.reserved_ips.begin(), r.reserved_ips.end(), m->target_ip);
  if (!m->target_ip.empty() && reserved != r.reserved_ips.end()) r.reserved_ips.erase(reserved);
}

void remove_hooks_if_unused() {
  std::lock_guard<std::mutex> hooks(hook_mutex());
  MachineRegistry& r = machine_registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.hooks_installed || !r.machines.empty()) return;
    r.hooks_installed = false;
  }
  bxAPI_set_trace_handler(BxTraceHandler());
  bxAPI_set_msgbox_handler(BxMsgboxHandler());
}

}  // namespace bx::sdk
