// Cutter radius compensation. Each programmed move is offset sideways by the
// tool radius and held back one move, because only the next move tells where
// this one really ends: an inside corner trims both to the crossing of their
// offset paths, an outside corner is closed by an arc around the programmed
// corner point or, in miter style, by extending two lines to their crossing.
// Everything the sink receives here is checked against the soft limits at
// the points the tool centre really takes.

#include <cmath>
#include <optional>

#include "interp/interp.h"
#include "interp/numeric.h"

namespace {

constexpr double kTiny = 1e-9;
// Moves without motion in the plane held back at one corner; a program that
// makes more of them in a row under compensation is refused rather than
// holding them without end.
constexpr size_t kMaxHeldAxisMoves = 1000;

struct PlaneAxes {
  int a, b;  // first and second axis of the plane
};

PlaneAxes axes_of(int plane) {
  switch (plane) {
    case 1:
      return {2, 0};
    case 2:
      return {1, 2};
    default:
      return {0, 1};
  }
}

struct Vec2 {
  double u = 0.0, v = 0.0;
};

Vec2 in_plane(const BxPose& p, PlaneAxes ax) { return {pose_axis(p, ax.a), pose_axis(p, ax.b)}; }
void set_in_plane(BxPose& p, PlaneAxes ax, Vec2 q) {
  pose_axis(p, ax.a) = q.u;
  pose_axis(p, ax.b) = q.v;
}
Vec2 operator-(Vec2 p, Vec2 q) { return {p.u - q.u, p.v - q.v}; }
Vec2 operator+(Vec2 p, Vec2 q) { return {p.u + q.u, p.v + q.v}; }
Vec2 operator*(double k, Vec2 p) { return {k * p.u, k * p.v}; }
double cross(Vec2 p, Vec2 q) { return p.u * q.v - p.v * q.u; }
double dot(Vec2 p, Vec2 q) { return p.u * q.u + p.v * q.v; }
double length(Vec2 p) { return std::hypot(p.u, p.v); }

// The move that closes a corner between two offset segments.
struct CornerMove {
  bool arc = false;
  BxPose end;
  double centre[3] = {0.0, 0.0, 0.0};
  bool ccw = false;
};

Vec2 end_dir(const BxCompSegment& s) { return {s.end_dir_first, s.end_dir_second}; }
Vec2 start_dir(const BxCompSegment& s) { return {s.start_dir_first, s.start_dir_second}; }

// Points where the offset path of q (near its end) meets the offset path of
// s (near its start), nearest to the programmed corner; lines and arcs in
// any combination.
std::optional<Vec2> offset_crossing(const BxCompSegment& q, const BxCompSegment& s, PlaneAxes ax) {
  struct Curve {
    bool arc;
    Vec2 p;  // a point on it (line) or the centre (arc)
    Vec2 d;  // direction (line)
    double r;
  };
  auto curve = [&](const BxCompSegment& g, const BxPose& on, Vec2 dir) {
    Curve c{g.kind == 1, in_plane(on, ax), dir, 0.0};
    if (c.arc) {
      c.p = {g.centre_first, g.centre_second};
      c.r = length(in_plane(on, ax) - c.p);
    }
    return c;
  };
  const Curve c1 = curve(q, q.off_end, end_dir(q));
  const Curve c2 = curve(s, s.off_start, start_dir(s));
  const Vec2 corner = in_plane(q.prog_end, ax);

  Vec2 found[2];
  int n = 0;
  if (!c1.arc && !c2.arc) {
    const double k = cross(c1.d, c2.d);
    if (std::fabs(k) <= 1e-12) return std::nullopt;
    found[n++] = c1.p + (cross(c2.p - c1.p, c2.d) / k) * c1.d;
  } else if (c1.arc != c2.arc) {
    const Curve& line = c1.arc ? c2 : c1;
    const Curve& circle = c1.arc ? c1 : c2;
    // |p + t d - c| = r with |d| = 1.
    const Vec2 w = line.p - circle.p;
    const double b = dot(w, line.d);
    const double disc = b * b - (dot(w, w) - circle.r * circle.r);
    if (disc < 0) return std::nullopt;
    const double root = std::sqrt(disc);
    found[n++] = line.p + (-b - root) * line.d;
    found[n++] = line.p + (-b + root) * line.d;
  } else {
    const Vec2 w = c2.p - c1.p;
    const double dist = length(w);
    if (dist < kTiny || dist > c1.r + c2.r || dist < std::fabs(c1.r - c2.r)) return std::nullopt;
    const double along = (dist * dist + c1.r * c1.r - c2.r * c2.r) / (2 * dist);
    const double h = std::sqrt(std::fmax(c1.r * c1.r - along * along, 0.0));
    const Vec2 mid = c1.p + (along / dist) * w;
    const Vec2 perp{-w.v / dist, w.u / dist};
    found[n++] = mid + h * perp;
    found[n++] = mid + (-h) * perp;
  }
  Vec2 best = found[0];
  for (int i = 1; i < n; ++i) {
    if (length(found[i] - corner) < length(best - corner)) best = found[i];
  }
  return best;
}

}  // namespace

bool BxInterp::comp_moves_in_plane(const BxPose& a, const BxPose& b) const {
  const PlaneAxes ax = axes_of(state_.plane);
  return length(in_plane(b, ax) - in_plane(a, ax)) >= kTiny;
}

BxMaybeError BxInterp::comp_line(const BxPose& start, const BxPose& end, double feed, bool rapid) {
  const PlaneAxes ax = axes_of(state_.plane);
  const double side = state_.cutter_comp == 2 ? -1.0 : 1.0;
  const Vec2 delta = in_plane(end, ax) - in_plane(start, ax);
  const double len = length(delta);

  // A move along the tool axis within a contour takes no part in the corner
  // of the moves around it: it waits and goes where that corner puts the
  // tool, so the held move is not sent untrimmed into an inside corner.
  if (len < kTiny && comp_has_pending && !comp_pending.unoffset) {
    if (comp_held_axis_moves.size() >= kMaxHeldAxisMoves) {
      return bx_error_gcode(
          bx::interp::concat({"Cutter compensation: more than ",
                              bx::interp::int_text(static_cast<long long>(kMaxHeldAxisMoves)),
                              " moves in a row without motion in the compensation plane. Switch "
                              "compensation off (G40) before such moves"}),
          last_line());
    }
    BxCompSegment held;
    held.prog_start = held.off_start = start;
    held.prog_end = held.off_end = end;
    held.feed = feed;
    held.rapid = rapid ? 1 : 0;
    held.plane = state_.plane;
    comp_held_axis_moves.push_back(held);
    return std::nullopt;
  }

  BxCompSegment s;
  Vec2 t{1.0, 0.0}, n;
  if (len < kTiny) {
    // No motion in the plane: keep the contour's normal, but only one made
    // in this compensation section and on this side.
    if (comp_normal_valid && comp_normal_mode == state_.cutter_comp) {
      n = {comp_normal[0], comp_normal[1]};
    } else {
      s.unoffset = true;
    }
    if (comp_has_pending) t = end_dir(comp_pending);
  } else {
    t = (1.0 / len) * delta;
    n = {-t.v * side, t.u * side};
    comp_normal[0] = n.u;
    comp_normal[1] = n.v;
    comp_normal_valid = true;
    comp_normal_mode = state_.cutter_comp;
  }
  const double r = state_.cutter_comp_radius;
  s.kind = 0;
  s.prog_start = start;
  s.prog_end = end;
  s.off_start = start;
  s.off_end = end;
  set_in_plane(s.off_start, ax, in_plane(start, ax) + r * n);
  set_in_plane(s.off_end, ax, in_plane(end, ax) + r * n);
  s.feed = feed;
  s.rapid = rapid ? 1 : 0;
  s.plane = state_.plane;
  s.start_dir_first = s.end_dir_first = t.u;
  s.start_dir_second = s.end_dir_second = t.v;
  return comp_queue(s);
}

BxMaybeError BxInterp::comp_arc(const BxPose& start, const BxPose& end, const double centre_offset[3],
                                bool ccw, double feed) {
  const PlaneAxes ax = axes_of(state_.plane);
  const Vec2 p0 = in_plane(start, ax), p1 = in_plane(end, ax);
  const Vec2 c = p0 + Vec2{centre_offset[ax.a], centre_offset[ax.b]};
  const double r0 = length(p0 - c), r1 = length(p1 - c);
  if (r0 < kTiny || r1 < kTiny) return comp_line(start, end, feed, false);

  const double side = state_.cutter_comp == 2 ? -1.0 : 1.0;
  const double k = ccw ? -side : side;
  const double r = state_.cutter_comp_radius;
  if (r0 + r * k < kTiny || r1 + r * k < kTiny) {
    using bx::interp::concat;
    using bx::interp::fixed_text;
    return bx_error_gcode(
        concat({"Cutter compensation would gouge: the tool radius ", fixed_text(r, 4),
                " mm is not smaller than the radius ", fixed_text(std::fmin(r0, r1), 4),
                " mm of the arc it runs inside. Use a smaller tool or program a larger arc"}),
        last_line());
  }
  const Vec2 u0 = (1.0 / r0) * (p0 - c), u1 = (1.0 / r1) * (p1 - c);

  BxCompSegment s;
  s.kind = 1;
  s.prog_start = start;
  s.prog_end = end;
  s.off_start = start;
  s.off_end = end;
  set_in_plane(s.off_start, ax, p0 + (r * k) * u0);
  set_in_plane(s.off_end, ax, p1 + (r * k) * u1);
  s.centre_first = c.u;
  s.centre_second = c.v;
  s.ccw = ccw ? 1 : 0;
  s.feed = feed;
  s.plane = state_.plane;
  const Vec2 d0 = ccw ? Vec2{-u0.v, u0.u} : Vec2{u0.v, -u0.u};
  const Vec2 d1 = ccw ? Vec2{-u1.v, u1.u} : Vec2{u1.v, -u1.u};
  s.start_dir_first = d0.u;
  s.start_dir_second = d0.v;
  s.end_dir_first = d1.u;
  s.end_dir_second = d1.v;
  comp_normal[0] = k * u1.u;
  comp_normal[1] = k * u1.v;
  comp_normal_valid = true;
  comp_normal_mode = state_.cutter_comp;
  return comp_queue(s);
}

namespace {

// The arc's centre offset from its start, in the X, Y, Z slots of its plane.
void arc_centre_offset(const BxPose& from, double centre_first, double centre_second, PlaneAxes ax,
                       double out[3]) {
  out[0] = out[1] = out[2] = 0.0;
  out[ax.a] = centre_first - pose_axis(from, ax.a);
  out[ax.b] = centre_second - pose_axis(from, ax.b);
}

CornerMove straight_corner(const BxPose& to) {
  CornerMove m;
  m.end = to;
  return m;
}

// Joins the held segment q to the new segment s: may move q's offset end and
// s's offset start, and may give one move that closes the corner.
std::optional<CornerMove> join(BxCompSegment& q, BxCompSegment& s, double side, bool miter) {
  const PlaneAxes ax = axes_of(q.plane);
  const Vec2 d1 = end_dir(q), d2 = start_dir(s);
  // A held move without an offset (a first move along the tool axis) has no
  // direction and no corner to close: the tool goes straight to where s
  // starts.
  const double gap = length(in_plane(s.off_start, ax) - in_plane(q.off_end, ax));
  if (q.unoffset) {
    if (gap < kTiny) {
      s.off_start = q.off_end;
      return std::nullopt;
    }
    return straight_corner(s.off_start);
  }
  const double k = cross(d1, d2);
  if (std::fabs(k) < kTiny && dot(d1, d2) > 0) {
    s.off_start = q.off_end;
    return std::nullopt;
  }
  const bool lines = q.kind == 0 && s.kind == 0;
  std::optional<Vec2> meet;
  if (lines && std::fabs(k) > 1e-12) meet = offset_crossing(q, s, ax);
  const bool inside = k * side > 0;
  // An arc at an inside corner is trimmed at the crossing of the offset
  // paths too: a straight line between the untrimmed ends cuts into the part.
  if (inside && !meet && !lines) meet = offset_crossing(q, s, ax);
  if (meet && (inside || miter)) {
    set_in_plane(q.off_end, ax, *meet);
    set_in_plane(s.off_start, ax, *meet);
    return std::nullopt;
  }
  if (inside) return straight_corner(s.off_start);

  const Vec2 corner = in_plane(q.prog_end, ax);
  const Vec2 from = in_plane(q.off_end, ax) - corner;
  const Vec2 to = in_plane(s.off_start, ax) - corner;
  if (gap < kTiny) {
    s.off_start = q.off_end;
    return std::nullopt;
  }
  // No radius to go round (a tool of radius 0): a straight move, never an
  // arc of radius 0.
  if (length(from) < kTiny) return straight_corner(s.off_start);
  CornerMove m;
  m.arc = true;
  m.end = s.off_start;
  m.centre[ax.a] = -from.u;
  m.centre[ax.b] = -from.v;
  const double turn = cross(from, to);
  if (std::fabs(turn) > 1e-9 * dot(from, from)) {
    m.ccw = turn > 0;
  } else {
    // Reversal: the half circle runs round the far side, away from the path.
    m.ccw = side < 0;
  }
  return m;
}

}  // namespace

BxMaybeError BxInterp::comp_check_segment(const BxCompSegment& q) {
  if (q.kind == 1) {
    double centre[3];
    arc_centre_offset(q.off_start, q.centre_first, q.centre_second, axes_of(q.plane), centre);
    return check_arc_soft_limits(q.off_start, q.off_end, centre, q.ccw != 0);
  }
  return check_soft_limits(q.off_end);
}

void BxInterp::comp_send_segment(const BxCompSegment& q) {
  if (sink_ == nullptr) return;
  if (q.kind == 1) {
    double centre[3];
    arc_centre_offset(q.off_start, q.centre_first, q.centre_second, axes_of(q.plane), centre);
    sink_->arc_move(q.off_end, centre, q.ccw != 0, q.plane, q.feed);
  } else {
    sink_->straight_move(q.off_end, q.feed, q.rapid != 0);
  }
}

BxMaybeError BxInterp::comp_check_axis_moves(const BxPose& at) {
  for (const BxCompSegment& h : comp_held_axis_moves) {
    BxPose p = h.prog_end;
    const PlaneAxes ax = axes_of(h.plane);
    set_in_plane(p, ax, in_plane(at, ax));
    if (auto err = check_soft_limits(p)) return err;
  }
  return std::nullopt;
}

void BxInterp::comp_send_axis_moves(const BxPose& at) {
  for (const BxCompSegment& h : comp_held_axis_moves) {
    BxPose p = h.prog_end;
    const PlaneAxes ax = axes_of(h.plane);
    set_in_plane(p, ax, in_plane(at, ax));
    if (sink_ != nullptr) sink_->straight_move(p, h.feed, h.rapid != 0);
  }
  comp_held_axis_moves.clear();
}

// Nothing reaches the sink unless every move it would get passes the soft
// limits; a refused move leaves the held segment as it was.
BxMaybeError BxInterp::comp_queue(BxCompSegment s) {
  if (!comp_has_pending) {
    if (auto err = check_soft_limits(s.off_start)) return err;
    if (sink_ != nullptr) sink_->straight_move(s.off_start, s.feed, s.rapid != 0);
    comp_pending = s;
    comp_has_pending = true;
    return std::nullopt;
  }
  BxCompSegment q = comp_pending;
  const double side = state_.cutter_comp == 2 ? -1.0 : 1.0;
  std::optional<CornerMove> corner = join(q, s, side, state_.miter_corners == 1);
  // With axis moves between them, the corner is closed at q's height and the
  // axis moves follow at the corner's end.
  const bool axis_moves = !comp_held_axis_moves.empty();
  if (corner && axis_moves) {
    const PlaneAxes ax = axes_of(q.plane);
    const Vec2 end = in_plane(corner->end, ax);
    corner->end = q.off_end;
    set_in_plane(corner->end, ax, end);
  }
  if (auto err = comp_check_segment(q)) return err;
  const double h = q.rapid != 0 ? s.feed : q.feed;
  const bool corner_arc = corner && corner->arc && h > 0;
  if (corner) {
    auto err = corner_arc ? check_arc_soft_limits(q.off_end, corner->end, corner->centre, corner->ccw)
                          : check_soft_limits(corner->end);
    if (err) return err;
  }
  if (auto err = comp_check_axis_moves(s.off_start)) return err;
  comp_send_segment(q);
  if (corner && sink_ != nullptr) {
    if (corner_arc) {
      sink_->arc_move(corner->end, corner->centre, corner->ccw, q.plane, h);
    } else {
      sink_->straight_move(corner->end, h > 0 ? h : 0.0, !(h > 0));
    }
  }
  if (axis_moves) comp_send_axis_moves(s.off_start);
  comp_pending = s;
  return std::nullopt;
}

BxMaybeError BxInterp::comp_flush(bool return_to_path) {
  // After an abort the held move belongs to a stopped program.
  if (abort_.load()) {
    comp_clear();
    return std::nullopt;
  }
  // With compensation off there is no contour to continue: a later section
  // must not take its first normal from this one.
  if (state_.cutter_comp == 0) comp_normal_valid = false;
  if (!comp_has_pending) return std::nullopt;
  const BxCompSegment q = comp_pending;
  // The path is left from the last programmed move, an axis move or q.
  const BxCompSegment& last = comp_held_axis_moves.empty() ? q : comp_held_axis_moves.back();
  if (auto err = comp_check_segment(q)) return err;
  if (auto err = comp_check_axis_moves(q.off_end)) return err;
  if (return_to_path) {
    if (auto err = check_soft_limits(last.prog_end)) return err;
  }
  const BxPose back = last.prog_end;
  const double back_feed = last.feed;
  const bool back_rapid = last.rapid != 0;
  comp_send_segment(q);
  comp_send_axis_moves(q.off_end);
  comp_has_pending = false;
  if (return_to_path) {
    if (sink_ != nullptr) sink_->straight_move(back, back_feed, back_rapid);
    comp_normal_valid = false;
  }
  return std::nullopt;
}

void BxInterp::comp_clear() {
  comp_has_pending = false;
  comp_normal_valid = false;
  comp_held_axis_moves.clear();
}
