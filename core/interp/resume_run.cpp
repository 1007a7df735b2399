// Starting a program part-way. The lines before the chosen line are replayed
// without motion so that modal state, offsets, tool, parameters and the flow
// of the program (open subroutine calls, taken branches) are what the program
// would have built; then the machine is brought back onto the path when asked
// (Return on Path, with a pierce for torches) and the program runs on from
// the line. Every move made here passes the same checks as a programmed move.

#include <string_view>
#include <vector>

#include "interp/interp.h"
#include "interp/numeric.h"
#include "interp/planner_link.h"

using bx::interp::concat;
using bx::interp::int_text;

namespace {

BxError not_reached(int32_t n) {
  return bx_error_gcode(concat({"Line ", int_text(n),
                                " is not reached by the program: a jump or the program end passes over it. "
                                "Choose a line the program runs"}),
                        n);
}

}  // namespace

void BxInterp::clear_reentry_point() { reentry_valid = false; }

BxMaybeError BxInterp::run_resume(const std::string& path, int32_t line, bool replay,
                                  const std::shared_ptr<const BxResumeAt>& resume_at,
                                  const std::shared_ptr<const BxPose>& start_pose) {
  const int32_t n = line + 1;
  replay = replay || resume_at != nullptr || spindle_is_torch();
  BxProgram program;
  {
    BxStateGuard guard(state_lock_);
    torch_on = false;
  }
  auto loaded = load_program(path, program);
  if (!loaded.ok()) return loaded.error();
  if (aborting()) return std::nullopt;
  BxLineCache cache;
  start_file(path, program.lines, cache);

  const bool replayed = replay && line > 0;
  if (replayed) {
    if (auto err = replay_before(program.lines, cache, line)) return err;
    if (aborting()) return std::nullopt;
  }

  {
    BxStateGuard guard(state_lock_);
    if (spindle_is_torch() && torch_on && (resume_at == nullptr || !resume_at->pierce)) {
      return bx_error_gcode(concat({"Line ", int_text(n),
                                    " is inside a cut, with the torch off. Use Cycle Start after a stop, Run "
                                    "From Line, or Return on Path: they pierce first"}),
                            n);
    }
  }

  // Re-entry lines run as programs of their own; the flow the replay built
  // belongs to the program and comes back after them.
  const BxFlowFrames replay_frames = frames;
  if (resume_at != nullptr) {
    if (auto err = return_on_path(*resume_at, line)) return err;
  } else {
    BxStateGuard guard(state_lock_);
    if (start_pose != nullptr) {
      state_.machine_pos = *start_pose;
      state_.work_pos = machine_to_work(state_, state_.machine_pos);
      set_work_offset_to_sink();
    } else if (planner_ != nullptr) {
      state_.machine_pos = bx::interp::planner_commanded_position(planner_);
      state_.work_pos = machine_to_work(state_, state_.machine_pos);
    }
  }

  if (line >= static_cast<int32_t>(program.lines.size())) return std::nullopt;
  {
    BxStateGuard guard(state_lock_);
    if (replayed) {
      frames = replay_frames;
      keep_flow_frames = true;
    }
  }
  auto result = run_lines(program.lines, cache, line, -1);
  if (!result.ok()) return result.error();
  return std::nullopt;
}

// Replays lines 0 .. line - 1 without motion. A replay that fails, or that
// never gets to the line, leaves the state and the tool table as they were.
BxMaybeError BxInterp::replay_before(const BxProgramLines& lines, BxLineCache& cache, int32_t line) {
  BxInterpState saved_state;
  std::vector<BxTool> saved_tools;
  {
    BxStateGuard guard(state_lock_);
    saved_state = state_;
    saved_tools = tools_;
    replaying = true;
  }
  auto result = run_lines(lines, cache, 0, line);
  BxStateGuard guard(state_lock_);
  replaying = false;
  if (abort_.load()) return std::nullopt;
  if (result.ok() && stop_line_reached) return std::nullopt;
  state_ = std::move(saved_state);
  tools_ = std::move(saved_tools);
  if (!result.ok()) return result.error();
  return not_reached(line + 1);
}
