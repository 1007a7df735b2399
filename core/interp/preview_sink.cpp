// The two preview sinks. They move nothing: straight moves become one point,
// arcs a chain of points whose chords stay within 0.01 of the true arc, and
// the extended sink holds back points that only retrace a loop, so an endless
// or heavily repeated program cannot flood the host.

#include <algorithm>
#include <cmath>

#include "bxcore/preview.h"
#include "interp/handler_support.h"
#include "interp/interp.h"
#include "planner/arc_sweep.h"

using bx::interp::plane_axes;

namespace {

constexpr double kChordError = 0.01;
// Growth up to this much does not count as new ground, so tiny differences between passes of a
// loop don't reset the idle count.
constexpr double kBoxMargin = 0.001;
// Both idle limits count points in a row that leave the box as it is, and only once the program
// has jumped back.
constexpr int64_t kHoldAfterIdle = 20000;
constexpr int64_t kStopAfterIdle = 200000;

// Zero or a negative setting means 256.
int arc_limit(int max_arc_segments) { return max_arc_segments > 0 ? max_arc_segments : 256; }

// Points for an arc of radius r and sweep m, at most limit.
int segment_count(double r, double sweep, int limit) {
  limit = std::max(limit, 2);
  // Besides being too small to show, such a radius would push the acos argument below zero, and
  // below -1 for the tiniest.
  if (r <= kChordError) return 2;
  // Half the angle whose chord lies kChordError inside the arc, from r * (1 - cos(half)) = 0.01.
  // For r = 10 that is about 0.0447, so a full circle needs ceil(70.24) = 71 points. When the
  // limit cuts the count, the chords lie further off.
  const double half = std::acos(1.0 - kChordError / r);
  const double k = std::ceil(std::fabs(sweep) / (2.0 * half));
  if (!(k < static_cast<double>(limit))) return limit;  // also a NaN
  return std::max(static_cast<int>(k), 2);
}

// Walks the arc from s to e, giving each point (s excluded, e included) to
// emit. Linear axes outside the plane run linearly (a helix); with all_axes
// A, B, C run linearly too and U, V, W take e's values.
template <typename Emit>
void tessellate(const BxPose& s, const BxPose& e, const double centre[3], bool ccw, int plane, int limit,
                bool all_axes, Emit emit) {
  int a, b, n;
  plane_axes(plane, a, b, n);
  // The centre is given relative to the start point, so the start seen from the centre is minus
  // that offset.
  const double ca = pose_axis(s, a) + centre[a];
  const double cb = pose_axis(s, b) + centre[b];
  const double a0 = std::atan2(-centre[b], -centre[a]);
  const double m = arc_sweep_between(-centre[a], -centre[b], pose_axis(e, a) - ca, pose_axis(e, b) - cb, ccw);
  const double r0 = std::hypot(centre[a], centre[b]);
  const double r1 = std::hypot(pose_axis(e, a) - ca, pose_axis(e, b) - cb);
  // The larger radius needs more points for the same chord error, so it sets the count.
  const int count = segment_count(std::max(r0, r1), m, limit);
  for (int i = 1; i <= count; ++i) {
    const double u = static_cast<double>(i) / count;
    const double angle = a0 + u * m;
    // The radius runs from the start's to the end's, so the last point lands on e even if they
    // differ: 10 and 10.02 give 10.01 halfway.
    const double radius = r0 + (r1 - r0) * u;
    BxPose p = all_axes ? e : s;
    pose_axis(p, a) = ca + radius * std::cos(angle);
    pose_axis(p, b) = cb + radius * std::sin(angle);
    pose_axis(p, n) = pose_axis(s, n) + (pose_axis(e, n) - pose_axis(s, n)) * u;
    if (all_axes) {
      for (int k = 3; k < 6; ++k) pose_axis(p, k) = pose_axis(s, k) + (pose_axis(e, k) - pose_axis(s, k)) * u;
    }
    emit(p);
  }
}

BxPose minus(const BxPose& p, const BxPose& q) {
  BxPose d;
  for (int k = 0; k < kBxAxisCount; ++k) pose_axis(d, k) = pose_axis(p, k) - pose_axis(q, k);
  return d;
}

// Index of a rotary letter in the axis order, or -1 for anything else.
int extra_axis_index(char letter) {
  // The result counts X, Y and Z as 0 to 2, so 'B' gives 4.
  constexpr char kLetters[] = "ABCUVW";
  for (int k = 0; k < 6; ++k) {
    if (kLetters[k] == letter) return 3 + k;
  }
  return -1;
}

}  // namespace

// ---- PreviewSink ----

PreviewSink::PreviewSink(BxPreviewPointFn callback, void* user_data, int segments)
    : point_callback(callback), user(user_data), max_arc_segments(arc_limit(segments)) {}

PreviewSink::~PreviewSink() = default;

void PreviewSink::straight_move(const BxPose& target, double, bool rapid) {
  if (point_callback != nullptr) {
    point_callback(target.x - origin.x, target.y - origin.y, target.z - origin.z,
                   rapid ? kBxPreviewRapid : kBxPreviewFeed, user);
  }
  // Kept before the work offset is taken off, and updated even without a callback, because the
  // next arc starts from it.
  current = target;
}

void PreviewSink::arc_move(const BxPose& end, const double centre[3], bool ccw, int plane, double) {
  tessellate(current, end, centre, ccw, plane, max_arc_segments, false, [this](const BxPose& p) {
    if (point_callback != nullptr) {
      point_callback(p.x - origin.x, p.y - origin.y, p.z - origin.z, kBxPreviewArc, user);
    }
  });
  // The walk reads current by reference as its start, so it may change only after the last point.
  current = end;
}

void PreviewSink::set_work_offset(const BxPose& offset) { origin = offset; }

// No point is reported; the next move starts at the target, as if the probe had gone the full way.
void PreviewSink::probe_move(const BxPose& target, double, bool, int) { current = target; }

// ---- PreviewSinkEx ----

PreviewSinkEx::PreviewSinkEx(BxPreviewPoseFn callback, void* user_data, int segments, BxPreviewLineFn lines,
                             void* line_data)
    : point_callback(callback),
      user(user_data),
      max_arc_segments(arc_limit(segments)),
      line_callback(lines),
      line_user(line_data) {}

PreviewSinkEx::~PreviewSinkEx() = default;

void PreviewSinkEx::straight_move(const BxPose& target, double, bool rapid) {
  offer_point(target, rapid ? kBxPreviewRapid : kBxPreviewFeed);
  current = target;
}

void PreviewSinkEx::arc_move(const BxPose& end, const double centre[3], bool ccw, int plane, double) {
  tessellate(current, end, centre, ccw, plane, max_arc_segments, true,
             [this](const BxPose& p) { offer_point(p, kBxPreviewArc); });
  current = end;
}

void PreviewSinkEx::select_tool(int t) { selected_tool = t; }

// Points carry the tool in the spindle: a T word only prepares the change.
void PreviewSinkEx::change_tool() { tool = selected_tool; }

void PreviewSinkEx::set_work_offset(const BxPose& offset) { origin = offset; }

void PreviewSinkEx::probe_move(const BxPose& target, double, bool, int) { current = target; }

// Without kinematics this is the pose less the work offset. With TCP active it is the tool tip in
// the work frame. Otherwise X, Y and Z are the plain values plus the shift the rotary axes give
// the tip.
BxPose PreviewSinkEx::output_pose(const BxPose& p) const {
  if (kinematics.type == kBxKinNone || interp == nullptr) return minus(p, origin);
  const BxInterpState& s = interp->state();
  double v[3] = {-s.tlo_offset.x, -s.tlo_offset.y, -s.tlo_offset.z};
  // With no tool offset set, the preview's own tool length stands in along Z.
  if (v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0) v[2] = -preview_tool_length;
  BxPose frame = interp->offset_in_use(s);
  if (s.g92_active) {
    frame.x += s.g92_offset.x;
    frame.y += s.g92_offset.y;
    frame.z += s.g92_offset.z;
  }
  BxPose tip;
  bx_kin_forward(&tip, &p, v, &kinematics);
  if (s.tcp_active) return minus(tip, frame);

  // The same pose with the rotary axes at zero, as the reference for the tip's shift.
  BxPose p0 = p;
  for (char letter : {kinematics.rot1_axis, kinematics.rot2_axis}) {
    const int k = extra_axis_index(letter);
    if (k >= 0) pose_axis(p0, k) = 0.0;
  }
  BxPose tip0;
  bx_kin_forward(&tip0, &p0, v, &kinematics);
  // The other axes come from here; X, Y and Z are replaced below. With X 50, offset 10 and a tip
  // moved from 50 to 53 by the rotary axes, X becomes 50 - 10 + 3 = 43.
  BxPose q = minus(tip, frame);
  for (int k = 0; k < 3; ++k)
    pose_axis(q, k) = pose_axis(p, k) - pose_axis(origin, k) + (pose_axis(tip, k) - pose_axis(tip0, k));
  return q;
}

// Every point goes through here, and held ones count as processed too. A point outside the box
// resets the idle count; inside it, points count as idle only in a loop.
void PreviewSinkEx::offer_point(const BxPose& p, int kind) {
  const BxPose q = output_pose(p);
  ++points_processed;
  const double xyz[3] = {q.x, q.y, q.z};
  if (!box_valid) {
    box_valid = true;
    std::copy(xyz, xyz + 3, box_min);
    std::copy(xyz, xyz + 3, box_max);
    idle_points = 0;
  } else {
    bool grew = false;
    for (int k = 0; k < 3; ++k) {
      // With a box edge at 100, a point at 100.0005 leaves the box alone, while 100.002 moves the
      // edge and counts as growth.
      if (xyz[k] < box_min[k] - kBoxMargin) box_min[k] = xyz[k], grew = true;
      if (xyz[k] > box_max[k] + kBoxMargin) box_max[k] = xyz[k], grew = true;
    }
    if (grew) {
      idle_points = 0;
    } else if (loop_line != 0) {
      if (++idle_points >= kHoldAfterIdle) holding = true;
    }
  }

  if (holding) {
    // Only the latest pose is kept, so that drawing can go on from the right place when new lines
    // run.
    held_point = q;
  } else {
    if (point_callback != nullptr) point_callback(&q, kind, tool, user);
    ++points_reported;
  }

  // A program that never jumped back is not stopped here, however long it is. The idle stop also
  // needs max_points to be set.
  if (loop_line != 0 && max_points > 0 && stop_reason == 0 &&
      (points_processed >= max_points || idle_points >= kStopAfterIdle)) {
    stop_run(1);
  }
}

// The first reason stays. With looping the caller can apply the point limit before a backward jump
// was seen, which also covers a loop that makes no points.
bool PreviewSinkEx::check_stop(bool looping) {
  if (stop_reason != 0) return true;
  if (cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0) {
    stop_run(2);
    return true;
  }
  if (max_points > 0 && points_processed >= max_points && (loop_line != 0 || looping)) {
    stop_run(1);
    return true;
  }
  return false;
}

void PreviewSinkEx::set_line_number(int line) {
  // Another thread may set the cancel value at any time.
  if (cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0) {
    if (stop_reason == 0) stop_run(2);
    return;
  }
  if (loop_line == 0 && last_line > 0 && line < last_line) loop_line = line;
  last_line = line;

  if (line >= 0) {
    const auto index = static_cast<size_t>(line);
    if (executed_lines.size() <= index) executed_lines.resize(index + 1, 0);
    // A line run for the first time means the program has left the old path. The held pose is sent
    // as a rapid, so that the next points join on where the loop really ended.
    if (executed_lines[index] == 0) {
      executed_lines[index] = 1;
      if (holding) {
        if (point_callback != nullptr) point_callback(&held_point, kBxPreviewRapid, tool, user);
        holding = false;
        idle_points = 0;
        ++points_reported;
      }
    }
  }
  if (line_callback != nullptr) line_callback(line, line_user);
}

// Reason 1 is a point or idle limit, 2 a cancel. The run ends through the interpreter's abort
// request.
void PreviewSinkEx::stop_run(int reason) {
  stop_reason = reason;
  if (interp != nullptr) interp->request_abort();
}
