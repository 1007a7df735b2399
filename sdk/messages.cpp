// Messages reach a program two ways: every message is queued on its machine
// (bx_sdk_pop_message), and what a command or a watcher tick posts is also
// handed to on_message once the machine lock is released.

#include "sdk/messages.h"

#include "sdk/api_edge.h"
#include "sdk/errors.h"
#include "sdk/machine.h"
#include "sdk/machine_handles.h"

// Runs on a copied callback set, so it needs no lock of its own. The order is fixed: messages
// first, then state, line and run end, so a program has the messages of a batch before it hears
// that the run is done.
void dispatch_events(const BxSdkCallbackSet& set, BxSdkEventBatch& batch) {
  const BxSdkCallbacks& cb = set.callbacks;
  if (cb.on_message != nullptr) {
    for (const BxSdkMessage& message : batch.messages) cb.on_message(set.user, message.level, message.text.c_str());
  }
  if (batch.state_changed && cb.on_state != nullptr) cb.on_state(set.user, batch.old_state, batch.new_state);
  if (batch.line_changed && cb.on_line != nullptr) cb.on_line(set.user, batch.line_run_id, batch.line);
  if (batch.run_done && cb.on_run_done != nullptr) cb.on_run_done(set.user, batch.done_run_id, batch.result);
  // Emptied so that a batch used again doesn't deliver its events twice. The text pointers given
  // to on_message end here at the latest.
  batch = BxSdkEventBatch();
}

namespace bx::sdk {

void push_message(BxSdkMachine* m, int level, const std::string& text) {
  if (m == nullptr || text.empty()) return;
  std::lock_guard<std::mutex> lock(m->message_mutex);
  m->messages.push(level, text);
}

void post_message(BxSdkMachine* m, BxSdkEventBatch* batch, int level, const std::string& text) {
  std::string rewritten = rewrite_driver_message(text);
  push_message(m, level, rewritten);
  // push_message drops an empty text by itself; the same test here keeps queue and batch alike.
  // The move comes last because the queue copies from the string first.
  if (batch != nullptr && !rewritten.empty()) batch->messages.push_back(BxSdkMessage{level, std::move(rewritten)});
}

void set_state(BxSdkMachine* m, int new_state, BxSdkEventBatch* batch) {
  if (new_state == m->state) return;
  if (batch != nullptr) {
    // IDLE to RUNNING to PAUSED within one batch becomes a single event, IDLE to PAUSED.
    if (!batch->state_changed) {
      batch->state_changed = true;
      batch->old_state = m->state;
    }
    batch->new_state = new_state;
  }
  m->state = new_state;
}

// Function and user pointer are read under one lock, so a close, which clears both under it, can't
// leave a mismatched pair.
BxSdkCallbackSet callback_set(BxSdkMachine* m) {
  std::lock_guard lock(m->machine_mutex);
  return BxSdkCallbackSet{m->callbacks, m->user};
}

}  // namespace bx::sdk

using namespace bx::sdk;

extern "C" {

BX_SDK_API int bx_sdk_pop_message(BxSdkMachine* m, int* level, char* buf, int len) {
  return api_edge(0, [&] {
    return with_open_machine(m, "bx_sdk_pop_message", [&] {
      BxSdkMessage message;
      {
        // Held for the pop alone; the copy to the caller's buffer works on the local message.
        std::lock_guard<std::mutex> lock(m->message_mutex);
        if (!m->messages.pop(message)) return 0;
      }
      if (level != nullptr) *level = message.level;
      copy_out_string(message.text, buf, len);
      return 1;
    });
  });
}

}  // extern "C"
