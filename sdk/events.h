#pragma once
// Messages and the event batch. A command or a watcher tick collects what it
// has to tell in a batch while it holds the machine lock, and the batch is
// delivered to the user's callbacks after the lock is released.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "brennix_sdk.h"

struct BxSdkMessage {
  int level = BX_SDK_MSG_INFO;
  std::string text;
};

// The machine's message queue: the newest 256 messages, oldest first. A full
// queue drops its oldest message. Slots are reused, so a push into a queue
// that has been full for a while usually reuses the dropped text's storage.
class BxSdkMessageRing {
 public:
  static constexpr size_t kCapacity = 256;

  void push(int level, const std::string& text);
  // False when empty; else the oldest message is moved into out and removed.
  bool pop(BxSdkMessage& out);
  size_t size() const { return count_; }
  void clear() { head_ = count_ = 0; }

 private:
  std::array<BxSdkMessage, kCapacity> slots_;
  size_t head_ = 0;  // index of the oldest message
  size_t count_ = 0;
};

// What one command call or one watcher tick has to deliver. Never shared
// between threads.
struct BxSdkEventBatch {
  bool state_changed = false;
  int old_state = 0;  // before the batch's first change
  int new_state = 0;  // after its last change

  bool line_changed = false;
  int line_run_id = 0;
  int line = 0;

  bool run_done = false;
  int done_run_id = 0;
  int result = 0;

  std::vector<BxSdkMessage> messages;

  bool empty() const { return !state_changed && !line_changed && !run_done && messages.empty(); }
};

// The callbacks and user pointer as they were when a batch was closed; taken
// under the machine lock, used after it.
struct BxSdkCallbackSet {
  BxSdkCallbacks callbacks{};
  void* user = nullptr;
};

// Replaces every occurrence of the firmware menu path of the old host
// application in a driver text by the name of the tool that does that job now.
std::string rewrite_driver_message(const std::string& text);

// Calls the callbacks for the batch in the order messages, state, line, run
// done, then empties it. Touches nothing but its arguments, so a callback may
// close the machine the batch came from.
void dispatch_events(const BxSdkCallbackSet& set, BxSdkEventBatch& batch);
