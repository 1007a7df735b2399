// The PLC's signal handlers: bx.on_change, bx.on_rising and bx.on_falling
// register a function for a signal or a "device/pin" point; once per scan,
// before PLC_Script_Scan, every source is sampled (with an optional debounce)
// and the function runs on the edge it asked for.

#include <chrono>
#include <string>

#include "io/io_catalogue.h"
#include "planner/planner.h"
#include "scripting/bx_functions.h"
#include "scripting/lua_guard.h"
#include "scripting/plc_runtime.h"
#include "scripting/script_context.h"
#include "scripting/script_files.h"
#include "scripting/script_memory.h"
#include "scripting/script_trace.h"

namespace {

bool is_canonical_signal(const std::string& name) {
  const int count = BxIO::canonical_signal_count();
  for (int i = 0; i < count; ++i) {
    if (name == BxIO::canonical_signal_name(i)) return true;
  }
  return false;
}

// Argument checks of the three functions; they raise the standard errors.
int32_t check_handler_args(lua_State* L) {
  // A number must be tested first: luaL_checklstring accepts numbers too and would turn the
  // argument into a string on the stack.
  if (lua_type(L, 1) == LUA_TNUMBER) {
    luaL_checkinteger(L, 1);
  } else {
    luaL_checklstring(L, 1, nullptr);
  }
  luaL_checktype(L, 2, LUA_TFUNCTION);
  if (!lua_istable(L, 3)) return 0;
  lua_getfield(L, 3, "debounce_ms");
  lua_Integer debounce = 0;
  if (!lua_isnil(L, -1)) {
    int exact = 0;
    // Takes 20, 20.0 and the string "20"; 20.5 leaves exact at 0 and raises.
    debounce = lua_tointegerx(L, -1, &exact);
    if (!exact) {
      luaL_argerror(L, 3,
                    lua_type(L, -1) == LUA_TNUMBER ? "debounce_ms: number has no integer representation"
                                                   : "debounce_ms: number expected");
    }
  }
  lua_pop(L, 1);
  if (debounce < 0) return 0;
  return debounce > INT32_MAX ? INT32_MAX : static_cast<int32_t>(debounce);
}

int register_signal_handler(lua_State* L, int kind, const char* function_name) {
  // Runs before the handler is built, because its checks leave by a Lua error and the handler owns
  // a string.
  const int32_t debounce_ms = check_handler_args(L);
  BxSignalHandler handler;
  handler.kind = kind;
  handler.debounce_ms = debounce_ms;
  BxIO* io = script_io(L);
  size_t len = 0;
  const char* text = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &len) : nullptr;
  // A slash marks a point path. The point is looked up here only to refuse a bad path; the handler
  // keeps the text, and sample() finds the point again at each scan.
  if (text != nullptr && std::string_view(text, len).find('/') != std::string_view::npos) {
    BxIOPoint* point = nullptr;
    if (!check_point_arg(L, 1, &point)) return kBxRaise;
    handler.source.assign(text, len);
    handler.point = true;
  } else {
    if (!check_signal_arg(L, 1, &handler.source)) return kBxRaise;
    // A bound name is accepted silently, a canonical one that is not bound is accepted with a
    // trace, and a name that is neither is an error.
    const bool canonical = is_canonical_signal(handler.source);
    const bool bound = io != nullptr && io->has_signal(handler.source);
    if (!bound && !canonical) return bx_push_error(L, "unknown signal '" + handler.source + "'");
    if (!bound) {
      plc_trace(std::string("bx.") + function_name + "('" + handler.source +
                    "'): not bound in Config > I/O, so it will not fire until it is",
                false);
    }
  }
  lua_pushvalue(L, 2);
  // The registry reference keeps the function alive while the handler exists; whoever drops the
  // handler must release it.
  handler.function_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  // Copied out because the handler is moved into add_handler, and a refusal still has to release
  // the reference.
  const int ref = handler.function_ref;
  std::string refusal;
  if (!BxPlcRuntime::instance().add_handler(L, std::move(handler), &refusal)) {
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    return bx_push_error(L,
                         std::string("bx.") + function_name + ": " + (refusal.empty() ? "refused" : refusal));
  }
  return 0;
}

// A missing catalogue, point or signal reads as off, so a source that disappears looks like a
// falling edge.
bool sample(BxIO* io, const BxSignalHandler& h) {
  if (io == nullptr) return false;
  if (h.point) {
    const BxIOPoint* point = io->find_point_path(h.source);
    return point != nullptr && point->read() != 0.0;  // NaN counts as on
  }
  return io->has_signal(h.source) && io->get_signal(h.source);
}

}  // namespace

// Decides whether this sample makes the handler run, and updates its state. With debounce_ms 20, a
// signal that turns on at 1000 ms and holds is accepted at 1020 ms; if it drops at 1010 ms, the
// wait starts again and off is accepted at 1030 ms at the earliest.
bool bx_accept_handler_sample(BxSignalHandler& h, bool value, int64_t now_ns) {
  if (h.debounce_ms > 0) {
    // A raw_change_ns of 0 means never sampled, so now_ns must not be 0 here.
    if (!h.first_sample_taken && h.raw_change_ns == 0) {
      h.raw_state = value;
      h.raw_change_ns = now_ns;
    }
    if (value != h.raw_state) {
      h.raw_state = value;
      h.raw_change_ns = now_ns;
    }
    // Widened before multiplying: debounce times above 2147 ms would overflow 32 bits in
    // nanoseconds.
    if (now_ns - h.raw_change_ns < static_cast<int64_t>(h.debounce_ms) * 1'000'000) return false;
  }
  const bool edge_wanted =
      (h.kind == BxSignalHandler::rising && value) || (h.kind == BxSignalHandler::falling && !value);
  // The first accepted sample has no predecessor. A rising handler runs if the signal is already
  // on, a falling one if it is already off, and a change handler only records the level.
  if (!h.first_sample_taken) {
    h.first_sample_taken = true;
    h.accepted_state = value;
    return edge_wanted;
  }
  if (value == h.accepted_state) return false;
  h.accepted_state = value;
  return h.kind == BxSignalHandler::change || edge_wanted;
}

int bxl_on_change(lua_State* L) { return register_signal_handler(L, BxSignalHandler::change, "on_change"); }
int bxl_on_rising(lua_State* L) { return register_signal_handler(L, BxSignalHandler::rising, "on_rising"); }
int bxl_on_falling(lua_State* L) {
  return register_signal_handler(L, BxSignalHandler::falling, "on_falling");
}

bool BxPlcRuntime::add_handler(lua_State* L, BxSignalHandler handler, std::string* refusal) {
  // Handlers hold references into the registry of lua_, so one from another state could not be
  // called or released here.
  if (L != lua_) {
    *refusal = "not the PLC's script";
    return false;
  }
  if (handlers_.size() >= kMaxHandlers) {
    *refusal = "too many signal handlers (128 at most)";
    return false;
  }
  handlers_.push_back(std::move(handler));
  return true;
}

// Must run before the state is closed, while the references can still be released. It also runs
// just before PLC_Script_Init, so Init registers without duplicates, and handlers registered by
// the file's top level do not last past the start.
void BxPlcRuntime::drop_handlers() {
  if (lua_ != nullptr) {
    for (const BxSignalHandler& h : handlers_) luaL_unref(lua_, LUA_REGISTRYINDEX, h.function_ref);
  }
  handlers_.clear();
}

bool BxPlcRuntime::evaluate_handlers() {
  // Read once, so all handlers of a pass are debounced against the same instant.
  const int64_t now = scan_clock_ns();
  BxIO* io = tp_ != nullptr ? tp_->io() : nullptr;
  bool ok = true;
  // By index: a handler may register another, which runs in this same pass.
  for (size_t i = 0; i < handlers_.size(); ++i) {
    BxSignalHandler& h = handlers_[i];
    const bool value = sample(io, h);
    // The new level is stored before the function runs, so a handler that fails is not called
    // again for the same edge.
    if (!bx_accept_handler_sample(h, value, now)) continue;
    const bool with_state = h.kind == BxSignalHandler::change;
    // What is needed from h is taken before the Lua call: a handler that registers another may
    // move the elements, which is why the source is read by index below.
    const int ref = h.function_ref;
    lua_State* L = lua_;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    if (with_state) lua_pushboolean(L, value);
    end_cause_ = EndCause::none;
    if (!finish_call(L, lua_pcall(L, with_state ? 1 : 0, 0, 0),
                     "handler for '" + handlers_[i].source + "'")) {
      // Stopped, disabled or out of memory: the scan ends here.
      if (end_cause_ != EndCause::none || ran_out_ || !running()) return false;
      // An ordinary script error does not keep the remaining handlers from running; scan_once
      // counts the whole scan as one error.
      ok = false;
    }
  }
  return ok;
}
