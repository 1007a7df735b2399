#pragma once
// One move of a cutter-compensated path: the programmed move and the path the
// tool centre takes beside it. Geometry works on the two axes of the plane
// the segment was built in; the other axes travel with the points.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bxcore/types.h"
#include "interp/chunked_list.h"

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
  // The moves in the plane of a compensation section are numbered from 0.
  int32_t number = -1;
  // It goes straight on along the move before it: one wall written in
  // pieces (collinear lines, arcs of one circle).
  bool continues_wall = false;
  // Shorter than the trim of the corner before it: the tool passes it over
  // (no path of its own), its move still a wall.
  bool consumed = false;
  // Held with the moves along the tool axis: a dwell of this many seconds,
  // made where they are.
  bool dwell = false;
  double dwell_seconds = 0.0;
  // The program line the move was written on: the line reported while the
  // tool makes it.
  int32_t line = 0;
};

// What a compensation section has learnt of its contour: the contour closes
// where a move ends at the end of one of the section's first moves, round
// an area (not a move out and back); the moves up to that one led onto it
// and those after the last move that comes back to that point (an overlap,
// a lead-out) lead off it. A contour run again at another depth comes back
// to it again. Lead moves run in the air: their programmed paths are no
// walls.
struct BxCompSection {
  struct End {
    int32_t number;
    double first, second;  // the move's programmed end on the plane axes
    double area;           // the section's area sum up to it
  };
  int32_t moves = 0;
  int32_t leads_upto = -1;
  int32_t closed_at = -1;
  int32_t last_closing = -1;
  double close_first = 0.0, close_second = 0.0;  // where it closes
  // Signed area the moves sweep about the plane's origin (chords, and the
  // part of each arc beyond its chord), summed from the first move.
  double area = 0.0;
  // The ends of the first moves, the contour may close on one of them.
  std::array<End, 3> first_ends{};
  size_t first_count = 0;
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
  // The first axis moves, up to the highest point they reach, are made at
  // the move's end before the corner (a retract); the rest after it.
  size_t axis_before = 0;
  // The corner is made up there before a rapid: in the air over walls
  // below that height.
  bool corner_in_air = false;
  double corner_height = 0.0;
  // Sent ahead of its turn (a program stop), still held to later walls.
  bool sent = false;
};

using BxCompMoves = bx::interp::ChunkedList<BxCompReady>;
