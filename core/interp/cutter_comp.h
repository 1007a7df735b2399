#pragma once
// One move of a cutter-compensated path: the programmed move and the path the
// tool centre takes beside it. Geometry works on the two axes of the plane
// the segment was built in; the other axes travel with the points.

#include <cstdint>
#include <vector>

#include "bxcore/types.h"

struct BxCompSegment {
  uint8_t kind = 0;  // 0 straight line, 1 arc
  BxPose prog_start;
  BxPose prog_end;
  BxPose off_start;  // where the tool centre starts
  BxPose off_end;
  double centre_first = 0.0;  // arc: absolute centre on the plane axes
  double centre_second = 0.0;
  uint8_t ccw = 0;
  double feed = 0.0;  // mm/min
  int32_t rapid = 0;  // line only
  int32_t plane = 0;
  double start_dir_first = 0.0;  // unit tangent of the programmed path
  double start_dir_second = 0.0;
  double end_dir_first = 0.0;
  double end_dir_second = 0.0;
  // Arc: the angle its offset path turns from off_start to off_end, in
  // radians (2 pi for a whole circle); less once a corner trims it.
  double sweep = 0.0;
  // No motion in the plane and no normal to offset it by: the tool stays on
  // the programmed point, so corners with it are reached in a straight line.
  bool unoffset = false;
  // The move that brings the tool onto the contour: it runs in the air, so
  // its programmed line is no wall of the part.
  bool lead_in = false;
};

// A held move whose end the next move has settled, with the corner move and
// the moves along the tool axis that follow it. It goes out only once the
// corner at the far end of the next move is judged too: that move may bring
// the wall beyond it back beside this one.
struct BxCompReady {
  BxCompSegment seg;
  bool corner = false;
  bool corner_arc = false;
  BxPose corner_end;
  double corner_centre[3] = {0.0, 0.0, 0.0};
  bool corner_ccw = false;
  double corner_feed = 0.0;  // 0: a rapid
  std::vector<BxCompSegment> axis_moves;
  BxPose axis_at;  // where the axis moves are made
};
