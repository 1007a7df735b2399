// Cutter radius compensation. Each programmed move is offset sideways by the
// tool radius and held back, because only the next move tells where this one
// really ends: where the offset paths of the two cross, both are trimmed to
// the crossing; otherwise an outside corner is closed by an arc around the
// programmed corner point or, in miter style, by extending two lines to their
// crossing. A corner the tool cannot pass without its edge entering one of
// the two moves is refused, never cut. A move goes out only once the corner
// at the far end of the next wall is judged as well (a wall written in
// collinear pieces is one wall), so a wall brought back beside it (a slot or
// notch narrower than the tool) is refused before the tool runs beside it.
// Lead moves run in the air: the one G41/G42 starts on, those before the
// point the contour closes at and those after it, and rapids; their lines
// are no walls. Dwells, stops and moves along the tool axis inside a contour
// wait for the corner of the held move, and the move that switches
// compensation off settles the held move as a next move would.
// Everything the sink receives here is checked against the soft limits at
// the points the tool centre really takes.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interp/comp_geometry.h"
#include "interp/interp.h"
#include "interp/numeric.h"
#include "planner/arc_sweep.h"

namespace {

using bx::interp::comp_geo::ccw_angle;
using bx::interp::comp_geo::cross;
using bx::interp::comp_geo::Curve;
using bx::interp::comp_geo::dot;
using bx::interp::comp_geo::length;
using bx::interp::comp_geo::Piece;
using bx::interp::comp_geo::Vec2;
using bx::interp::comp_geo::operator+;
using bx::interp::comp_geo::operator-;
using bx::interp::comp_geo::operator*;

constexpr double kTiny = 1e-9;
constexpr double kTurn = 2.0 * std::numbers::pi;
// Directions closer than this to opposite (sine of the angle) reverse: the
// tool goes round the far side of the corner point. Beside moves up to a
// metre long that is 0.1 um off the contour at most.
constexpr double kReversal = 1e-7;
// How far the tool centre may come inside the radius from a move before
// the corner is refused: rounding, not a cut.
constexpr double kGougeTolerance = 1e-6;
// An arc shorter than this along its circle is sent as a line: ends that
// close would read as a whole circle to the planner (kArcClosure).
constexpr double kShortestArc = 1e-6;
// Moves without motion in the plane held back at one corner; a program that
// makes more of them in a row under compensation is refused rather than
// holding them without end.
constexpr size_t kMaxHeldAxisMoves = 1000;
// How far inside the radius the tool centre may come to a wall when the
// section is judged: the last digit of a program's numbers (arcs of one
// circle written with centres a rounding apart, the ends of an arc at radii
// a rounding apart, a wall's pieces written to three decimals, each a
// rounding off the line of the next), not a cut.
constexpr double kRoundingTolerance = 1e-3;
// Moves that turn less than this (sine) from the move before them go on
// along the same wall.
constexpr double kSameWall = 1e-3;
// An inside corner this close to tangent (sine) whose offset paths are not
// found to cross (a rounding apart, where the crossing of a line with a
// circle it nearly touches is found only to a rounding) is closed by a
// straight move between the offset ends: it lies within the radius times
// half the square of the turn of both moves, which the distance checks
// judge like any other path.
constexpr double kNearTangent = 1e-3;
// Beyond that, a straight move between the offset ends of an inside corner
// that turns by a post's rounding (short moves whose last digit turns them
// a fraction of a degree) is taken while it comes no nearer the walls than
// half the rounding the section is judged to.
double near_tangent(double r) { return std::fmax(kNearTangent, std::sqrt(kRoundingTolerance / r)); }
// How near a move's end must come to the end of one of the section's first
// moves to close the contour there.
constexpr double kClosure = 1e-6;
// Offset ends of two moves tangent to a rounding lie at most this far apart
// (the radius times the angle a post's rounding turns them by).
constexpr double kTangentGap = 5e-4;
constexpr double kClosedArea = 1e-3;  // mm^2
// Moves a corner passes over may reach this far behind the corner of the
// two walls it joins (the steps of a post's rounding): more is a part of
// the contour the tool cannot cut.
constexpr double kBehindCorner = 0.01;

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

Vec2 in_plane(const BxPose& p, PlaneAxes ax) { return {pose_axis(p, ax.a), pose_axis(p, ax.b)}; }
void set_in_plane(BxPose& p, PlaneAxes ax, Vec2 q) {
  pose_axis(p, ax.a) = q.u;
  pose_axis(p, ax.b) = q.v;
}

// The move that closes a corner between two offset segments.
struct CornerMove {
  bool arc = false;
  BxPose end;
  double centre[3] = {0.0, 0.0, 0.0};
  bool ccw = false;
};

Vec2 end_dir(const BxCompSegment& s) { return {s.end_dir_first, s.end_dir_second}; }
Vec2 start_dir(const BxCompSegment& s) { return {s.start_dir_first, s.start_dir_second}; }

// The offset path of a segment at one of its ends, as a whole curve, and
// the length of the path between its two ends.
struct OffsetCurve {
  Curve curve;
  Vec2 at;  // the end it was taken at
  double extent = 0.0;
};

OffsetCurve curve_of(const BxCompSegment& g, PlaneAxes ax, bool at_end) {
  OffsetCurve k;
  k.at = in_plane(at_end ? g.off_end : g.off_start, ax);
  k.curve.circle = g.kind == 1;
  if (k.curve.circle) {
    k.curve.c = {g.centre_first, g.centre_second};
    k.curve.radius = length(k.at - k.curve.c);
    k.extent = g.sweep * k.curve.radius;
  } else {
    k.curve.p = k.at;
    k.curve.d = at_end ? end_dir(g) : start_dir(g);
    k.extent = dot(in_plane(g.off_end, ax) - in_plane(g.off_start, ax), k.curve.d);
  }
  return k;
}

// How far along an arc's offset path from `from` to `to` in its direction;
// a point just behind `from` counts as a short way back, not nearly a turn
// ahead (past the middle of the part of the circle the path leaves out). A
// whole circle leaves nothing out: a point in its last quarter counts as
// behind, so a join a little off tangent never trims the circle away.
double along_arc(const OffsetCurve& k, bool ccw, Vec2 from, Vec2 to) {
  const Vec2 c = k.curve.c;
  double a = ccw ? ccw_angle(from - c, to - c) : ccw_angle(to - c, from - c);
  const double sweep = k.extent / k.curve.radius;
  const double behind = std::fmin(std::numbers::pi + sweep / 2, 1.5 * std::numbers::pi);
  if ((kTurn - a) * k.curve.radius < kTiny || a > behind) a -= kTurn;
  return a * k.curve.radius;
}

// Where the offset path of q crosses the offset path of s, both within
// their moves: the tool touches both moves there, and going on to either
// offset end would bring it inside the other move. Of two such points the
// one that cuts the least path away. cut_q and cut_s are the lengths left
// out of q's end and s's start.
struct Crossing {
  Vec2 at;
  double cut_q, cut_s;
};

// Where the line or circle of q's offset path meets that of s's: cut_q is
// how much of q's path lies past the point (negative: the point lies past
// q's end), cut_s how far along s's path it lies (negative: before its
// start); q_extent and s_extent are the lengths of the two paths.
struct Meetings {
  int n = 0;
  Crossing at[2];
  double q_extent = 0.0, s_extent = 0.0;
};

Meetings meetings(const BxCompSegment& q, const BxCompSegment& s, PlaneAxes ax) {
  const OffsetCurve cq = curve_of(q, ax, true), cs = curve_of(s, ax, false);
  Vec2 found[2];
  Meetings m;
  m.n = bx::interp::comp_geo::crossings(cq.curve, cs.curve, found);
  m.q_extent = cq.extent;
  m.s_extent = cs.extent;
  for (int i = 0; i < m.n; ++i) {
    const Vec2 x = found[i];
    m.at[i] = {x, q.kind == 1 ? along_arc(cq, q.ccw != 0, x, cq.at) : dot(cq.at - x, cq.curve.d),
               s.kind == 1 ? along_arc(cs, s.ccw != 0, cs.at, x) : dot(x - cs.at, cs.curve.d)};
  }
  return m;
}

std::optional<Crossing> offset_crossing(const BxCompSegment& q, const BxCompSegment& s, PlaneAxes ax) {
  const Meetings m = meetings(q, s, ax);
  std::optional<Crossing> best;
  for (int i = 0; i < m.n; ++i) {
    const Crossing& x = m.at[i];
    if (x.cut_q < -kTiny || x.cut_q > m.q_extent + kTiny || x.cut_s < -kTiny || x.cut_s > m.s_extent + kTiny)
      continue;
    if (!best || x.cut_q + x.cut_s < best->cut_q + best->cut_s) best = x;
  }
  return best;
}

// A segment's programmed move, and the path its offset takes between its
// offset ends. An arc takes the radius of the end at the corner being
// joined (the end radius of q, the start radius of s): the two ends of a
// programmed arc may lie at radii a rounding apart.
Piece piece_of(const BxCompSegment& g, PlaneAxes ax, const BxPose& start, const BxPose& end, bool at_end,
               double sweep) {
  Piece k{g.kind == 1, in_plane(start, ax), in_plane(end, ax), {g.centre_first, g.centre_second}, 0.0};
  if (!k.arc) return k;
  const double radius = length((at_end ? k.b : k.a) - k.c);
  auto onto_circle = [&](Vec2 p) {
    const double from_centre = length(p - k.c);
    return from_centre > 0 ? k.c + (radius / from_centre) * (p - k.c) : p;
  };
  k.a = onto_circle(k.a);
  k.b = onto_circle(k.b);
  k.sweep = g.ccw != 0 ? sweep : -sweep;
  return k;
}

Piece programmed(const BxCompSegment& g, PlaneAxes ax, bool at_end) {
  const Vec2 a = in_plane(g.prog_start, ax), b = in_plane(g.prog_end, ax);
  const Vec2 c{g.centre_first, g.centre_second};
  const double sweep =
      g.kind == 1 ? std::fabs(arc_sweep_between(a.u - c.u, a.v - c.v, b.u - c.u, b.v - c.v, g.ccw != 0))
                  : 0.0;
  return piece_of(g, ax, g.prog_start, g.prog_end, at_end, sweep);
}

Piece offset_path(const BxCompSegment& g, PlaneAxes ax, bool at_end) {
  return piece_of(g, ax, g.off_start, g.off_end, at_end, g.sweep);
}

// Whether a move's programmed path is a wall of the part: not a lead move
// nor a rapid (both in the air), and with motion in the plane.
bool is_wall(const BxCompSegment& g, const BxCompSection& section) {
  if (g.unoffset || g.lead_in || g.rapid != 0 || g.dwell) return false;
  if (g.number >= 0 && g.number <= section.leads_upto) return false;
  return section.closed_at < 0 || g.number <= section.last_closing;
}

// The coordinate along the tool axis (the plane's normal), up positive.
int normal_axis(int plane) { return plane == 1 ? 1 : plane == 2 ? 0 : 2; }
double top_of(const BxCompSegment& w) {
  const int n = normal_axis(w.plane);
  return std::max(pose_axis(w.prog_start, n), pose_axis(w.prog_end, n));
}

// A rapid above a wall runs in the air over it (a move to the next place at
// a safe height): it is not held to that wall.
bool over(const BxCompSegment& g, const BxCompSegment& wall) {
  if (g.rapid == 0) return false;
  const int n = normal_axis(g.plane);
  return std::min(pose_axis(g.off_start, n), pose_axis(g.off_end, n)) > top_of(wall) + kTiny;
}

// A corner made in the air, at `height`, is not held to walls below it.
bool corner_over(const std::optional<double>& height, const BxCompSegment& wall) {
  return height && *height > top_of(wall) + kTiny;
}

// Whether s goes on along the same wall as q: lines turning less than
// kSameWall, or arcs of one circle the same way round.
bool same_wall(const BxCompSegment& q, const BxCompSegment& s) {
  if (q.unoffset || s.unoffset || q.kind != s.kind || q.plane != s.plane) return false;
  const Vec2 d1 = end_dir(q), d2 = start_dir(s);
  if (!(std::fabs(cross(d1, d2)) < kSameWall && dot(d1, d2) > 0)) return false;
  if (q.kind == 0) return true;
  const PlaneAxes ax = axes_of(q.plane);
  const Vec2 cq{q.centre_first, q.centre_second}, cs{s.centre_first, s.centre_second};
  const double rq = length(in_plane(q.prog_end, ax) - cq), rs = length(in_plane(s.prog_start, ax) - cs);
  return q.ccw == s.ccw && length(cq - cs) < kSameWall * rq && std::fabs(rq - rs) < kSameWall * rq;
}

BxError too_many_held(int32_t line) {
  return bx_error_gcode(
      bx::interp::concat({"Cutter compensation: more than ",
                          bx::interp::int_text(static_cast<long long>(kMaxHeldAxisMoves)),
                          " moves or dwells in a row without motion in the compensation plane. "
                          "Switch compensation off (G40) before such moves"}),
      line);
}

// An arc whose offset path is too short to run as one.
bool runs_as_line(const BxCompSegment& g) {
  if (g.kind != 1) return true;
  const PlaneAxes ax = axes_of(g.plane);
  return g.sweep * length(in_plane(g.off_start, ax) - Vec2{g.centre_first, g.centre_second}) < kShortestArc;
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
    if (comp_held_axis_moves.size() >= kMaxHeldAxisMoves) return too_many_held(last_line());
    BxCompSegment held;
    held.prog_start = held.off_start = start;
    held.prog_end = held.off_end = end;
    held.feed = feed;
    held.rapid = rapid ? 1 : 0;
    held.plane = state_.plane;
    held.line = last_line();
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
    s.lead_in = std::exchange(comp_lead_in_next, false);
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
  s.line = last_line();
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
  s.lead_in = std::exchange(comp_lead_in_next, false);
  s.prog_start = start;
  s.prog_end = end;
  s.off_start = start;
  s.off_end = end;
  set_in_plane(s.off_start, ax, p0 + (r * k) * u0);
  set_in_plane(s.off_end, ax, p1 + (r * k) * u1);
  s.centre_first = c.u;
  s.centre_second = c.v;
  s.ccw = ccw ? 1 : 0;
  s.sweep = std::fabs(arc_sweep_between(p0.u - c.u, p0.v - c.v, p1.u - c.u, p1.v - c.v, ccw));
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
  s.line = last_line();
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

// How a held segment q meets the next segment s.
struct Join {
  bool fits = true;  // false: no path of the tool passes this corner
  std::optional<CornerMove> move;
  // s lies wholly behind q's offset path, which goes on to meet a later
  // move: the tool passes s over.
  bool passes_over = false;
  // A straight move across a rounding's turn: it may come this much nearer
  // the two walls than the radius.
  double slack = 0.0;
};

// An inside corner turned by a rounding whose offset paths do not meet
// within the two moves: the one of the two that is long enough starts or
// ends where the other ends or starts, a rounding off its line, so the tool
// never steps back along the wall (a stop at each step).
Join rounding_join(BxCompSegment& q, BxCompSegment& s, PlaneAxes ax) {
  Join j;
  j.slack = kRoundingTolerance / 2;
  const OffsetCurve cq = curve_of(q, ax, true), cs = curve_of(s, ax, false);
  const Vec2 qs = in_plane(q.off_start, ax), qe = cq.at, ss = cs.at, se = in_plane(s.off_end, ax);
  if (s.kind == 0 && dot(se - qe, cs.curve.d) > kTiny) {
    s.off_start = q.off_end;
  } else if (q.kind == 0 && dot(ss - qs, cq.curve.d) > kTiny) {
    set_in_plane(q.off_end, ax, ss);
  } else {
    j.move = straight_corner(s.off_start);
  }
  return j;
}

// Where q's offset path crosses the circle of s's offset behind s's start
// (within the quarter turn before it), nearest q's end.
std::optional<Crossing> entry_behind(const BxCompSegment& q, const BxCompSegment& s, PlaneAxes ax) {
  const Meetings m = meetings(q, s, ax);
  std::optional<Crossing> best;
  for (int i = 0; i < m.n; ++i) {
    const Crossing& x = m.at[i];
    if (x.cut_q < -kTiny || x.cut_q > m.q_extent + kTiny || x.cut_s > kTiny) continue;
    if (!best || x.cut_q < best->cut_q) best = Crossing{x.at, std::fmax(x.cut_q, 0.0), 0.0};
  }
  return best;
}

// Whether q's offset path meets the line or circle of s's offset only past
// s's end: the trim of the corner consumes the whole of s.
bool consumed_by(const BxCompSegment& q, const BxCompSegment& s, PlaneAxes ax) {
  const Meetings m = meetings(q, s, ax);
  for (int i = 0; i < m.n; ++i) {
    const Crossing& x = m.at[i];
    if (x.cut_q >= -kTiny && x.cut_q <= m.q_extent + kTiny && x.cut_s > m.s_extent + kTiny) return true;
  }
  return false;
}

// Whether the offset of s crosses q's offset line or circle only before q's
// start: the corner consumes the whole of q, and s must meet the path of an
// earlier move.
bool consumes_back(const BxCompSegment& q, const BxCompSegment& s, PlaneAxes ax) {
  const Meetings m = meetings(q, s, ax);
  for (int i = 0; i < m.n; ++i) {
    if (m.at[i].cut_q > m.q_extent + kTiny && m.at[i].cut_s >= -kTiny) return true;
  }
  return false;
}

// Where q's offset path, coming from its start, first reaches the circle of
// the radius round `vertex`: the tool goes round the vertex from there.
std::optional<Crossing> reach_vertex(const BxCompSegment& q, Vec2 vertex, double r, PlaneAxes ax) {
  const OffsetCurve cq = curve_of(q, ax, true);
  Curve round;
  round.circle = true;
  round.c = vertex;
  round.radius = r;
  Vec2 found[2];
  const int n = bx::interp::comp_geo::crossings(cq.curve, round, found);
  std::optional<Crossing> best;
  for (int i = 0; i < n; ++i) {
    const double cut_q =
        q.kind == 1 ? along_arc(cq, q.ccw != 0, found[i], cq.at) : dot(cq.at - found[i], cq.curve.d);
    if (cut_q < -kTiny || cut_q > cq.extent + kTiny) continue;
    if (!best || cut_q > best->cut_q) best = Crossing{found[i], std::fmax(cut_q, 0.0), 0.0};
  }
  return best;
}

// Trims q's end and s's start to the point where their offset paths cross.
void trim_to(BxCompSegment& q, BxCompSegment& s, PlaneAxes ax, const Crossing& x) {
  auto radius = [&](const BxCompSegment& g, const BxPose& on) {
    return length(in_plane(on, ax) - Vec2{g.centre_first, g.centre_second});
  };
  if (q.kind == 1) q.sweep = std::fmax(0.0, q.sweep - x.cut_q / radius(q, q.off_end));
  if (s.kind == 1) s.sweep = std::fmax(0.0, s.sweep - x.cut_s / radius(s, s.off_start));
  set_in_plane(q.off_end, ax, x.at);
  set_in_plane(s.off_start, ax, x.at);
}

// Joins the held segment q to the new segment s: may move q's offset end and
// s's offset start, and may give one move that closes the corner. Where the
// offset paths cross within both moves, both are trimmed there whichever way
// the path turns (an arc can bring them across where the directions alone
// say outside). Otherwise an inside corner leaves no place for the tool, and
// an outside corner or a reversal goes round the corner point.
Join corner_of(BxCompSegment& q, BxCompSegment& s, double side, bool miter, double r,
               const BxCompSegment* passed_last) {
  const std::optional<Vec2> passed_vertex =
      passed_last ? std::optional<Vec2>(in_plane(passed_last->prog_end, axes_of(q.plane))) : std::nullopt;
  const PlaneAxes ax = axes_of(q.plane);
  const Vec2 d1 = end_dir(q), d2 = start_dir(s);
  const double k = cross(d1, d2);
  if (passed_vertex) {
    // Moves were passed over since q: q's offset path ends where it meets
    // the offset of s, or where it reaches the vertex the last of them ends
    // at, round which the tool goes on to s.
    if (const std::optional<Crossing> x = offset_crossing(q, s, ax)) {
      trim_to(q, s, ax, *x);
      return {};
    }
    if (consumed_by(q, s, ax)) return {true, std::nullopt, true};
    if (consumes_back(q, s, ax)) return {false, std::nullopt};
    // A line whose offset meets that of s a little past its end, over the
    // moves passed over (a wall's pieces a rounding off its line): q's path
    // goes on along its line to there.
    if (q.kind == 0) {
      const double ahead = length(*passed_vertex - in_plane(q.prog_end, ax));
      const Meetings m = meetings(q, s, ax);
      for (int i = 0; i < m.n; ++i) {
        const Crossing& x = m.at[i];
        if (x.cut_q < -ahead - kTiny || x.cut_q > m.q_extent + kTiny || x.cut_s < -kTiny) continue;
        if (x.cut_s > m.s_extent + kTiny) return {true, std::nullopt, true};
        trim_to(q, s, ax, Crossing{x.at, 0.0, std::fmax(x.cut_s, 0.0)});
        Join j;
        j.slack = kRoundingTolerance / 2;
        return j;
      }
    }
    // Round the vertex where the moves passed over turn outward to s;
    // where they turn inward by a rounding, straight on to s.
    const Vec2 last = end_dir(*passed_last);
    if (cross(last, d2) * side >= 0) {
      if (std::fabs(cross(last, d2)) >= near_tangent(r) || dot(last, d2) <= 0) return {false, std::nullopt};
      return rounding_join(q, s, ax);
    }
    const std::optional<Crossing> y = reach_vertex(q, *passed_vertex, r, ax);
    if (!y) return {true, straight_corner(s.off_start), false, kRoundingTolerance / 2};
    Crossing at_q = *y;
    BxCompSegment none = s;
    trim_to(q, none, ax, at_q);
    const Vec2 from = in_plane(q.off_end, ax) - *passed_vertex;
    const Vec2 to = in_plane(s.off_start, ax) - *passed_vertex;
    if (length(to - from) < kShortestArc) {
      s.off_start = q.off_end;
      return {};
    }
    CornerMove m;
    m.arc = true;
    m.end = s.off_start;
    m.centre[ax.a] = -from.u;
    m.centre[ax.b] = -from.v;
    m.ccw = cross(from, to) > 0;
    return {true, m};
  }
  if (std::fabs(k) < kTiny && dot(d1, d2) > 0) {
    s.off_start = q.off_end;
    return {};
  }
  // Tangent to a rounding (a post's last digit of an arc centre): the
  // offset paths touch rather than cross, and a crossing found a rounding
  // behind the start of a whole circle would cut all of it away. The path
  // goes straight on; a whole circle stays whole.
  if (std::fabs(k) < kSameWall && dot(d1, d2) > 0 &&
      length(in_plane(s.off_start, ax) - in_plane(q.off_end, ax)) < kTangentGap) {
    const bool whole = s.kind == 1 && s.sweep >= kTurn - kTiny;
    s.off_start = q.off_end;
    if (whole) s.off_end = s.off_start;
    return {};
  }
  if (const std::optional<Crossing> x = offset_crossing(q, s, ax)) {
    trim_to(q, s, ax, *x);
    return {};
  }
  // Two short lines turned outward by a rounding: s goes on from q's end,
  // no arc of a few microns round the corner between them (the planner runs
  // such steps as one line). The planner's blend of the kink this leaves
  // comes no nearer the corner than the shorter line times the turn: kept
  // within the rounding; longer lines keep the arc.
  if (q.kind == 0 && s.kind == 0 && k * side < 0 && dot(d1, d2) > 0 && std::fabs(k) < near_tangent(r) &&
      std::fmin(curve_of(q, ax, true).extent, curve_of(s, ax, false).extent) * std::fabs(k) <
          kRoundingTolerance / 4) {
    s.off_start = q.off_end;
    Join j;
    j.slack = kRoundingTolerance / 2;
    return j;
  }
  // A whole circle whose offset q's path meets a little behind its start
  // (a lead turned a fraction of a degree inward, a post's rounding): the
  // circle runs whole from there, round to where it began.
  if (s.kind == 1 && s.sweep >= kTurn - kTiny) {
    if (const std::optional<Crossing> x = entry_behind(q, s, ax)) {
      BxCompSegment none = s;
      trim_to(q, none, ax, *x);
      set_in_plane(s.off_start, ax, x->at);
      set_in_plane(s.off_end, ax, x->at);
      return {};
    }
  }
  // An inside corner whose offset paths cross within q but past the end
  // of s (a line shorter than the corner's trim, a post's rounding step):
  // q's path goes on to meet a later move, as an offset curve does.
  if (k * side > 0 && consumed_by(q, s, ax)) return {true, std::nullopt, true};
  // Directions that point apart on the tool's side with paths that do not
  // cross (a reversal turned a rounding's width inward, a move curving away
  // from the corner) go round the far side as a reversal does; whether the
  // tool fits there is the distance check's to judge.
  const bool apart = dot(d1, d2) < 0;
  const bool inside = k * side > 0;
  const bool far_side = apart && (inside || std::fabs(k) < kReversal);
  if (inside && !apart) {
    if (std::fabs(k) >= near_tangent(r)) return {false, std::nullopt};
    if (std::fabs(k) < kNearTangent) return {true, straight_corner(s.off_start)};
    return rounding_join(q, s, ax);
  }
  const bool lines = q.kind == 0 && s.kind == 0;
  if (lines && miter && !far_side && std::fabs(k) > 1e-12) {
    Vec2 meet[2];
    if (bx::interp::comp_geo::crossings(curve_of(q, ax, true).curve, curve_of(s, ax, false).curve, meet) ==
        1) {
      set_in_plane(q.off_end, ax, meet[0]);
      set_in_plane(s.off_start, ax, meet[0]);
      return {};
    }
  }

  const Vec2 corner = in_plane(q.prog_end, ax);
  const Vec2 from = in_plane(q.off_end, ax) - corner;
  const double gap = length(in_plane(s.off_start, ax) - in_plane(q.off_end, ax));
  if (gap < kTiny) {
    s.off_start = q.off_end;
    return {};
  }
  // No radius to go round (a tool of radius 0), or too little of it: a
  // straight move, never an arc the planner would take for a whole circle.
  if (length(from) < kTiny || gap < kShortestArc) return {true, straight_corner(s.off_start)};
  CornerMove m;
  m.arc = true;
  m.end = s.off_start;
  m.centre[ax.a] = -from.u;
  m.centre[ax.b] = -from.v;
  // A reversal runs round the far side, away from the path.
  m.ccw = far_side ? side < 0 : cross(from, in_plane(s.off_start, ax) - corner) > 0;
  return {true, m};
}

// The corner move after g as a piece of the tool centre's path.
std::optional<Piece> corner_piece(const BxCompSegment& g, const std::optional<CornerMove>& m) {
  if (!m) return std::nullopt;
  const PlaneAxes ax = axes_of(g.plane);
  const Vec2 a = in_plane(g.off_end, ax), b = in_plane(m->end, ax);
  if (!m->arc) return Piece{false, a, b, {}, 0.0};
  const Vec2 c = a + Vec2{m->centre[ax.a], m->centre[ax.b]};
  return Piece{true, a, b, c, arc_sweep_between(a.u - c.u, a.v - c.v, b.u - c.u, b.v - c.v, m->ccw)};
}

// The corner, refused where the tool centre would pass nearer one of the two
// moves than the tool's radius on the path it takes beside the other (an
// arc that bends the path back past its neighbour, a move too short for the
// trim its corners need).
Join join(BxCompSegment& q, BxCompSegment& s, double side, bool miter, double r, const BxCompSection& section,
          const std::optional<double>& corner_air, const BxCompSegment* passed_last) {
  // A held move without an offset (a first move along the tool axis) has no
  // direction and no corner to close: the tool goes straight to where s
  // starts.
  if (q.unoffset) {
    const PlaneAxes ax = axes_of(q.plane);
    if (length(in_plane(s.off_start, ax) - in_plane(q.off_end, ax)) < kTiny) {
      s.off_start = q.off_end;
      return {};
    }
    return {true, straight_corner(s.off_start)};
  }
  Join j = corner_of(q, s, side, miter, r, passed_last);
  if (!j.fits || j.passes_over) return j;
  const PlaneAxes ax = axes_of(q.plane);
  // Moves that go on within a rounding of each other's direction are held
  // to the rounding the section is judged to: their joins (and the rounding
  // joins before them) shift their paths by up to half of it.
  const Vec2 d1 = end_dir(q), d2 = start_dir(s);
  const bool rounding = std::fabs(cross(d1, d2)) < near_tangent(r) && dot(d1, d2) > 0;
  const double near = r - (rounding ? kRoundingTolerance / 2 : std::fmax(kGougeTolerance, j.slack));
  using bx::interp::comp_geo::nearer_than;
  // Lead moves and rapids are no walls: only the contour is measured.
  const bool q_wall = is_wall(q, section), s_wall = is_wall(s, section);
  const Piece pq = programmed(q, ax, true), ps = programmed(s, ax, false);
  if ((s_wall && !over(q, s) && nearer_than(offset_path(q, ax, true), ps, near)) ||
      (q_wall && !over(s, q) && nearer_than(offset_path(s, ax, false), pq, near))) {
    return {false, std::nullopt};
  }
  if (const std::optional<Piece> c = corner_piece(q, j.move)) {
    if ((q_wall && !corner_over(corner_air, q) && nearer_than(*c, pq, near)) ||
        (s_wall && !corner_over(corner_air, s) && nearer_than(*c, ps, near))) {
      return {false, std::nullopt};
    }
  }
  return j;
}

// Joins s to the whole straight wall that q ends, written in pieces still
// held (no corner, axis move or stop between them). On success q, s and
// `joined` take the join, and the held moves of the wall from `from` on,
// their pieces trimmed (the pieces past the crossing shrunk to it), are
// returned.
struct WallTail {
  size_t from;
  std::vector<BxCompReady> moves;
};
std::optional<WallTail> join_whole_wall(const BxCompMoves& comp_ready, bool axis_moves_held, BxCompSegment& q,
                                        BxCompSegment& s, Join& joined, double side, bool miter, double r,
                                        const BxCompSection& section) {
  if (q.kind != 0 || !q.continues_wall || axis_moves_held) return std::nullopt;
  size_t first = comp_ready.size();
  while (first > 0) {
    const BxCompReady& m = comp_ready[first - 1];
    if (m.sent || m.corner || !m.axis_moves.empty() || m.seg.kind != 0 || m.seg.number < 0)
      return std::nullopt;
    --first;
    if (!m.seg.continues_wall) break;
  }
  if (first == comp_ready.size()) return std::nullopt;
  BxCompSegment whole = q, next = s;
  whole.off_start = comp_ready[first].seg.off_start;
  whole.prog_start = comp_ready[first].seg.prog_start;
  whole.continues_wall = comp_ready[first].seg.continues_wall;
  Join j = join(whole, next, side, miter, r, section, std::nullopt, nullptr);
  if (!j.fits || j.passes_over) return std::nullopt;
  const PlaneAxes ax = axes_of(q.plane);
  const Vec2 x = in_plane(whole.off_end, ax), d = end_dir(q);
  // Each piece ends at the crossing or where it ended, whichever comes
  // first along the wall, and starts no later than it.
  auto trim = [&](BxCompSegment& g) {
    if (dot(in_plane(g.off_start, ax) - x, d) > 0) set_in_plane(g.off_start, ax, x);
    if (dot(in_plane(g.off_end, ax) - x, d) > 0) set_in_plane(g.off_end, ax, x);
  };
  WallTail tail{first, {}};
  for (size_t i = first; i < comp_ready.size(); ++i) tail.moves.push_back(comp_ready[i]);
  for (size_t i = 0; i < tail.moves.size(); ++i) {
    trim(tail.moves[i].seg);
    if (i + 1 < tail.moves.size()) tail.moves[i].axis_at = tail.moves[i + 1].seg.off_start;
  }
  trim(q);
  tail.moves.back().axis_at = q.off_start;
  s = next;
  joined = j;
  return tail;
}

std::optional<double> corner_air_of(const BxCompReady& m) {
  return m.corner_in_air ? std::optional<double>(m.corner_height) : std::nullopt;
}

std::optional<CornerMove> corner_of_ready(const BxCompReady& m) {
  if (!m.corner) return std::nullopt;
  CornerMove c;
  c.arc = m.corner_arc;
  c.end = m.corner_end;
  for (int i = 0; i < 3; ++i) c.centre[i] = m.corner_centre[i];
  c.ccw = m.corner_ccw;
  return c;
}

// A piece of the path the tool centre takes: a move's offset path or the
// corner move after it.
struct PathPiece {
  const BxCompSegment* of;
  std::optional<Piece> corner;  // set: the corner move after `of`
  std::optional<double> corner_air;
  // A move to a point the program gives (the lead-out after G40): it may
  // come as near a wall as that point is, never nearer.
  bool to_program_point = false;
};

// Where the tool would pass nearer a wall than its radius: the piece that
// does, first in the order the tool cuts, and the wall.
struct Gouge {
  const BxCompSegment* piece;
  const BxCompSegment* wall;
};

// A wall without the part of it within `by` of one end: a lead move joins
// the wall there, and what lies past that end is the next wall's to say.
std::optional<Piece> cut_back(Piece w, bool at_end, double by) {
  if (!w.arc) {
    const double len = length(w.b - w.a);
    if (len <= by) return std::nullopt;
    const Vec2 d = (1.0 / len) * (w.b - w.a);
    (at_end ? w.b : w.a) = at_end ? w.b - by * d : w.a + by * d;
    return w;
  }
  const double radius = length(w.a - w.c), turn = by / radius;
  if (std::fabs(w.sweep) <= turn) return std::nullopt;
  const double step = w.sweep > 0 ? turn : -turn;
  auto rotated = [&](Vec2 p, double a) {
    const Vec2 v = p - w.c;
    return w.c + Vec2{v.u * std::cos(a) - v.v * std::sin(a), v.u * std::sin(a) + v.v * std::cos(a)};
  };
  if (at_end) {
    w.b = rotated(w.b, -step);
  } else {
    w.a = rotated(w.a, step);
  }
  w.sweep -= step;
  return w;
}

// Whether the piece p of the tool centre's path, at the depth of wall w,
// comes nearer that wall's programmed move than the radius.
bool gouges(const PathPiece& p, const BxCompSegment& w, double r, const BxCompSection& section) {
  using bx::interp::comp_geo::distance;
  const BxCompSegment& g = *p.of;
  if (&w == &g && !p.corner) return false;  // the offset of its own move
  if (p.corner ? corner_over(p.corner_air, w) : over(g, w)) return false;
  const PlaneAxes ax = axes_of(g.plane);
  const bool lead = !is_wall(g, section);
  const bool neighbour = g.number >= 0 && w.number >= 0 && std::abs(g.number - w.number) <= 1;
  const double near = r - kRoundingTolerance;
  // Arcs are taken at the radius of the end where neighbours meet: the
  // ends of a programmed arc may lie at radii a rounding apart.
  const bool w_after = neighbour && w.number > g.number;
  const Piece k = p.corner ? *p.corner : offset_path(g, ax, !(neighbour && w.number < g.number));
  std::optional<Piece> wall = programmed(w, ax, !w_after);
  // A lead move meets the contour at its ends: there the walls it joins
  // are the corner's to judge, not the lead's.
  if (lead && !p.corner) {
    for (const Vec2 end : {in_plane(g.prog_start, ax), in_plane(g.prog_end, ax)}) {
      if (wall && length(wall->a - end) < kClosure) wall = cut_back(*wall, false, r / 2);
      if (wall && length(wall->b - end) < kClosure) wall = cut_back(*wall, true, r / 2);
    }
  }
  if (!wall) return false;
  double allowed = near;
  if (p.to_program_point)
    allowed = std::fmin(near, distance(in_plane(g.off_end, ax), *wall) - kRoundingTolerance);
  return bx::interp::comp_geo::nearer_than(k, *wall, allowed);
}

// Bounds a piece or a wall whichever end's radius it is taken at: the
// capsule of one, grown by how far the other's ends lie from it (a line
// is the same at both).
bx::interp::comp_geo::Capsule either_end(const BxCompSegment& g, PlaneAxes ax,
                                         Piece (*piece)(const BxCompSegment&, PlaneAxes, bool)) {
  const Piece at_end = piece(g, ax, true);
  bx::interp::comp_geo::Capsule c = bx::interp::comp_geo::capsule_of(at_end);
  if (at_end.arc) {
    const Piece at_start = piece(g, ax, false);
    c.reach += std::max(length(at_end.a - at_start.a), length(at_end.b - at_start.b));
  }
  return c;
}

// The one check every path of a section passes before the tool runs beside
// its walls: no piece of the tool centre's path, at the depth of a wall,
// comes nearer that wall's programmed move than the radius. Pieces and walls
// are paired through capsules over runs of each (comp_geo::CapsuleTree):
// only those that come within the radius of each other are measured, so a
// piece costs the same in a section of any length.
std::optional<Gouge> first_gouge(const std::vector<PathPiece>& path,
                                 const std::vector<const BxCompSegment*>& walls, double r,
                                 const BxCompSection& section) {
  using bx::interp::comp_geo::Capsule;
  using bx::interp::comp_geo::CapsuleTree;
  // Kept for the next section: a long one fills tens of megabytes.
  thread_local std::vector<const BxCompSegment*> real;
  thread_local std::vector<const PathPiece*> pieces;
  thread_local CapsuleTree piece_tree, wall_tree;
  real.clear();
  pieces.clear();
  for (const BxCompSegment* w : walls) {
    if (is_wall(*w, section)) real.push_back(w);
  }
  for (const PathPiece& p : path) {
    if (!p.of->dwell && !p.of->unoffset) pieces.push_back(&p);  // no offset: the way onto the contour
  }
  if (pieces.empty() || real.empty()) return std::nullopt;
  const int plane = pieces.front()->of->plane;
  const bool one_plane =
      std::all_of(pieces.begin(), pieces.end(), [&](const PathPiece* p) { return p->of->plane == plane; }) &&
      std::all_of(real.begin(), real.end(), [&](const BxCompSegment* w) { return w->plane == plane; });
  if (!one_plane) {
    for (const PathPiece* p : pieces) {
      for (const BxCompSegment* w : real) {
        if (gouges(*p, *w, r, section)) return Gouge{p->of, w};
      }
    }
    return std::nullopt;
  }
  const PlaneAxes ax = axes_of(plane);
  std::vector<Capsule> piece_bounds = piece_tree.take_pieces(), wall_bounds = wall_tree.take_pieces();
  for (const PathPiece* p : pieces) {
    piece_bounds.push_back(p->corner ? bx::interp::comp_geo::capsule_of(*p->corner)
                                     : either_end(*p->of, ax, offset_path));
  }
  for (const BxCompSegment* w : real) wall_bounds.push_back(either_end(*w, ax, programmed));
  piece_tree.build(std::move(piece_bounds));
  wall_tree.build(std::move(wall_bounds));
  const auto found = bx::interp::comp_geo::first_near_pair(
      piece_tree, wall_tree, r - kRoundingTolerance,
      [&](size_t i, size_t j) { return gouges(*pieces[i], *real[j], r, section); });
  if (!found) return std::nullopt;
  return Gouge{pieces[found->first]->of, real[found->second]};
}

std::vector<const BxCompSegment*> walls_of(const BxCompMoves& moves) {
  std::vector<const BxCompSegment*> out;
  out.reserve(moves.size() + 1);
  for (const BxCompReady& m : moves) out.push_back(&m.seg);
  return out;
}

// The pieces of held moves [0, upto) not sent yet, in the order they are cut.
void append_path(const BxCompMoves& ready, size_t upto, std::vector<PathPiece>& path) {
  path.reserve(path.size() + 2 * std::min(upto, ready.size()) + 2);
  for (size_t i = 0; i < upto && i < ready.size(); ++i) {
    const BxCompReady& m = ready[i];
    if (m.sent) continue;
    if (m.seg.consumed) continue;
    path.push_back({&m.seg, std::nullopt, std::nullopt});
    if (const std::optional<Piece> c = corner_piece(m.seg, corner_of_ready(m)))
      path.push_back({&m.seg, c, corner_air_of(m)});
  }
}

// The gouge refusal: what does not fit, for a tool of radius r.
BxError gouge_refusal(double r, int32_t line, std::string_view what) {
  using bx::interp::concat;
  return bx_error_gcode(concat({"Cutter compensation would gouge: the tool radius ",
                                bx::interp::fixed_text(r, 4), " mm ", what}),
                        line);
}

BxError gouge_error(double r, int32_t line) {
  return gouge_refusal(
      r, line,
      "does not fit the corner between this move and the one before it. Use a smaller tool or "
      "change the contour at this corner");
}

BxError lead_out_gouge_error(double r, int32_t line) {
  return gouge_refusal(
      r, line,
      "does not fit where the last compensated move ends before the lead-out move of this line "
      "(G40): the tool would pass nearer a wall of the contour than its radius. Lead out from a "
      "point the tool reaches beside the contour, or use a smaller tool");
}

BxError lead_gouge_error(double r, int32_t line, int32_t wall_line) {
  const std::string wall = bx::interp::int_text(wall_line);
  return gouge_refusal(
      r, line,
      bx::interp::concat({"does not fit beside the lead move of this line: it would pass nearer "
                          "the wall of line ",
                          wall,
                          " than its radius. Lead onto and off the contour through open "
                          "space, or use a smaller tool"}));
}

BxError narrow_gouge_error(double r, int32_t line, int32_t other_line) {
  const std::string other = bx::interp::int_text(other_line);
  return gouge_refusal(
      r, line,
      bx::interp::concat({"does not fit between the wall of this line and the wall of line ", other,
                          ": the tool would pass nearer a wall than its radius. Use a smaller "
                          "tool or widen the contour there"}));
}

// Numbers a new move in the plane and learns where the contour closes: a
// move that ends where one of the section's first moves ended, the moves
// between them round an area.
void number_move(BxCompSegment& s, BxCompSection& section, PlaneAxes ax) {
  if (s.unoffset) return;
  s.number = section.moves++;
  const Vec2 start = in_plane(s.prog_start, ax), end = in_plane(s.prog_end, ax);
  section.area += cross(start, end) / 2;
  if (s.kind == 1) {
    const double radius = length(start - Vec2{s.centre_first, s.centre_second});
    const double turn = s.ccw != 0 ? s.sweep : -s.sweep;
    section.area += radius * radius / 2 * (turn - std::sin(turn));
  }
  if (section.closed_at < 0) {
    for (size_t i = 0; i < section.first_count; ++i) {
      const BxCompSection::End& e = section.first_ends[i];
      if (length(end - Vec2{e.first, e.second}) >= kClosure) continue;
      if (std::fabs(section.area - e.area) < kClosedArea) continue;
      section.leads_upto = std::max(section.leads_upto, e.number);
      section.closed_at = section.last_closing = s.number;
      section.close_first = e.first;
      section.close_second = e.second;
      break;
    }
  } else if (length(end - Vec2{section.close_first, section.close_second}) < kClosure) {
    section.last_closing = s.number;
  }
  if (section.first_count < section.first_ends.size()) {
    section.first_ends[section.first_count++] = {s.number, end.u, end.v, section.area};
  }
}

// A move's offset path as it is before any corner trims it.
BxCompSegment untrimmed(const BxCompSegment& g, double side, double r) {
  BxCompSegment f = g;
  const PlaneAxes ax = axes_of(g.plane);
  const Vec2 a = in_plane(g.prog_start, ax), b = in_plane(g.prog_end, ax);
  if (g.kind == 1) {
    const Vec2 c{g.centre_first, g.centre_second};
    const double k = g.ccw != 0 ? -side : side;
    set_in_plane(f.off_start, ax, a + (r * k / length(a - c)) * (a - c));
    set_in_plane(f.off_end, ax, b + (r * k / length(b - c)) * (b - c));
    f.sweep = std::fabs(arc_sweep_between(a.u - c.u, a.v - c.v, b.u - c.u, b.v - c.v, g.ccw != 0));
  } else {
    const Vec2 t = start_dir(g), n{-t.v * side, t.u * side};
    set_in_plane(f.off_start, ax, a + r * n);
    set_in_plane(f.off_end, ax, b + r * n);
  }
  return f;
}

// How far the moves passed over between the walls q and s reach beyond the
// corner the two make (behind the line of either on the side of the part):
// there the program asks for a cut no tool of this radius reaches (a notch
// narrower than the tool), where a rounding's steps or a wall's first
// pieces lie along the two.
double depth_behind(const BxCompSegment& q, const BxCompSegment& s, const std::vector<BxCompSegment>& passed,
                    double side) {
  const PlaneAxes ax = axes_of(q.plane);
  const Vec2 aq = in_plane(q.prog_end, ax), as = in_plane(s.prog_start, ax);
  const Vec2 tq = end_dir(q), ts = start_dir(s);
  // The side of the part: right of travel under G41.
  const Vec2 mq{tq.v * side, -tq.u * side}, ms{ts.v * side, -ts.u * side};
  double deepest = 0.0;
  auto at = [&](Vec2 p) { deepest = std::fmax(deepest, std::fmax(dot(p - aq, mq), dot(p - as, ms))); };
  for (const BxCompSegment& g : passed) {
    const Vec2 a = in_plane(g.prog_start, ax), b = in_plane(g.prog_end, ax);
    at(a);
    at(b);
    if (g.kind != 1) continue;
    const Vec2 c{g.centre_first, g.centre_second};
    const double turn = (g.ccw != 0 ? 1.0 : -1.0) * g.sweep;
    for (int i = 1; i < 8; ++i) {
      const double t = turn * i / 8;
      const Vec2 v = a - c;
      at(c + Vec2{v.u * std::cos(t) - v.v * std::sin(t), v.u * std::sin(t) + v.v * std::cos(t)});
    }
  }
  return deepest;
}

// The last move passed over, at whose end the tool goes on to the next.
const BxCompSegment* last_passed(const std::vector<BxCompSegment>& passed) {
  return passed.empty() ? nullptr : &passed.back();
}

// Whether q ends where the contour closes.
bool closes(const BxCompSegment& q, const BxCompSection& section) {
  return !q.unoffset && section.closed_at >= 0 && q.number >= section.closed_at &&
         length(in_plane(q.prog_end, axes_of(q.plane)) - Vec2{section.close_first, section.close_second}) <
             kClosure;
}

// Whether s starts along the path g starts on: the contour run again, an
// overlap the program writes.
bool starts_along(const BxCompSegment& g, const BxCompSegment& s) {
  if (g.kind != s.kind || g.unoffset || s.unoffset) return false;
  const Vec2 d1 = start_dir(g), d2 = start_dir(s);
  if (!(std::fabs(cross(d1, d2)) < kSameWall && dot(d1, d2) > 0)) return false;
  if (g.kind == 0) return true;
  const double radius =
      length(in_plane(g.prog_start, axes_of(g.plane)) - Vec2{g.centre_first, g.centre_second});
  return g.ccw == s.ccw && length(Vec2{g.centre_first - s.centre_first, g.centre_second - s.centre_second}) <
                               kSameWall * radius;
}

// A piece of the tool's path that is no move of the program: it goes over
// walls already read (their own moves stay the walls), so it is judged
// against every wall but is none itself.
void path_only(BxCompSegment& g) {
  g.prog_start = g.off_start;
  g.prog_end = g.off_end;
  g.lead_in = true;
  g.number = -1;
  g.continues_wall = false;
  g.consumed = false;
}

// The corner move after g as a piece of path.
BxCompSegment corner_segment(const BxCompSegment& g, const CornerMove& m, double feed) {
  BxCompSegment c;
  c.plane = g.plane;
  c.line = g.line;
  c.feed = feed;
  c.off_start = g.off_end;
  c.off_end = m.end;
  if (const std::optional<Piece> k = corner_piece(g, m)) {
    c.kind = k->arc ? 1 : 0;
    c.centre_first = k->c.u;
    c.centre_second = k->c.v;
    c.ccw = m.ccw ? 1 : 0;
    c.sweep = std::fabs(k->sweep);
  }
  path_only(c);
  return c;
}

// g run the other way: its offset path backwards, the tool on the same side
// of the wall.
BxCompSegment backwards(BxCompSegment g) {
  std::swap(g.off_start, g.off_end);
  std::swap(g.prog_start, g.prog_end);
  g.ccw = g.ccw != 0 ? 0 : 1;
  const Vec2 d0 = start_dir(g), d1 = end_dir(g);
  g.start_dir_first = -d1.u;
  g.start_dir_second = -d1.v;
  g.end_dir_first = -d0.u;
  g.end_dir_second = -d0.v;
  return g;
}

// g's points with the axes off the plane where `at` has them.
void at_height(BxCompSegment& g, const BxPose& at) {
  const PlaneAxes ax = axes_of(g.plane);
  for (BxPose* p : {&g.prog_start, &g.prog_end, &g.off_start, &g.off_end}) {
    const Vec2 q = in_plane(*p, ax);
    *p = at;
    set_in_plane(*p, ax, q);
  }
}

// The offset path of g ended at `to`, a point of its line or circle: false
// where that lies behind its start.
bool end_at(BxCompSegment& g, Vec2 to) {
  const PlaneAxes ax = axes_of(g.plane);
  const Vec2 from = in_plane(g.off_start, ax);
  if (length(to - from) < kShortestArc) return false;
  if (g.kind == 1) {
    const Vec2 c{g.centre_first, g.centre_second};
    if (std::fabs(length(to - c) - length(from - c)) > kTangentGap) return false;
    const double turn =
        std::fabs(arc_sweep_between(from.u - c.u, from.v - c.v, to.u - c.u, to.v - c.v, g.ccw != 0));
    if (turn > std::numbers::pi) return false;
    g.sweep = turn;
  } else if (dot(to - from, start_dir(g)) <= 0) {
    return false;
  }
  set_in_plane(g.off_end, ax, to);
  return true;
}

// The first walls of the section its lead's path passed over, [from, to):
// moves shorter than the way that path took to meet the contour, which it
// met on the move `to`.
struct PassedFirst {
  size_t from, to;
};
std::optional<PassedFirst> passed_first(const BxCompMoves& ready, const BxCompSection& section) {
  size_t i = 0;
  while (i < ready.size() && !is_wall(ready[i].seg, section)) ++i;
  const size_t from = i;
  while (i < ready.size() && ready[i].seg.consumed) ++i;
  if (from == 0 || i == from || i == ready.size() || !is_wall(ready[i].seg, section)) return std::nullopt;
  return PassedFirst{from, i};
}

// The walls a contour's lead passed over at its start were touched only at
// their ends. After the contour's last wall q, the tool goes on over them
// as the contour's path does (their offsets joined as any others) up to
// where the lead's path met the contour, and back the same way to where q
// ends, from where it leaves the contour as it would have. q may end
// earlier, where its offset meets the first wall's: the way back then runs
// on to its end. Empty where there is nothing to finish, or where their
// paths do not join (a place the tool cannot enter).
std::vector<BxCompSegment> lead_point_finish(const BxCompMoves& ready, const PassedFirst& passed,
                                             BxCompSegment& q, std::vector<BxCompSegment> over, double side,
                                             bool miter, double r, const BxCompSection& section) {
  const PlaneAxes ax = axes_of(q.plane);
  const Vec2 met = in_plane(ready[passed.to].seg.off_start, ax);
  BxCompSegment at = q;
  std::optional<BxCompSegment> head;  // q as its join with the first wall leaves it
  std::vector<BxCompSegment> forward;
  for (size_t i = passed.from; i <= passed.to; ++i) {
    BxCompSegment next = untrimmed(ready[i].seg, side, r);
    next.consumed = false;
    next.feed = q.feed;
    next.rapid = 0;
    at_height(next, q.off_end);
    const Join j = join(at, next, side, miter, r, section, std::nullopt, last_passed(over));
    if (!j.fits) return {};
    if (j.passes_over) {
      over.push_back(next);
      continue;
    }
    if (!over.empty() && depth_behind(at, next, over, side) > kBehindCorner) return {};
    over.clear();
    if (head) {
      forward.push_back(at);
    } else {
      head = at;
    }
    if (j.move) forward.push_back(corner_segment(at, *j.move, q.feed));
    at = next;
  }
  if (!head || !over.empty()) return {};
  if (end_at(at, met)) forward.push_back(at);
  // Along q between its end and where it meets the first wall.
  std::vector<BxCompSegment> before, after;
  const Vec2 end = in_plane(q.off_end, ax), meets = in_plane(head->off_end, ax);
  if (length(meets - end) >= kTiny) {
    BxCompSegment along = q;
    const bool shorter = q.kind == 0 ? dot(meets - end, end_dir(q)) < 0 : head->sweep < q.sweep;
    if (q.kind == 1 && std::fabs(head->sweep - q.sweep) < kTiny) return {};
    along.sweep = std::fabs(q.sweep - head->sweep);
    if (shorter) {
      along.off_start = head->off_end;
      after.push_back(along);
      q = *head;
    } else {
      along.off_start = q.off_end;
      along.off_end = head->off_end;
      before.push_back(along);
    }
  }
  std::vector<BxCompSegment> path = before;
  path.insert(path.end(), forward.begin(), forward.end());
  for (auto it = forward.rbegin(); it != forward.rend(); ++it) path.push_back(backwards(*it));
  for (auto it = before.rbegin(); it != before.rend(); ++it) path.push_back(backwards(*it));
  path.insert(path.end(), after.begin(), after.end());
  for (BxCompSegment& g : path) path_only(g);
  return path;
}
}  // namespace

BxMaybeError BxInterp::comp_check_segment(const BxCompSegment& q) {
  if (!runs_as_line(q)) {
    double centre[3];
    arc_centre_offset(q.off_start, q.centre_first, q.centre_second, axes_of(q.plane), centre);
    return check_arc_soft_limits(q.off_start, q.off_end, centre, q.ccw != 0);
  }
  return check_soft_limits(q.off_end);
}

void BxInterp::comp_sink_line(int32_t line) {
  if (sink_ != nullptr && line > 0) sink_->set_line_number(line);
}

void BxInterp::comp_send_segment(const BxCompSegment& q) {
  if (sink_ == nullptr) return;
  comp_sink_line(q.line);
  // Where a lead move meets the contour the tool turns at the point the
  // offsets give, not on a blend short of it: the wall is cut up to there.
  const BxCompSection& c = comp_section;
  const bool lead_point = q.number >= 0 && (q.number == c.leads_upto || (c.leads_upto < 0 && q.lead_in) ||
                                            (c.closed_at >= 0 && q.number == c.last_closing + 1));
  if (lead_point) sink_->set_path_mode(true, state_.path_tolerance);
  if (!runs_as_line(q)) {
    double centre[3];
    arc_centre_offset(q.off_start, q.centre_first, q.centre_second, axes_of(q.plane), centre);
    sink_->arc_move(q.off_end, centre, q.ccw != 0, q.plane, q.feed);
  } else {
    sink_->straight_move(q.off_end, q.feed, q.rapid != 0);
  }
  if (lead_point) sink_->set_path_mode(block_exact_stop, state_.path_tolerance);
}

BxMaybeError BxInterp::comp_check_axis_moves(size_t from, size_t to, const BxPose& at) {
  for (size_t i = from; i < to && i < comp_held_axis_moves.size(); ++i) {
    const BxCompSegment& h = comp_held_axis_moves[i];
    if (h.dwell) continue;
    BxPose p = h.prog_end;
    const PlaneAxes ax = axes_of(h.plane);
    set_in_plane(p, ax, in_plane(at, ax));
    if (auto err = check_soft_limits(p)) return err;
  }
  return std::nullopt;
}

void BxInterp::comp_send_axis_moves(const std::vector<BxCompSegment>& moves, size_t from, size_t to,
                                    const BxPose& at) {
  for (size_t i = from; i < to && i < moves.size(); ++i) {
    const BxCompSegment& h = moves[i];
    if (sink_ == nullptr) break;
    comp_sink_line(h.line);
    if (h.dwell) {
      sink_->dwell(h.dwell_seconds);
      continue;
    }
    BxPose p = h.prog_end;
    const PlaneAxes ax = axes_of(h.plane);
    set_in_plane(p, ax, in_plane(at, ax));
    sink_->straight_move(p, h.feed, h.rapid != 0);
  }
}

void BxInterp::comp_send_ready_moves(BxCompReady& m) {
  if (m.sent) return;
  m.sent = true;
  if (m.seg.consumed) return;
  comp_send_segment(m.seg);
  comp_send_axis_moves(m.axis_moves, 0, m.axis_before, m.seg.off_end);
  if (m.corner && sink_ != nullptr) {
    comp_sink_line(m.seg.line);
    if (m.corner_arc) {
      sink_->arc_move(m.corner_end, m.corner_centre, m.corner_ccw, m.seg.plane, m.corner_feed);
    } else {
      sink_->straight_move(m.corner_end, m.corner_feed, !(m.corner_feed > 0));
    }
  }
  comp_send_axis_moves(m.axis_moves, m.axis_before, m.axis_moves.size(), m.axis_at);
  m.axis_moves.clear();
}

// Nothing reaches the sink unless every move it would get passes the soft
// limits; a refused move leaves the held segments as they were.
BxMaybeError BxInterp::comp_queue(BxCompSegment s) {
  BxCompSection section = comp_section;
  number_move(s, section, axes_of(s.plane));
  if (!comp_has_pending) {
    if (auto err = check_soft_limits(s.off_start)) return err;
    if (sink_ != nullptr) sink_->straight_move(s.off_start, s.feed, s.rapid != 0);
    comp_pending = s;
    comp_has_pending = true;
    comp_section = section;
    return std::nullopt;
  }
  BxCompSegment q = comp_pending;
  s.continues_wall = same_wall(q, s);
  const double side = state_.cutter_comp == 2 ? -1.0 : 1.0;
  const double r = state_.cutter_comp_radius;
  const bool miter = state_.miter_corners == 1;
  // Moves along the tool axis between q and s: the corner is made at the
  // highest point they reach. When they only go down that is q's height and
  // the plunge follows the corner; after a retract the corner runs up
  // there, and before a rapid it is in the air over the walls below.
  const int normal = normal_axis(q.plane);
  double top = pose_axis(q.off_end, normal);
  size_t axis_before = 0;
  for (size_t i = 0; i < comp_held_axis_moves.size(); ++i) {
    const BxCompSegment& held = comp_held_axis_moves[i];
    if (held.dwell || !(pose_axis(held.prog_end, normal) > top + kTiny)) continue;
    top = pose_axis(held.prog_end, normal);
    axis_before = i + 1;
  }
  const std::optional<double> corner_air =
      axis_before > 0 && s.rapid != 0 ? std::optional<double>(top) : std::nullopt;
  const PlaneAxes ax = axes_of(q.plane);
  // The moves passed over since q: those held, or q's and the moves' before
  // it once s meets an earlier move's path.
  std::vector<BxCompSegment> taken_back;
  const std::vector<BxCompSegment>* passed = &comp_consumed;
  const BxCompSegment s_read = s;
  Join joined = join(q, s, side, miter, r, section, corner_air, last_passed(*passed));
  // A straight wall written in pieces is one wall: where the next move's
  // path crosses it before its last piece, the pieces held past the
  // crossing shrink to it.
  std::optional<WallTail> rejoined;
  if (!joined.fits && passed->empty()) {
    rejoined =
        join_whole_wall(comp_ready, !comp_held_axis_moves.empty(), q, s, joined, side, miter, r, section);
  }
  // Where s's offset crosses q's only before q's start, q is passed over
  // too and s meets the path of the move before it, taken back with its
  // offset end as it was before its corner trimmed it.
  size_t reopened = 0;
  while (!joined.fits && comp_held_axis_moves.empty() && consumes_back(q, s_read, ax)) {
    size_t back = comp_ready.size() - reopened;
    while (back > 0 && comp_ready[back - 1].seg.consumed && !comp_ready[back - 1].sent) --back;
    if (back == 0) break;
    const BxCompReady& p = comp_ready[back - 1];
    if (p.sent || !p.axis_moves.empty() || p.seg.unoffset || p.seg.kind != 0 || p.seg.number < 0) break;
    std::vector<BxCompSegment> over;
    for (size_t i = back; i < comp_ready.size() - reopened; ++i) over.push_back(comp_ready[i].seg);
    BxCompSegment old = q;
    old.consumed = true;
    over.push_back(old);
    over.insert(over.end(), passed->begin(), passed->end());
    taken_back = std::move(over);
    passed = &taken_back;
    reopened = comp_ready.size() - back + 1;
    q = p.seg;
    const BxCompSegment whole = untrimmed(q, side, r);
    q.off_end = whole.off_end;
    s = s_read;
    joined = join(q, s, side, miter, r, section, corner_air, last_passed(*passed));
  }
  if (joined.passes_over) {
    comp_ready.truncate(comp_ready.size() - reopened);
    s.consumed = true;
    if (passed != &comp_consumed) comp_consumed = std::move(taken_back);
    comp_consumed.push_back(s);
    comp_pending = q;
    comp_section = section;
    return std::nullopt;
  }
  // Moves that are not neighbours are judged when the section ends.
  if (!joined.fits) return gouge_error(r, last_line());
  if (!passed->empty() && is_wall(q, section) && is_wall(s, section) &&
      depth_behind(q, s, *passed, side) > kBehindCorner) {
    return gouge_error(r, last_line());
  }
  std::optional<CornerMove>& corner = joined.move;
  // With axis moves between them, the corner is closed at the height of the
  // highest point, reached at q's end, and the other axis moves follow at
  // the corner's end.
  BxPose corner_start = q.off_end;
  if (axis_before > 0) {
    corner_start = comp_held_axis_moves[axis_before - 1].prog_end;
    set_in_plane(corner_start, ax, in_plane(q.off_end, ax));
  }
  const bool axis_moves = std::any_of(comp_held_axis_moves.begin(), comp_held_axis_moves.end(),
                                      [](const BxCompSegment& h) { return !h.dwell; });
  if (corner && axis_moves) {
    const Vec2 end = in_plane(corner->end, ax);
    corner->end = corner_start;
    set_in_plane(corner->end, ax, end);
  }
  if (auto err = comp_check_segment(q)) return err;
  if (auto err = comp_check_axis_moves(0, axis_before, q.off_end)) return err;
  const double h = q.rapid != 0 ? s.feed : q.feed;
  const bool corner_arc = corner && corner->arc && h > 0;
  if (corner) {
    auto err = corner_arc ? check_arc_soft_limits(corner_start, corner->end, corner->centre, corner->ccw)
                          : check_soft_limits(corner->end);
    if (err) return err;
  }
  if (auto err = comp_check_axis_moves(axis_before, comp_held_axis_moves.size(), s.off_start)) return err;
  // Where q closes the contour, the walls its lead passed over are finished
  // before the tool goes on to s.
  const std::vector<BxCompSegment> finish = comp_lead_point(q, *passed, section, &s_read, side, r);
  if (rejoined) {
    for (size_t i = 0; i < rejoined->moves.size(); ++i)
      comp_ready[rejoined->from + i] = std::move(rejoined->moves[i]);
  }
  comp_ready.truncate(comp_ready.size() - reopened);
  comp_ready.emplace_back(q);
  for (const BxCompSegment& g : finish) comp_ready.emplace_back(g);
  // The corner and the axis moves follow where the path ends.
  BxCompReady& m = comp_ready.back();
  m.axis_before = axis_before;
  m.corner_in_air = corner_air.has_value();
  m.corner_height = top;
  m.corner = corner.has_value();
  if (corner) {
    m.corner_arc = corner_arc;
    m.corner_end = corner->end;
    for (int i = 0; i < 3; ++i) m.corner_centre[i] = corner->centre[i];
    m.corner_ccw = corner->ccw;
    m.corner_feed = h > 0 ? h : 0.0;
  }
  m.axis_moves.swap(comp_held_axis_moves);
  comp_held_axis_moves.clear();
  m.axis_at = s.off_start;
  // The moves passed over follow as walls without a path.
  for (const BxCompSegment& c : *passed) comp_ready.emplace_back(c);
  comp_consumed.clear();
  comp_section = section;
  comp_pending = s;
  return std::nullopt;
}

bool BxInterp::comp_in_contour() const {
  return state_.cutter_comp != 0 && comp_has_pending && !comp_pending.unoffset;
}

BxMaybeError BxInterp::comp_dwell(double seconds) {
  if (abort_.load() || !comp_in_contour()) {
    if (auto err = comp_flush(false)) return err;
    if (sink_ != nullptr) sink_->dwell(seconds);
    return std::nullopt;
  }
  if (comp_held_axis_moves.size() >= kMaxHeldAxisMoves) return too_many_held(last_line());
  BxCompSegment d;
  d.dwell = true;
  d.dwell_seconds = seconds;
  d.prog_start = d.prog_end = d.off_start = d.off_end = state_.machine_pos;
  d.plane = state_.plane;
  d.line = last_line();
  comp_held_axis_moves.push_back(d);
  return std::nullopt;
}

BxMaybeError BxInterp::comp_stop() {
  if (abort_.load() || !comp_in_contour()) return comp_flush(false);
  // The pieces of the wall the held move goes on along are not settled yet:
  // the next corner may trim them.
  size_t settled = comp_ready.size();
  bool continues = comp_pending.continues_wall;
  while (settled > 0 && continues) {
    --settled;
    continues = comp_ready[settled].seg.continues_wall;
  }
  // What goes out now is judged against the walls read so far.
  if (auto err = comp_judge(settled, nullptr, nullptr, state_.cutter_comp_radius)) return err;
  for (size_t i = 0; i < settled; ++i) comp_send_ready_moves(comp_ready[i]);
  comp_sink_line(last_line());
  return std::nullopt;
}

BxMaybeError BxInterp::comp_lead_out(BxPose& target) {
  if (abort_.load() || (comp_has_pending && comp_pending.unoffset)) {
    if (auto err = comp_flush(false)) return err;
    comp_end_section();
    return std::nullopt;
  }
  BxCompSegment out;
  out.prog_start = out.off_start = state_.machine_pos;
  out.prog_end = out.off_end = target;
  out.plane = comp_has_pending ? comp_pending.plane : state_.plane;
  out.rapid = 1;  // judged in the air where it runs above a wall
  out.line = last_line();
  const PlaneAxes ax = axes_of(out.plane);
  const bool in_plane_motion = length(in_plane(target, ax) - in_plane(state_.machine_pos, ax)) >= kTiny;
  if (comp_has_pending) {
    if (auto err = comp_flush_with(false, in_plane_motion ? &out : nullptr)) return err;
  } else if (in_plane_motion) {
    // G40 alone settled the section: the move leaves from where it ended.
    out.off_start = comp_left_at;
    out.number = comp_ready.empty() ? -1 : comp_ready.back().seg.number + 1;
    const std::optional<Gouge> g = first_gouge({{&out, std::nullopt, std::nullopt, true}},
                                               walls_of(comp_ready), comp_lead_out_radius, comp_section);
    if (g) return lead_out_gouge_error(comp_lead_out_radius, out.line);
  }
  // Without motion in the plane the tool goes straight up or down where the
  // contour left it. The move off the contour starts at rest at the wall's
  // end, so the wall is cut up to there.
  if (!in_plane_motion) set_in_plane(target, ax, in_plane(comp_left_at, ax));
  if (sink_ != nullptr) sink_->set_path_mode(true, state_.path_tolerance);
  comp_end_section();
  return std::nullopt;
}

void BxInterp::comp_end_section() {
  comp_lead_out_next = false;
  comp_ready.clear();
  comp_section = BxCompSection();
}

BxMaybeError BxInterp::comp_flush(bool return_to_path) { return comp_flush_with(return_to_path, nullptr); }

BxMaybeError BxInterp::comp_judge(size_t upto, const BxCompSegment* last, const BxCompSegment* lead_out,
                                  double r, const std::vector<BxCompSegment>& after_last) {
  // Kept for the next section: a long one fills tens of megabytes.
  thread_local std::vector<PathPiece> path;
  thread_local std::vector<const BxCompSegment*> walls;
  path.clear();
  walls.clear();
  append_path(comp_ready, upto, path);
  if (last != nullptr) path.push_back({last, std::nullopt, std::nullopt});
  for (const BxCompSegment& g : after_last) path.push_back({&g, std::nullopt, std::nullopt});
  if (lead_out != nullptr) path.push_back({lead_out, std::nullopt, std::nullopt, true});
  for (const BxCompReady& m : comp_ready) walls.push_back(&m.seg);
  if (last != nullptr) {
    walls.push_back(last);
  } else if (comp_has_pending) {
    walls.push_back(&comp_pending);
  }
  for (const BxCompSegment& c : comp_consumed) walls.push_back(&c);
  const std::optional<Gouge> g = first_gouge(path, walls, r, comp_section);
  if (!g) return std::nullopt;
  if (g->piece == lead_out) return lead_out_gouge_error(r, lead_out->line);
  if (!is_wall(*g->piece, comp_section)) return lead_gouge_error(r, g->piece->line, g->wall->line);
  const int32_t a = std::max(g->piece->line, g->wall->line), b = std::min(g->piece->line, g->wall->line);
  return narrow_gouge_error(r, a, b);
}

std::vector<BxCompSegment> BxInterp::comp_lead_point(BxCompSegment& q, const std::vector<BxCompSegment>& over,
                                                     const BxCompSection& section, const BxCompSegment* next,
                                                     double side, double r) {
  if (!closes(q, section) &&
      std::none_of(over.begin(), over.end(), [&](const BxCompSegment& g) { return closes(g, section); }))
    return {};
  const std::optional<PassedFirst> passed = passed_first(comp_ready, section);
  // A move that goes on over the first walls (the contour again, an
  // overlap) finishes them itself.
  if (!passed || (next != nullptr && starts_along(comp_ready[passed->from].seg, *next))) return {};
  BxCompSegment ends = q;
  std::vector<BxCompSegment> path =
      lead_point_finish(comp_ready, *passed, ends, over, side, state_.miter_corners == 1, r, section);
  if (path.empty()) return path;
  // Only where the tool passes, as the one check judges it, within the
  // soft limits: elsewhere the walls stay as the lead left them.
  std::vector<PathPiece> pieces{{&ends, std::nullopt, std::nullopt}};
  for (const BxCompSegment& g : path) pieces.push_back({&g, std::nullopt, std::nullopt});
  std::vector<const BxCompSegment*> walls = walls_of(comp_ready);
  walls.push_back(&q);
  for (const BxCompSegment& c : comp_consumed) walls.push_back(&c);
  for (const BxCompSegment& c : over) walls.push_back(&c);
  if (first_gouge(pieces, walls, r, section)) return {};
  for (const BxCompSegment& g : path) {
    if (comp_check_segment(g)) return {};
  }
  q = ends;
  return path;
}

BxMaybeError BxInterp::comp_flush_with(bool return_to_path, const BxCompSegment* lead_out) {
  // After an abort the held move belongs to a stopped program.
  if (abort_.load()) {
    comp_clear();
    return std::nullopt;
  }
  // Once G40 is given the tool leaves the contour from where its last wall
  // ends: a move back to the programmed point would cut into that wall.
  const bool switched_off = comp_lead_out_next;
  const double r = switched_off ? comp_lead_out_radius : state_.cutter_comp_radius;
  const int32_t mode = switched_off ? comp_lead_out_mode : state_.cutter_comp;
  // With compensation off there is no contour to continue: a later section
  // must not take its first normal from this one.
  if (state_.cutter_comp == 0) comp_normal_valid = false;
  if (!comp_has_pending) return std::nullopt;
  BxCompSegment q = comp_pending;
  // Moves passed over at the end: q's path ends where it meets the offset
  // line or circle of the last of them.
  if (!comp_consumed.empty() && !q.unoffset) {
    const PlaneAxes ax = axes_of(q.plane);
    const Meetings m = meetings(q, comp_consumed.back(), ax);
    std::optional<Crossing> end;
    for (int i = 0; i < m.n; ++i) {
      const double cut = m.at[i].cut_q;
      if (cut < -kTiny || cut > m.q_extent + kTiny || (end && end->cut_q <= cut)) continue;
      end = Crossing{m.at[i].at, std::fmax(cut, 0.0), 0.0};
    }
    if (end) {
      BxCompSegment none = comp_consumed.back();
      trim_to(q, none, ax, *end);
    }
  }
  // The last wall runs to its compensated end; where it closes the contour
  // on an inside corner of the first wall, to where their offsets meet.
  if (!q.unoffset && comp_section.closed_at >= 0 && q.number == comp_section.last_closing) {
    const BxCompSegment* first = nullptr;
    for (const BxCompReady& m : comp_ready) {
      if (m.seg.number == comp_section.leads_upto + 1) first = &m.seg;
    }
    const PlaneAxes ax = axes_of(q.plane);
    if (first != nullptr && first->number != q.number) {
      BxCompSegment f = untrimmed(*first, mode == 2 ? -1.0 : 1.0, r);
      const Vec2 d1 = end_dir(q), d2 = start_dir(f);
      const bool straight_on = std::fabs(cross(d1, d2)) < kSameWall && dot(d1, d2) > 0;
      if (!straight_on) {
        if (const std::optional<Crossing> x = offset_crossing(q, f, ax)) trim_to(q, f, ax, *x);
      }
    }
  }
  // The walls the lead passed over are finished before the tool leaves,
  // from where q ended.
  const BxPose end = q.off_end;
  const std::vector<BxCompSegment> finish =
      comp_lead_point(q, comp_consumed, comp_section, nullptr, mode == 2 ? -1.0 : 1.0, r);
  // The path is left from the last programmed move, an axis move or q.
  const BxCompSegment* last = &q;
  for (const BxCompSegment& h : comp_held_axis_moves) {
    if (!h.dwell) last = &h;
  }
  // G40 alone goes back to the programmed point only in the air above every
  // wall; at depth the tool stays where the last wall ends, and the next
  // move leaves from there.
  if (switched_off) {
    const int n = normal_axis(q.plane);
    bool in_air = true;
    auto above = [&](const BxCompSegment& w) {
      in_air = in_air && (!is_wall(w, comp_section) || pose_axis(last->prog_end, n) > top_of(w) + kTiny);
    };
    for (const BxCompReady& m : comp_ready) above(m.seg);
    above(q);
    return_to_path = lead_out == nullptr && in_air;
  }
  std::optional<BxCompSegment> out;
  if (lead_out != nullptr && !q.unoffset) {
    out = *lead_out;
    out->number = q.number + 1;
    out->off_start = last->prog_end;
    set_in_plane(out->off_start, axes_of(q.plane), in_plane(end, axes_of(q.plane)));
  }
  if (auto err = comp_judge(comp_ready.size(), &q, out ? &*out : nullptr, r, finish)) return err;
  if (auto err = comp_check_segment(q)) return err;
  if (auto err = comp_check_axis_moves(0, comp_held_axis_moves.size(), end)) return err;
  if (return_to_path) {
    if (auto err = check_soft_limits(last->prog_end)) return err;
    comp_lead_out_next = false;
  }
  const BxPose back = last->prog_end;
  const double back_feed = last->feed;
  const bool back_rapid = last->rapid != 0;
  for (BxCompReady& m : comp_ready) comp_send_ready_moves(m);
  comp_send_segment(q);
  for (const BxCompSegment& g : finish) comp_send_segment(g);
  comp_send_axis_moves(comp_held_axis_moves, 0, comp_held_axis_moves.size(), end);
  comp_left_at = last->prog_end;
  set_in_plane(comp_left_at, axes_of(q.plane), in_plane(end, axes_of(q.plane)));
  comp_held_axis_moves.clear();
  comp_has_pending = false;
  // Sent, it stays one of the section's walls, with the moves passed over.
  BxCompReady wall;
  wall.seg = q;
  wall.sent = true;
  comp_ready.push_back(std::move(wall));
  for (BxCompSegment& c : comp_consumed) {
    BxCompReady w;
    w.seg = std::move(c);
    w.sent = true;
    comp_ready.push_back(std::move(w));
  }
  comp_consumed.clear();
  if (return_to_path) {
    if (sink_ != nullptr) sink_->straight_move(back, back_feed, back_rapid);
    comp_normal_valid = false;
  }
  comp_sink_line(last_line());
  // Off the contour: the next section is not held to this one's walls.
  if (return_to_path || state_.cutter_comp == 0) {
    comp_ready.clear();
    comp_section = BxCompSection();
  }
  return std::nullopt;
}

void BxInterp::comp_clear() {
  comp_has_pending = false;
  comp_ready.clear();
  comp_consumed.clear();
  comp_normal_valid = false;
  comp_held_axis_moves.clear();
  comp_lead_in_next = false;
  comp_lead_out_next = false;
  comp_section = BxCompSection();
}
