#include "sdk/machine.h"
#include "sdk/threads.h"

namespace bx::sdk {

void start_machine_threads(BxSdkMachine*) {}

void stop_machine_for_close(BxSdkMachine* m) {
  std::lock_guard<std::recursive_mutex> lock(m->machine_mutex);
  m->callbacks = BxSdkCallbacks{};
  m->user = nullptr;
}

}  // namespace bx::sdk
