#pragma once
// One move of a cutter-compensated path: the programmed move and the path the
// tool centre takes beside it. Geometry works on the two axes of the plane
// the segment was built in; the other axes travel with the points.

#include <cstdint>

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
};
