// bx functions over the catalogue's signals and "device/pin" points.

#include <string>

#include "io/io_catalogue.h"
#include "planner/planner.h"
#include "scripting/bx_functions.h"
#include "scripting/lua_guard.h"
#include "scripting/script_context.h"
#include "scripting/script_waits.h"

namespace {

// Raises the standard argument error unless argument i is a number or a
// string (done before any C++ object of the caller exists).
void check_signal_type(lua_State* L, int i) {
  // The test is on the Lua type, so the string "3" counts as a name and not as a constant. For
  // numbers, 3.0 passes as an integer and 3.5 raises.
  if (lua_type(L, i) == LUA_TNUMBER) {
    luaL_checkinteger(L, i);
  } else {
    luaL_checklstring(L, i, nullptr);
  }
}

int push_not_bound(lua_State* L, const std::string& name) {
  return bx_push_error(L, "signal '" + name + "' is not bound — map it in Config > I/O");
}

// A missing catalogue counts as not bound, so code that gets past this check may dereference io.
bool signal_bound(BxIO* io, const std::string& name) { return io != nullptr && io->has_signal(name); }

// The checks before an output signal is switched, in their order.
int check_output_signal(lua_State* L, BxIO* io, const std::string& name) {
  // Must come first, because the kind lookup below dereferences io. The stop check comes last: a
  // wrong name or direction is reported even while a stop is pending, and nothing is switched once
  // a stop is seen.
  if (!signal_bound(io, name)) return push_not_bound(L, name);
  if (io->signal_kind_by_name(name) != kBxIOOutput) {
    return bx_push_error(L, "signal '" + name + "' is an input, not an output");
  }
  if (script_stop_requested(L)) return push_stop_error(L);
  return 0;
}

// A missing or nil argument gives 0.0 and any other non-number raises, so callers read it before
// they build a std::string.
double wait_timeout(lua_State* L, int i) { return luaL_optnumber(L, i, 0.0); }

}  // namespace

bool check_signal_arg(lua_State* L, int i, std::string* name) {
  // Numbers are handled first because lua_tolstring would turn the number on the stack into a
  // string in place.
  if (lua_type(L, i) == LUA_TNUMBER) {
    const lua_Integer index = lua_tointeger(L, i);
    // The range is checked on the wide lua_Integer before the cast. Cast first, 4294967296 would
    // typically become 0 in a 32-bit int and pick the first constant.
    const char* canonical = index >= 0 && index < BxIO::canonical_signal_count()
                                ? BxIO::canonical_signal_name(static_cast<int>(index))
                                : "";
    // An index out of range and a table entry with an empty name both end here.
    if (canonical[0] == '\0') {
      bx_push_error(L, "unknown signal constant (" + std::to_string(index) + ")");
      return false;
    }
    *name = canonical;
    return true;
  }
  size_t len = 0;
  const char* text = lua_tolstring(L, i, &len);
  name->assign(text != nullptr ? text : "", text != nullptr ? len : 0);
  return true;
}

bool check_point_arg(lua_State* L, int i, BxIOPoint** point) {
  size_t len = 0;
  // The path points into Lua's own string, which stays valid while the argument remains on the
  // stack.
  const char* path = lua_tolstring(L, i, &len);
  BxIO* io = script_io(L);
  std::string error;
  *point =
      io != nullptr && path != nullptr ? io->find_point_path(std::string_view(path, len), &error) : nullptr;
  if (*point != nullptr) return true;
  // The error text is still empty when there was no catalogue to search, so a general message
  // stands in for it.
  bx_push_error(L, error.empty() ? std::string("no such I/O point") : error);
  return false;
}

int bxl_controller_online(lua_State* L) {
  BxIO* io = script_io(L);
  // Offline needs positive evidence: the entry must exist and read 0. Without a catalogue or
  // without the entry, the script is told the controller is online.
  const bool offline = io != nullptr && io->diag_has("conn.state") && io->diag_get("conn.state") == 0.0;
  lua_pushboolean(L, !offline);
  return 1;
}

// An unbound name gives false here instead of an error, but an unknown signal constant still
// raises.
int bxl_io_has_signal(lua_State* L) {
  check_signal_type(L, 1);
  std::string name;
  if (!check_signal_arg(L, 1, &name)) return kBxRaise;
  lua_pushboolean(L, signal_bound(script_io(L), name));
  return 1;
}

int bxl_io_get_signal(lua_State* L) {
  check_signal_type(L, 1);
  std::string name;
  if (!check_signal_arg(L, 1, &name)) return kBxRaise;
  BxIO* io = script_io(L);
  if (!signal_bound(io, name)) return push_not_bound(L, name);
  lua_pushboolean(L, io->get_signal(name));
  return 1;
}

int bxl_io_set_signal(lua_State* L) {
  check_signal_type(L, 1);
  // Only a missing argument raises; an explicit nil passes and means off. Lua truth applies, so
  // the number 0 is true and switches the signal on.
  luaL_checkany(L, 2);
  const bool on = lua_toboolean(L, 2) != 0;
  std::string name;
  if (!check_signal_arg(L, 1, &name)) return kBxRaise;
  BxIO* io = script_io(L);
  if (check_output_signal(L, io, name) == kBxRaise) return kBxRaise;
  io->set_signal(name, on);
  return 0;
}

int bxl_io_wait_signal(lua_State* L) {
  check_signal_type(L, 1);
  luaL_checkany(L, 2);
  const bool wanted = lua_toboolean(L, 2) != 0;
  const double timeout_s = wait_timeout(L, 3);
  std::string name;
  if (!check_signal_arg(L, 1, &name)) return kBxRaise;
  BxIO* io = script_io(L);
  if (!signal_bound(io, name)) return push_not_bound(L, name);
  const BxIOSignalPredicate predicate{io, name, wanted};
  const bool reached = wait_until_or_stop(L, script_tp(L), predicate, timeout_s);
  // A false result means either a timeout or a stop. Only the stop raises; a timeout returns false
  // to the script. If the state was reached, true is returned even when a stop is pending.
  if (!reached && script_stop_requested(L)) return push_stop_error(L);
  lua_pushboolean(L, reached);
  return 1;
}

int bxl_io_get_analog(lua_State* L) {
  check_signal_type(L, 1);
  std::string name;
  if (!check_signal_arg(L, 1, &name)) return kBxRaise;
  BxIO* io = script_io(L);
  if (!signal_bound(io, name)) return push_not_bound(L, name);
  lua_pushnumber(L, io->get_signal_value(name));
  return 1;
}

int bxl_io_set_analog(lua_State* L) {
  check_signal_type(L, 1);
  const double value = luaL_checknumber(L, 2);
  std::string name;
  if (!check_signal_arg(L, 1, &name)) return kBxRaise;
  BxIO* io = script_io(L);
  if (check_output_signal(L, io, name) == kBxRaise) return kBxRaise;
  io->set_signal_value(name, value);
  return 0;
}

int bxl_io_has_pin(lua_State* L) {
  size_t len = 0;
  const char* path = luaL_checklstring(L, 1, &len);
  BxIO* io = script_io(L);
  // No error text is requested because an unknown path is a normal answer here, not a fault.
  lua_pushboolean(L, io != nullptr && io->find_point_path(std::string_view(path, len)) != nullptr);
  return 1;
}

int bxl_io_get_pin(lua_State* L) {
  luaL_checklstring(L, 1, nullptr);
  BxIOPoint* point = nullptr;
  if (!check_point_arg(L, 1, &point)) return kBxRaise;
  lua_pushnumber(L, point->read());
  return 1;
}

int bxl_io_set_pin(lua_State* L) {
  size_t len = 0;
  const char* path = luaL_checklstring(L, 1, &len);
  const bool is_boolean = lua_type(L, 2) == LUA_TBOOLEAN;
  // A boolean becomes 1.0 or 0.0 and a number is written as it is, so 0 means off here, unlike in
  // bxl_io_set_signal. A nil or missing value raises.
  const double value = is_boolean ? (lua_toboolean(L, 2) ? 1.0 : 0.0) : luaL_checknumber(L, 2);
  BxIOPoint* point = nullptr;
  if (!check_point_arg(L, 1, &point)) return kBxRaise;
  if (point->kind() != kBxIOOutput) {
    return bx_push_error(L, "'" + std::string(path, len) + "' is an input, not an output");
  }
  // Checked directly before the write, after the path and direction errors, the same order as for
  // signals.
  if (script_stop_requested(L)) return push_stop_error(L);
  point->write(value);
  return 0;
}

int bxl_io_wait_pin(lua_State* L) {
  luaL_checklstring(L, 1, nullptr);
  luaL_checkany(L, 2);
  // Lua truth again: passing 0 waits for the on state, so a script must pass false or nil to wait
  // for off.
  const bool wanted = lua_toboolean(L, 2) != 0;
  const double timeout_s = wait_timeout(L, 3);
  BxIOPoint* point = nullptr;
  if (!check_point_arg(L, 1, &point)) return kBxRaise;
  const BxIOPointPredicate predicate{point, wanted};
  const bool reached = wait_until_or_stop(L, script_tp(L), predicate, timeout_s);
  if (!reached && script_stop_requested(L)) return push_stop_error(L);
  lua_pushboolean(L, reached);
  return 1;
}
