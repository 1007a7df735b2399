// The handler slots are replaced by host threads while interpreter workers,
// the PLC scan thread and Modbus poll threads report. Each slot holds an
// immutable handler behind a shared pointer: a reporter copies the pointer
// under the slot lock and calls it outside, so a replaced handler lives until
// the calls already under way have returned, and no lock is held while a
// host's handler runs (it may block or report again).

#include "scripting/script_trace.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace {

template <typename F>
class HandlerSlot {
 public:
  void set(F handler) {
    std::shared_ptr<const F> next;
    if (handler) next = std::make_shared<const F>(std::move(handler));
    std::lock_guard<std::mutex> lock(mutex_);
    current_.swap(next);
    // The replaced handler is released here, outside no lock of its own.
  }

  std::shared_ptr<const F> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }

 private:
  mutable std::mutex mutex_;  // guards current_ (a leaf lock)
  std::shared_ptr<const F> current_;
};

HandlerSlot<BxTraceHandler>& trace_slot() {
  static HandlerSlot<BxTraceHandler> slot;
  return slot;
}

HandlerSlot<BxMsgboxHandler>& msgbox_slot() {
  static HandlerSlot<BxMsgboxHandler> slot;
  return slot;
}

// Every thread keeps the failure of the script it ran last, so two machines
// running scripts at once never read each other's text; a thread that ran
// none (a host thread asking afterwards) gets the last one of any thread.
struct LastMacroError {
  std::mutex mutex;  // guards any_thread
  std::string any_thread;
};

LastMacroError& last_error_store() {
  static LastMacroError store;
  return store;
}

thread_local std::string t_own_error;
thread_local bool t_ran_script = false;
thread_local std::string t_copy;

}  // namespace

void bx_trace_init() {
  (void)trace_slot();
  (void)msgbox_slot();
  (void)last_error_store();
}

void bx_trace(const char* source, const char* text, bool warning) {
  if (source == nullptr || text == nullptr) return;
  std::fprintf(warning ? stderr : stdout, "[%s] %s\n", source, text);
  if (!warning) std::fflush(stdout);
  bx_trace_to_handler(source, text, warning);
}

void bx_trace_to_handler(const char* source, const char* text, bool warning) {
  if (source == nullptr || text == nullptr) return;
  const auto handler = trace_slot().get();
  if (handler) (*handler)(source, std::string(text), warning);
}

void plc_trace(const std::string& text, bool warning) { bx_trace("plc", text.c_str(), warning); }

void macro_trace(const std::string& text, bool warning) { bx_trace("macro", text.c_str(), warning); }

bool bx_ask_msgbox(const std::string& text) {
  const auto handler = msgbox_slot().get();
  if (!handler) return true;
  return (*handler)(text);
}

void bx_set_last_macro_error(const std::string& text) {
  t_own_error = text;
  t_ran_script = true;
  auto& store = last_error_store();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.any_thread = text;
}

void bxAPI_set_trace_handler(BxTraceHandler handler) {
  try {
    trace_slot().set(std::move(handler));
  } catch (...) {
    // Out of memory: the slot keeps what it had.
  }
}

void bxAPI_set_macro_print_handler(BxMacroPrintHandler handler) {
  try {
    if (!handler) {
      trace_slot().set(BxTraceHandler());
      return;
    }
    trace_slot().set([print = std::move(handler)](const char*, const std::string& text, bool warning) {
      print(text, warning);
    });
  } catch (...) {
  }
}

void bxAPI_set_msgbox_handler(BxMsgboxHandler handler) {
  try {
    msgbox_slot().set(std::move(handler));
  } catch (...) {
  }
}

const char* bxAPI_last_macro_error() {
  if (t_ran_script) return t_own_error.c_str();
  try {
    auto& store = last_error_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    t_copy = store.any_thread;
  } catch (...) {
    return "";
  }
  return t_copy.c_str();
}
