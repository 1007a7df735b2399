#pragma once
// The arithmetic of the lathe's multi-pass threading cycle G76, apart from
// the interpreter so it can be checked on its own: which depths the passes
// cut, and where each pass runs.

#include <cstdint>
#include <vector>

namespace bx::interp {

// Values of one G76 cycle, lengths in millimetres, angle in degrees.
struct BxG76Plan {
  double height = 0.0;     // thread height H
  double first_cut = 0.0;  // depth of the first pass D1
  double allowance = 0.0;  // left for the finish passes
  double min_cut = 0.0;    // smallest step between two roughing depths
  int32_t finish_passes = 1;
  bool constant_depth = false;  // modes 3 and 4: D1 per pass, not D1 sqrt(i)
  bool straight_in = false;     // modes 2 and 4: no flank shift
  double tool_angle = 60.0;
  double taper = 0.0;    // X difference between start and end of a pass
  double chamfer = 0.0;  // length of the pull-out at the thread end
  double shift = 0.0;    // Z shift of the start (multi-start threads)
};

constexpr int kBxG76MaxRoughDepths = 400;

// Depths of every pass measured from the crest, in order: roughing depths,
// then H - allowance, then the finish passes at H. Empty when more than 400
// roughing depths would be needed. The plan's first cut must be above 0.
std::vector<double> g76_depths(const BxG76Plan& plan);

// Start Z of the pass at depth d: the flank shift along the thread's
// direction sz (+1 or -1) plus the start shift.
double g76_pass_start_z(const BxG76Plan& plan, double z0, double sz, double depth);

}  // namespace bx::interp
