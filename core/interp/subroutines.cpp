// O-word subroutines and M98/M99 subprograms. An O-word call saves #1..#30
// and passes its arguments there; M98 runs a subprogram of the same file
// (its "O<n>" line) or, when the file has none, the file "o<n>.ngc" or
// "O<n>.ngc" in the program's own folder as a nested run.

#include "interp/subroutines.h"

#include <algorithm>
#include <utility>

#include "interp/handler_support.h"
#include "platform/regular_file.h"

using bx::interp::concat;
using bx::interp::int_text;

namespace {

constexpr int32_t kArgParams = 30;

}  // namespace

std::string bx::interp::file_if_readable(const std::string& path) {
  return bx::platform::check_regular_file(path) == bx::platform::FileRefusal::kNone ? path : std::string();
}

BxResult<void> bx::interp::call_oword_sub(BxInterp& in, const BxBlock& b, int32_t& index) {
  const auto target = in.flow.o_sub_of.find(b.o_name);
  if (target == in.flow.o_sub_of.end()) {
    return bx_error_gcode(concat({"Undefined subroutine: O", b.o_name}), b.line);
  }
  auto& calls = in.frames.call_frames;
  if (static_cast<int32_t>(calls.size()) >= kBxMaxCallDepth) {
    return bx_error_gcode(
        concat({"O", b.o_name, " CALL: subroutine calls are nested more than ", int_text(kBxMaxCallDepth),
                " deep; a subroutine that calls itself needs a condition that ends the "
                "recursion"}),
        b.line);
  }
  std::vector<double>& params = in.state().params;
  BxCallFrame frame;
  frame.return_index = index + 1;
  std::copy(params.begin() + 1, params.begin() + 1 + kArgParams, frame.saved_params.begin());
  calls.push_back(frame);
  const size_t n = std::min<size_t>(b.args.size(), kArgParams);
  for (size_t k = 0; k < n; ++k) params[k + 1] = b.args[k];
  index = target->second + 1;
  return BxResult<void>();
}

void bx::interp::return_from_oword_sub(BxInterp& in, int32_t& index) {
  auto& calls = in.frames.call_frames;
  if (calls.empty()) {
    ++index;
    return;
  }
  // IF chains of the call being left are over, whatever branch it left from.
  in.frames.o_taken.erase_depth(static_cast<int32_t>(calls.size()));
  const BxCallFrame frame = calls.back();
  calls.pop_back();
  std::copy(frame.saved_params.begin(), frame.saved_params.end(), in.state().params.begin() + 1);
  index = frame.return_index;
}

namespace {

// What a subprogram file run replaces, kept to be put back afterwards.
struct SavedFlow {
  BxFlowTables tables;
  std::vector<BxCallFrame> call_frames;
  BxTakenChains o_taken;
  std::vector<BxSubFrame> m98_frames;
  std::string program_folder;
};

SavedFlow save_flow(BxInterp& in) {
  return SavedFlow{std::move(in.flow), std::move(in.frames.call_frames), std::move(in.frames.o_taken),
                   std::move(in.frames.m98_frames), in.program_folder};
}

void restore_flow(BxInterp& in, SavedFlow& saved) {
  in.flow = std::move(saved.tables);
  in.frames.call_frames = std::move(saved.call_frames);
  in.frames.o_taken = std::move(saved.o_taken);
  in.frames.m98_frames = std::move(saved.m98_frames);
  in.program_folder = std::move(saved.program_folder);
}

std::string sub_file_name(const BxInterp& in, const char* letter, int32_t program) {
  return concat({in.program_folder, letter, int_text(program), ".ngc"});
}

std::string sub_file_for(const BxInterp& in, int32_t program) {
  if (program < 0) return std::string();
  for (const char* letter : {"o", "O"}) {
    std::string path = bx::interp::file_if_readable(sub_file_name(in, letter, program));
    if (!path.empty()) return path;
  }
  return std::string();
}

// Names a candidate that is there but is no file to read, so the operator
// is not left looking for a file that seems to exist.
BxError sub_file_missing(const BxInterp& in, const BxBlock& b) {
  std::string text = concat({"M98: sub file not found for P", int_text(b.m98_program)});
  if (b.m98_program >= 0) {
    for (const char* letter : {"o", "O"}) {
      const std::string path = sub_file_name(in, letter, b.m98_program);
      const char* why = bx::platform::file_refusal_text(bx::platform::check_regular_file(path));
      if (*why == '\0') continue;
      text = concat({text, " (", path, " ", why, ")"});
      break;
    }
  }
  return bx_error_gcode(text, b.line);
}

// Runs the file repeats times as a nested run between this line and the
// next; the caller's tables come back whatever the runs did, so a run that
// skips failing lines goes on with its own program.
BxResult<void> run_sub_file(BxInterp& in, const std::string& path, int32_t repeats) {
  SavedFlow saved = save_flow(in);
  ++in.frames.file_depth;
  BxResult<void> result;
  {
    BxStateUnlocked unlocked(in.state_lock());
    for (int32_t k = 0; k < repeats && !in.aborting() && !in.program_ended; ++k) {
      if (k > 0 && in.run_check_stops(true)) break;
      result = in.run_called_file(path);
      if (!result.ok()) break;
    }
  }
  --in.frames.file_depth;
  restore_flow(in, saved);
  return result;
}

BxError nesting_error(const BxBlock& b, const char* what, int32_t limit, const char* remedy) {
  return bx_error_gcode(concat({"M98 P", int_text(b.m98_program), ": ", what, " nested more than ",
                                int_text(limit), " deep; ", remedy}),
                        b.line);
}

}  // namespace

BxResult<void> bx::interp::call_m98(BxInterp& in, const BxBlock& b, int32_t& index) {
  const int32_t repeats = b.m98_repeats < 1 ? 1 : b.m98_repeats;
  for (const auto& [line, number] : in.flow.program_numbers) {
    if (line <= index || number != b.m98_program) continue;
    if (static_cast<int32_t>(in.frames.m98_frames.size()) >= kBxMaxCallDepth) {
      return nesting_error(b, "subprogram calls are", kBxMaxCallDepth,
                           "end each subprogram with M99 before it calls again");
    }
    in.frames.m98_frames.push_back(BxSubFrame{line, index + 1, repeats - 1});
    index = line + 1;
    return BxResult<void>();
  }
  const std::string path = sub_file_for(in, b.m98_program);
  if (path.empty()) return sub_file_missing(in, b);
  if (in.frames.file_depth >= kBxMaxFileDepth) {
    return nesting_error(b, "subprogram files are", kBxMaxFileDepth,
                         "a subprogram file that calls itself needs a condition that ends the recursion");
  }
  auto result = run_sub_file(in, path, repeats);
  if (!result.ok()) return result;
  ++index;
  return BxResult<void>();
}

void bx::interp::return_m99(BxInterp& in, int32_t& index, int32_t line_count) {
  auto& subs = in.frames.m98_frames;
  if (subs.empty()) {
    index = line_count;
    return;
  }
  BxSubFrame& top = subs.back();
  if (top.repeats_left < 1) {
    index = top.return_index;
    subs.pop_back();
  } else {
    --top.repeats_left;
    index = top.sub_line + 1;
  }
}
