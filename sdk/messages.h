#pragma once
// The machine's message queue and the event operations of commands and the
// watcher.

#include <string>

#include "sdk/events.h"

struct BxSdkMachine;

namespace bx::sdk {

// Queues {level, text}; nothing for a null machine or an empty text. Takes
// message_mutex.
void push_message(BxSdkMachine* m, int level, const std::string& text);
// The text, rewritten, is queued and, when a batch is given, also added to
// the batch so that on_message sees it.
void post_message(BxSdkMachine* m, BxSdkEventBatch* batch, int level, const std::string& text);
// Changes the machine's state; a batch records the first old and the last new
// state. Machine lock held.
void set_state(BxSdkMachine* m, int new_state, BxSdkEventBatch* batch);
// The callbacks and user pointer, copied under the machine lock.
BxSdkCallbackSet callback_set(BxSdkMachine* m);

}  // namespace bx::sdk
