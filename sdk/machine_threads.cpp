// Start and end of a machine's two threads.

#include "sdk/commands.h"
#include "sdk/feeder.h"
#include "sdk/machine.h"
#include "sdk/threads.h"
#include "sdk/watcher.h"

namespace bx::sdk {

void start_machine_threads(BxSdkMachine* m, bool watcher_thread) {
  start_feeder(m);
  if (watcher_thread) start_watcher(m);
}

void stop_machine_for_close(BxSdkMachine* m) {
  {
    std::lock_guard lock(m->machine_mutex);
    bool run_open;
    {
      std::lock_guard<std::mutex> run(m->run_mutex);
      run_open = m->run_open;
    }
    // Nobody listens any more: the stop's events are dropped.
    BxSdkEventBatch discarded;
    if (run_open || m->state != BX_SDK_STATE_IDLE) stop_everything(m, BX_SDK_E_STOPPED, &discarded);
    m->callbacks = BxSdkCallbacks{};
    m->user = nullptr;
  }
  stop_watcher(m);
  stop_feeder(m);
  join_interpreter_stopper(m);
}

}  // namespace bx::sdk
