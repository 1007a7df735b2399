// bx functions that run G-code on the script's thread: single lines, program
// files and the probing helper.

#include <cctype>
#include <cstring>
#include <string>

#include "interp/interp.h"
#include "io/io_catalogue.h"
#include "planner/planner.h"
#include "scripting/bx_functions.h"
#include "scripting/interp_view.h"
#include "scripting/lua_guard.h"
#include "scripting/script_context.h"
#include "scripting/script_waits.h"
#include "scripting/text_format.h"

namespace {

// The position of a letter is its axis index, X = 0 to W = 8. It is used both ways: letter to
// index for the argument, index to letter for the G-code line.
constexpr const char* kAxisLetters = "XYZABCUVW";
// The interpreter's line buffer of the probing helper; a longer line would
// lose its end (the feed), so it is refused instead.
constexpr size_t kProbeLineMax = 95;

// A missing register reads 0.0. The probing code then refuses it as a distance or feed and takes
// it as "no retract". The catalogue must not be null.
double register_value(BxIO* io, const char* path) {
  BxIOPoint* point = io->find_point_path(path);
  return point != nullptr ? point->read() : 0.0;
}

struct ProbeModes {
  bool absolute = true;
  bool inches = false;
};

// Undoes just what the probing line changed: G90 if it switched to G91, G20 if it switched to G21.
// The results are dropped, so a failure here does not replace the error the caller reports.
void restore_probe_modes(BxInterp* interp, const ProbeModes& modes) {
  if (modes.absolute) (void)interp->run_line("G90");
  if (modes.inches) (void)interp->run_line("G20");
}

// Axis argument: an index, or one letter of XYZABCUVW in either case.
int probe_axis_index(lua_State* L, int* index) {
  // Tests the actual type, so the string "1" counts as a letter and is refused. A return of 0
  // means that the index is set; it is not a number of Lua results.
  if (lua_type(L, 1) == LUA_TNUMBER) {
    const lua_Integer i = lua_tointeger(L, 1);
    if (i < 0 || i > 8) {
      return bx_push_error(L, "probe_axis: axis index " + std::to_string(i) + " is outside 0..8");
    }
    *index = static_cast<int>(i);
    return 0;
  }
  size_t len = 0;
  const char* text = lua_tolstring(L, 1, &len);
  // The zero byte is excluded because strchr would find the string's terminator and yield axis 9.
  const char* hit = len == 1 && text[0] != '\0'
                        ? std::strchr(kAxisLetters, std::toupper(static_cast<unsigned char>(text[0])))
                        : nullptr;
  if (hit == nullptr) {
    return bx_push_error(L, "probe_axis: '" + std::string(text, len) + "' is not an axis letter");
  }
  *index = static_cast<int>(hit - kAxisLetters);
  return 0;
}

}  // namespace

int bxl_exec_line(lua_State* L) {
  size_t len = 0;
  const char* line = luaL_checklstring(L, 1, &len);
  if (script_stop_requested(L)) return push_stop_error(L);
  BxInterp* interp = script_interp(L);
  if (interp == nullptr) return bx_push_error(L, "exec_line: this script has no interpreter");
  // Room in the planner's queue first, waited for here where a stop ends
  // the wait: inside the planner a line waits until a quarter of the queue
  // has run, and a stop would wait with it while the queue moves the machine.
  if (BxTP* tp = script_tp(L)) {
    (void)wait_until_or_stop(
        L, tp, [tp] { return tp->queue_takes_command(); }, 0.0);
    // The result of the wait is dropped; this check decides whether the line may still run.
    if (script_stop_requested(L)) return push_stop_error(L);
  }
  // The view points into Lua's own string, which stays valid because it remains on the stack as
  // argument 1.
  const BxResult<void> result = interp->run_macro_line(std::string_view(line, len));
  if (!result.ok()) return bx_push_error(L, "exec_line: " + result.error().message);
  return 0;
}

int bxl_exec_file(lua_State* L) {
  size_t len = 0;
  const char* path = luaL_checklstring(L, 1, &len);
  // A stop that is already pending keeps the file from being started at all.
  if (script_stop_requested(L)) return push_stop_error(L);
  BxInterp* interp = script_interp(L);
  if (interp == nullptr) return bx_push_error(L, "exec_file: this script has no interpreter");
  const BxResult<void> result = interp->run_file(std::string(path, len));
  if (!result.ok()) return bx_push_error(L, "exec_file: " + result.error().message);
  return 0;
}

int bxl_probe_axis(lua_State* L) {
  // Argument types first: a wrong one raises the standard argument error.
  if (lua_type(L, 1) == LUA_TNUMBER) {
    // Raises for a number such as 1.5, so the later lua_tointeger in probe_axis_index converts
    // without loss.
    luaL_checkinteger(L, 1);
  } else {
    luaL_checklstring(L, 1, nullptr);
  }
  const double direction_arg = luaL_checknumber(L, 2);
  // Absent or nil means "use the register". An explicit 0 is kept apart from that and is refused
  // below, not replaced.
  const bool has_distance = !lua_isnoneornil(L, 3);
  const double distance_arg = luaL_optnumber(L, 3, 0.0);
  const bool has_feed = !lua_isnoneornil(L, 4);
  const double feed_arg = luaL_optnumber(L, 4, 0.0);

  BxIO* io = script_io(L);
  BxInterp* interp = script_interp(L);
  if (io == nullptr) return bx_push_error(L, "probe_axis: no I/O catalogue");
  if (interp == nullptr) return bx_push_error(L, "probe_axis: this script has no interpreter");
  int axis = 0;
  // The message is already on the stack, so nothing more may be pushed before returning.
  if (probe_axis_index(L, &axis) == kBxRaise) return kBxRaise;
  if (direction_arg == 0.0) return bx_push_error(L, "probe_axis: direction must be nonzero (-1 or +1)");
  // Only the sign counts: -0.3 probes as -1, and 5 as +1.
  const double direction = direction_arg < 0.0 ? -1.0 : 1.0;

  const double distance = has_distance ? distance_arg : register_value(io, "core/probe/Distance");
  const double feed = has_feed ? feed_arg : register_value(io, "core/probe/Feed");
  const double retract = register_value(io, "core/probe/Retract");
  // Written as a negation so that NaN is refused together with zero and negative values.
  if (!(distance > 0.0)) {
    return bx_push_error(
        L, "probe_axis: probe distance is " + bx_general4(distance) + " \u2014 set core/probe/Distance");
  }
  if (!(feed > 0.0)) {
    return bx_push_error(L, "probe_axis: probe feed is " + bx_general4(feed) + " \u2014 set core/probe/Feed");
  }

  ProbeModes modes;
  // Both modes are read under one hold of the lock, so they belong together. The returned 0 has no
  // use beyond giving read_interp a result type.
  read_interp(interp, 0, [&](const BxInterpState& s) {
    modes.absolute = s.distance_mode == 0;
    modes.inches = s.units == Inches;
    return 0;
  });
  const char letter = kAxisLetters[axis];
  // Example: in inches and absolute mode, Z with direction -1, distance 10 and feed 50 gives "G21
  // G91 G38.2 Z-10.0000 F50.0000". Distance and feed are thus in millimetres whatever the
  // program's units are.
  const std::string line = std::string(modes.inches ? "G21 " : "") + (modes.absolute ? "G91 " : "") +
                           "G38.2 " + letter + bx_fixed(direction * distance, 4) + " F" + bx_fixed(feed, 4);
  if (line.size() > kProbeLineMax) {
    return bx_push_error(L, "probe_axis: probe distance or feed is too large to write as a G-code line");
  }
  const BxResult<void> probed = interp->run_line(line);
  if (!probed.ok()) {
    // Restored on failure too, since the line may already have switched the modes.
    restore_probe_modes(interp, modes);
    return bx_push_error(L, "probe_axis: " + probed.error().message);
  }
  // Must be read before the retract, which moves the axis away from where the probing ended.
  const double result =
      read_interp(interp, 0.0, [axis](const BxInterpState& s) { return pose_axis(s.work_pos, axis); });
  if (retract > 0.0) {
    // Runs while G91 and G21 are still in force, so the value is a distance in millimetres away
    // from the surface: after probing in -Z, a retract of 2 gives "G0 Z2.0000". Restoring the
    // modes earlier could turn it into an absolute target.
    const BxResult<void> back =
        interp->run_line(std::string("G0 ") + letter + bx_fixed(-direction * retract, 4));
    // Comes before the error check, so a failed retract also gives the modes back.
    restore_probe_modes(interp, modes);
    if (!back.ok()) return bx_push_error(L, "probe_axis retract: " + back.error().message);
  } else {
    restore_probe_modes(interp, modes);
  }
  lua_pushnumber(L, result);
  return 1;
}
