#pragma once
// Tool-path preview: a program runs through a private interpreter on the
// caller's thread into a sink that moves nothing and only reports geometry.
// Straight moves become one point each, arcs a chain of points within a
// chord error of 0.01; every point goes to the host's callback. Everything,
// callbacks included, runs on the caller's thread.

#include <cstdint>
#include <string>
#include <vector>

#include "bxcore/export.h"
#include "bxcore/kinematics.h"
#include "bxcore/sink.h"
#include "bxcore/types.h"

class BxInterp;

// Point kinds: 0 rapid (and a released held point), 1 feed move, 2 arc point.
enum BxPreviewPointKind : int { kBxPreviewRapid = 0, kBxPreviewFeed = 1, kBxPreviewArc = 2 };

using BxPreviewPointFn = void (*)(double x, double y, double z, int kind, void* user);
using BxPreviewPoseFn = void (*)(const BxPose* point, int kind, int tool, void* user);
using BxPreviewLineFn = void (*)(int line, void* line_user);

// Points in X, Y, Z work coordinates.
class BX_API PreviewSink : public BxSink {
 public:
  PreviewSink(BxPreviewPointFn callback, void* user, int max_arc_segments);
  ~PreviewSink() override;

  void straight_move(const BxPose& target, double feed, bool rapid) override;
  void arc_move(const BxPose& end, const double centre[3], bool ccw, int plane, double feed) override;
  void set_work_offset(const BxPose& offset) override;
  // A probe move draws nothing but leaves the tool at its target.
  void probe_move(const BxPose& target, double feed, bool toward, int probe) override;

  BxPreviewPointFn point_callback = nullptr;
  void* user = nullptr;
  int max_arc_segments = 256;
  BxPose current;  // machine coordinates
  BxPose origin;   // last work offset received
};

// Options of the extended preview (all optional).
struct BxPreviewOptions {
  int64_t max_points = 0;    // 0 or less: no limit
  int* cancel = nullptr;     // non-zero value: stop at the next line
  double plate_angle = 0.0;  // degrees
};

// Counters of an extended preview run.
struct BxPreviewResult {
  int32_t skipped_lines = 0;
  int32_t first_skipped_line = 0;
  int32_t stop_reason = 0;  // 0 ran to the end, 1 point limits, 2 cancelled
  int32_t loop_line = 0;
  int64_t points_processed = 0;
};

// Nine-axis points with the tool in the spindle, five-axis tool-tip display,
// line callback, cancellation and the loop hold.
class BX_API PreviewSinkEx : public BxSink {
 public:
  PreviewSinkEx(BxPreviewPoseFn callback, void* user, int max_arc_segments, BxPreviewLineFn line_callback,
                void* line_user);
  ~PreviewSinkEx() override;

  void straight_move(const BxPose& target, double feed, bool rapid) override;
  void arc_move(const BxPose& end, const double centre[3], bool ccw, int plane, double feed) override;
  void select_tool(int tool) override;
  void change_tool() override;
  void set_line_number(int line) override;
  void set_work_offset(const BxPose& offset) override;
  void probe_move(const BxPose& target, double feed, bool toward, int probe) override;

  // The pose the host sees for a pose the interpreter sent.
  BxPose output_pose(const BxPose& p) const;
  // The point filter: bounding box, loop hold and the point limits.
  void offer_point(const BxPose& p, int kind);
  // Asked between lines and inside cycles: true, with the run stopped, when
  // the cancel value is set or the point limit is reached. A cycle's repeats
  // and pecks (looping) count as a loop for the limit.
  bool check_stop(bool looping);

  BxPreviewPoseFn point_callback = nullptr;
  void* user = nullptr;
  int max_arc_segments = 256;
  BxPreviewLineFn line_callback = nullptr;
  void* line_user = nullptr;
  BxPose current;
  BxPose origin;
  int tool = 0;           // tool in the spindle, as of the last tool change
  int selected_tool = 0;  // last tool selected, put in by the next change
  BxInterp* interp = nullptr;
  BxKinematics kinematics;
  double preview_tool_length = 0.0;
  int64_t max_points = 0;
  const int* cancel = nullptr;
  int stop_reason = 0;
  int last_line = 0;
  int loop_line = 0;
  int64_t points_processed = 0;
  int64_t points_reported = 0;
  bool box_valid = false;
  double box_min[3] = {0.0, 0.0, 0.0};
  double box_max[3] = {0.0, 0.0, 0.0};
  int64_t idle_points = 0;
  bool holding = false;
  BxPose held_point;
  std::vector<uint8_t> executed_lines;

 private:
  void stop_run(int reason);
};

// Runs the program at program_path into a PreviewSink. -1 for an empty path
// or a null callback; else 0, or the code of the error that ended the run.
BX_API int bxAPI_run_preview(const std::string& config_path, const std::string& program_path,
                             BxPreviewPointFn callback, void* user, int max_arc_segments);

extern "C" {

// Ordinal 118: the extended preview. options and result may be null; the
// result record is untouched when the call returns -1 at once. 0 when the
// sink stopped the run (point limits or cancel).
BX_API int bx_run_preview_ex(const char* config_path, const char* program_path, BxPreviewPoseFn callback,
                             void* user, int max_arc_segments, BxPreviewLineFn line_callback, void* line_user,
                             const BxPreviewOptions* options, BxPreviewResult* result);

// Ordinal 50: ordinal 118 without options; copies the skipped-line counters
// (0 and -1 when the call was refused at once). Either pointer may be null.
BX_API int bx_run_preview_counts(const char* config_path, const char* program_path, BxPreviewPoseFn callback,
                                 void* user, int max_arc_segments, BxPreviewLineFn line_callback,
                                 void* line_user, int* skipped_lines, int* first_skipped_line);

}  // extern "C"
