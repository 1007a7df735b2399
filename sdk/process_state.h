#pragma once
// State the SDK keeps once per process: the open machines, the core hooks'
// installation, and the lock around bxcore's one configuration store.
//
// Lock order (never the reverse):
//   config_mutex -> hook_mutex -> registry mutex -> a machine's message_mutex
// config_mutex is taken only while no machine lock is held. The core's
// handler setters are called under hook_mutex and never under the registry
// mutex, which the hooks themselves take while the core reports.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct BxSdkMachine;

namespace bx::sdk {

// Held around every call into bxcore's configuration store and the JSON
// loaders, around planner and interpreter creation and around the driver's
// start (which reads the store). Recursive.
std::recursive_mutex& config_mutex();

// Guards hooks_installed; see core_hooks.h.
std::mutex& hook_mutex();

struct MachineRegistry {
  std::mutex mutex;                     // guards everything below
  std::vector<BxSdkMachine*> machines;  // open handles, in the order they opened
  // A call on a closing handle returned (its close may go on).
  std::condition_variable calls_done;
  // Controller addresses of opens under way, so two opens of one controller
  // cannot both pass the check before either is registered.
  std::vector<std::string> reserved_ips;
  bool hooks_installed = false;  // written under hook_mutex and this mutex
};

MachineRegistry& machine_registry();

// True when an open handle of this process has this target address (compared
// byte for byte). Takes the registry mutex.
bool ip_is_open(const std::string& ip);

}  // namespace bx::sdk
