// The interpreter's modal state, positions, parameters and tool table for
// hosts. Every access holds the interpreter's state lock, so a value is never
// read half-written by the running program (which holds it one line at a time).

#include <string>
#include <utility>
#include <vector>

#include "api/export_edge.h"
#include "bxcore/interp_api.h"
#include "interp/interp.h"

using bx::api::guard;
using bx::api::guard_void;

namespace {

// f(state) under the state lock; the fallback for a null interpreter or an
// exception.
template <typename R, typename F>
R read_state(BxInterp* interp, R fallback, F&& f) noexcept {
  // The lock belongs to the interpreter itself, so with a null pointer there is nothing to hold;
  // the fallback goes back before anything is dereferenced.
  if (!interp) return fallback;
  // The callers' lambdas return by value, so a pose or number is copied out while the lock is
  // still held and no reference into the state escapes. R comes from the fallback, which therefore
  // also fixes the type of the result.
  return guard(fallback, [&] { return interp->with_state_locked([&] { return f(interp->state()); }); });
}

// The counterpart of read_state for changes: f gets the state by reference under the same lock.
// Nothing is returned, so a caller that must know whether a value was stored has to read it back.
template <typename F>
void write_state(BxInterp* interp, F&& f) noexcept {
  if (!interp) return;
  guard_void([&] { interp->with_state_locked([&] { f(interp->state()); }); });
}

// Passed to guard as the fallback, so it is built on each call before the table is touched and
// goes out only if the guarded call throws. The function name leads the text, as in
// "bxAPI_get_tool: the tool table could not be reached".
BxError table_unavailable(const char* function) {
  return BxError(kBxErrIo, std::string(function) + ": the tool table could not be reached", 0);
}

// Carries the same code as table_unavailable, so only the text tells a null interpreter from a
// failed table access.
BxError null_interpreter(const char* function) {
  return BxError(kBxErrIo, std::string(function) + ": interpreter must not be null", 0);
}

}  // namespace

// A stored unit other than Inches is reported as Millimetres, which is also the fallback, so
// callers need to handle just these two values.
BxUnits bxAPI_units(BxInterp* interp) {
  return read_state(interp, Millimetres,
                    [](const BxInterpState& s) { return s.units == Inches ? Inches : Millimetres; });
}

double bxAPI_feed_rate(BxInterp* interp) {
  return read_state(interp, 0.0, [](const BxInterpState& s) { return s.feed_rate; });
}

double bxAPI_spindle_rpm(BxInterp* interp) {
  return read_state(interp, 0.0, [](const BxInterpState& s) { return s.spindle_speed; });
}

int bxAPI_current_tool(BxInterp* interp) {
  return read_state(interp, 0, [](const BxInterpState& s) { return s.current_tool; });
}

// Negative numbers are stored as 0: -3 becomes 0, while 5 stays 5. The selected tool is left as it
// is.
void bxAPI_set_current_tool(BxInterp* interp, int tool) {
  write_state(interp, [tool](BxInterpState& s) { s.current_tool = tool < 0 ? 0 : tool; });
}

int bxAPI_selected_tool(BxInterp* interp) {
  return read_state(interp, 0, [](const BxInterpState& s) { return s.selected_tool; });
}

int bxAPI_get_active_wcs(BxInterp* interp) {
  return read_state(interp, 0, [](const BxInterpState& s) { return s.active_wcs; });
}

BxPose bxAPI_get_wcs_offset(BxInterp* interp, int index) {
  // One unsigned comparison rejects both ends of the range: -1 turns into a huge number and fails
  // just as kBxWorkOffsetCount itself does. The index counts from 0, and a bad one gives a default
  // pose without taking the lock.
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kBxWorkOffsetCount)) return BxPose();
  return read_state(interp, BxPose(),
                    [index](const BxInterpState& s) { return s.wcs_offsets[static_cast<size_t>(index)]; });
}

bool bxAPI_get_g92_active(BxInterp* interp) {
  return read_state(interp, false, [](const BxInterpState& s) { return s.g92_active; });
}

// Returns the stored offset whether or not g92_active is set, so a host needs bxAPI_get_g92_active
// as well. Those are two separate holds of the lock, and a program line may run between them.
BxPose bxAPI_get_g92_offset(BxInterp* interp) {
  return read_state(interp, BxPose(), [](const BxInterpState& s) { return s.g92_offset; });
}

bool bxAPI_get_tlo_active(BxInterp* interp) {
  // Tool centre point mode takes precedence: with tcp_active set this is false even if tlo_mode is
  // nonzero, although bxAPI_get_tlo_offset still returns the stored offset.
  return read_state(interp, false, [](const BxInterpState& s) { return s.tlo_mode != 0 && !s.tcp_active; });
}

BxPose bxAPI_get_tlo_offset(BxInterp* interp) {
  return read_state(interp, BxPose(), [](const BxInterpState& s) { return s.tlo_offset; });
}

bool bxAPI_get_tcp_active(BxInterp* interp) {
  return read_state(interp, false, [](const BxInterpState& s) { return s.tcp_active; });
}

BxPose bxAPI_position_machine(BxInterp* interp) {
  return read_state(interp, BxPose(), [](const BxInterpState& s) { return s.machine_pos; });
}

BxPose bxAPI_position_work(BxInterp* interp) {
  return read_state(interp, BxPose(), [](const BxInterpState& s) { return s.work_pos; });
}

double bxAPI_param_get(BxInterp* interp, int n) {
  return read_state(interp, 0.0, [&](const BxInterpState& s) {
    double fixture = 0.0;
    // The fixture lookup comes first and its value wins over the table. Otherwise valid numbers
    // run from 1 to size - 1: with 100 entries, 99 is the last one read from the table, while 0
    // and 100 give 0.0.
    if (interp->fixture_param_get(n, fixture)) return fixture;
    return n >= 1 && static_cast<size_t>(n) < s.params.size() ? s.params[static_cast<size_t>(n)] : 0.0;
  });
}

void bxAPI_param_set(BxInterp* interp, int n, double value) {
  write_state(interp, [n, value](BxInterpState& s) {
    // The table is never grown here; a number outside 1 to size - 1 is dropped without a sign to
    // the caller.
    if (n >= 1 && static_cast<size_t>(n) < s.params.size()) s.params[static_cast<size_t>(n)] = value;
  });
}

double bxAPI_named_param_get(BxInterp* interp, std::string name) {
  return read_state(interp, 0.0, [&](const BxInterpState& s) {
    // Looking up with find adds no entry for an unknown name. A missing name reads as 0.0, the
    // same as a stored zero.
    const auto it = s.named_params.find(name);
    return it == s.named_params.end() ? 0.0 : it->second;
  });
}

void bxAPI_named_param_set(BxInterp* interp, std::string name, double value) {
  // The subscript creates the entry if the name is new and overwrites it otherwise. The name may
  // be moved from because this is its last use.
  write_state(interp, [&](BxInterpState& s) { s.named_params[std::move(name)] = value; });
}

// Does not go through read_state because the table is reached by the interpreter's own methods,
// and a failure has to go out as an error instead of a default value.
BxResult<BxTool> bxAPI_get_tool(BxInterp* interp, int pocket) {
  if (!interp) return null_interpreter("bxAPI_get_tool");
  return guard(BxResult<BxTool>(table_unavailable("bxAPI_get_tool")),
               [&] { return interp->with_state_locked([&] { return interp->get_tool(pocket); }); });
}

BxResult<void> bxAPI_set_tool(BxInterp* interp, int pocket, const BxTool& tool) {
  if (!interp) return null_interpreter("bxAPI_set_tool");
  return guard(BxResult<void>(table_unavailable("bxAPI_set_tool")),
               [&] { return interp->with_state_locked([&] { return interp->set_tool(pocket, tool); }); });
}

BxResult<void> bxAPI_load_tool_file(BxInterp* interp, std::string path) {
  if (!interp) return null_interpreter("bxAPI_load_tool_file");
  // The fallback covers the whole sequence, so an exception while the file is being read also
  // comes back as the tool table error.
  return guard(BxResult<void>(table_unavailable("bxAPI_load_tool_file")), [&] {
    // Read before the state lock is taken: a running program never waits
    // for the file.
    std::string text;
    // A failed read leaves with its own error before the lock is taken, so the table is not
    // touched.
    if (auto read = BxInterp::read_tool_file(path, text); !read.ok()) return read;
    return interp->with_state_locked([&] { return interp->load_tool_text(path, text); });
  });
}

int bxAPI_tool_count(BxInterp* interp) {
  if (!interp) return 0;
  return guard(0, [&] { return interp->with_state_locked([&] { return interp->tool_count(); }); });
}

void bxAPI_tool_each(BxInterp* interp, std::function<bool(int pocket, const BxTool& tool)> fn) {
  const auto visit = std::move(fn);  // released before returning
  // Calling an empty std::function throws std::bad_function_call, so it is turned away before the
  // table is copied.
  if (!interp || !visit) return;
  guard_void([&] {
    // The callback runs on a copy, without the state lock: it may take long
    // or wait for the interpreter.
    const std::vector<BxTool> tools = interp->with_state_locked([&] { return interp->tools(); });
    // Pocket 0 is never visited, and the loop ends at the table's size or kBxToolPockets,
    // whichever is smaller: a table of 4 entries gives at most pockets 1, 2 and 3.
    for (size_t p = 1; p < tools.size() && p < static_cast<size_t>(kBxToolPockets); ++p) {
      // The order of the two tests matters: an entry without a positive pocket number is skipped
      // without a call, and only a false from the callback ends the loop. The callback is given
      // the index, not the entry's own pocket field.
      if (tools[p].pocket > 0 && !visit(static_cast<int>(p), tools[p])) break;
    }
  });
}
