// The preview runs: the machine's interpreter settings (and, for the
// extended preview, its kinematics) on a private interpreter that runs the
// program on the caller's thread into a preview sink, skipping failing blocks.

#include <memory>
#include <string>

#include "api/export_edge.h"
#include "api/preview_run.h"
#include "bxcore/preview.h"
#include "bxcore/settings_loaders.h"
#include "config/machine_loaders.h"
#include "interp/interp.h"

namespace {

// Folds a run's result into the integer of the exported interface: 0 for success, otherwise the
// error's own code.
int run_code(const BxResult<void>& r) { return r.ok() ? 0 : r.error().code; }

}  // namespace

// Sets up the sink, then the configuration, then the interpreter, runs the program to its end or
// to a stop, and copies the counters out. The early -1 for an empty program path or a null
// callback leaves *result untouched, so callers that read it must fill it beforehand.
int bx::api::run_preview_ex(const std::string& config_path, const std::string& program_path,
                            BxPreviewPoseFn callback, void* user, int max_arc_segments,
                            BxPreviewLineFn line_callback, void* line_user, const BxPreviewOptions* options,
                            BxPreviewResult* result, int32_t max_iterations) {
  if (program_path.empty() || callback == nullptr) return -1;
  // Declared before the interpreter, which keeps a pointer to it, so it is destroyed after the
  // interpreter.
  PreviewSinkEx sink(callback, user, max_arc_segments, line_callback, line_user);
  if (options != nullptr) {
    sink.max_points = options->max_points;
    sink.cancel = options->cancel;
  }
  BxInterpConfig config;
  // With an empty configuration path the interpreter settings, the kinematics and the tool length
  // all stay at their defaults.
  if (!config_path.empty()) {
    bxAPI_interp_config_load_json(config_path, &config);
    bx_kin_load_json(config_path, &sink.kinematics);
    sink.preview_tool_length = load_preview_tool_length(config_path);
  }
  // The interpreter applies the kinematics itself, so the sink sees joints.
  config.tcp_in_tp = false;
  config.max_iterations = max_iterations;

  auto interp = std::make_unique<BxInterp>(config, &sink);
  // Copies what bx_kin_load_json put into the sink, so the load must come first; sink and
  // interpreter then work from the same kinematics.
  interp->kinematics = sink.kinematics;
  if (options != nullptr) {
    // The angle is stored first because apply_plate_angle takes no argument and works from the
    // interpreter's own state.
    interp->last_plate_angle = options->plate_angle;
    interp->apply_plate_angle();
  }
  interp->keep_going = true;
  // The link runs both ways during the run: the interpreter emits into the sink, and the sink can
  // look back at the interpreter. It is cut again before the interpreter is destroyed.
  sink.interp = interp.get();
  // Every line read and every step of a cycle's loops, drawn or not.
  interp->run_check = [&sink](bool looping) { return sink.check_stop(looping); };
  const int code = run_code(interp->run_file(program_path));

  // Filled in for failed and stopped runs too, and while the interpreter that holds the skip
  // counters is still alive.
  if (result != nullptr) {
    result->skipped_lines = interp->skipped_lines;
    result->first_skipped_line = interp->first_skipped_line;
    result->stop_reason = sink.stop_reason;
    result->loop_line = sink.loop_line;
    result->points_processed = sink.points_processed;
  }
  sink.interp = nullptr;
  // A run the sink stopped counts as completed: with a nonzero stop_reason the return is 0 even if
  // run_file gave an error code. Callers tell a stopped run from a finished one by
  // result->stop_reason.
  return sink.stop_reason != 0 ? 0 : code;
}

// The plain preview takes only the interpreter settings from the configuration: no kinematics,
// plate angle, cancel option or skip counts. It returns -1 for refused arguments as well as for a
// failure caught by guard.
BX_API int bxAPI_run_preview(const std::string& config_path, const std::string& program_path,
                             BxPreviewPointFn callback, void* user, int max_arc_segments) {
  return bx::api::guard(-1, [&] {
    if (program_path.empty() || callback == nullptr) return -1;
    PreviewSink sink(callback, user, max_arc_segments);
    BxInterpConfig config;
    if (!config_path.empty()) bxAPI_interp_config_load_json(config_path, &config);
    BxInterp interp(config, &sink);
    interp.keep_going = true;
    return run_code(interp.run_file(program_path));
  });
}

extern "C" BX_API int bx_run_preview_ex(const char* config_path, const char* program_path,
                                        BxPreviewPoseFn callback, void* user, int max_arc_segments,
                                        BxPreviewLineFn line_callback, void* line_user,
                                        const BxPreviewOptions* options, BxPreviewResult* result) {
  return bx::api::guard(-1, [&] {
    // The block limit is not passed, so it stays at the declared default of 0.
    return bx::api::run_preview_ex(std::string(bx::api::text_or_empty(config_path)),
                                   std::string(bx::api::text_or_empty(program_path)), callback, user,
                                   max_arc_segments, line_callback, line_user, options, result);
  });
}

extern "C" BX_API int bx_run_preview_counts(const char* config_path, const char* program_path,
                                            BxPreviewPoseFn callback, void* user, int max_arc_segments,
                                            BxPreviewLineFn line_callback, void* line_user,
                                            int* skipped_lines, int* first_skipped_line) {
  BxPreviewResult result;
  // Set before the run because a refused call returns without writing the result; the caller then
  // gets 0 skipped lines and -1 as the first one.
  result.skipped_lines = 0;
  result.first_skipped_line = -1;
  const int code = bx_run_preview_ex(config_path, program_path, callback, user, max_arc_segments,
                                     line_callback, line_user, nullptr, &result);
  if (skipped_lines != nullptr) *skipped_lines = result.skipped_lines;
  if (first_skipped_line != nullptr) *first_skipped_line = result.first_skipped_line;
  return code;
}
