#pragma once
// The tool's centre against a programmed contour, measured with geometry of
// the tests' own (not the interpreter's): contours as lines and arcs in the
// XY plane, the moves a sink received sampled as the machine runs them, and
// the first sample that comes nearer the contour than the tool's radius
// (1e-3 mm allowed) or lies on the far side of the element it is nearest.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "planner/arc_sweep.h"
#include "support/recording_sink.h"

namespace bxtest::contour {

constexpr double kPi = std::numbers::pi;
constexpr double kAllowed = 1e-3;
constexpr double kStep = 0.005;  // mm between samples

struct V {
  double x = 0, y = 0;
};
inline V operator+(V a, V b) { return {a.x + b.x, a.y + b.y}; }
inline V operator-(V a, V b) { return {a.x - b.x, a.y - b.y}; }
inline V operator*(double k, V a) { return {k * a.x, k * a.y}; }
inline double dot(V a, V b) { return a.x * b.x + a.y * b.y; }
inline double cross(V a, V b) { return a.x * b.y - a.y * b.x; }
inline double norm(V a) { return std::hypot(a.x, a.y); }
inline V turned(V a, double rad) {
  return {a.x * std::cos(rad) - a.y * std::sin(rad), a.x * std::sin(rad) + a.y * std::cos(rad)};
}
inline V left_of(V d) { return {-d.y, d.x}; }

// Counter-clockwise angle from a to b in [0, 2 pi).
inline double ccw_angle(V a, V b) {
  double t = std::atan2(cross(a, b), dot(a, b));
  return t < 0 ? t + 2 * kPi : t;
}

// One programmed move in the XY plane: a line from a to b, or an arc from a
// to b round c (a whole circle when b is a). An arc whose ends lie at radii
// a rounding apart changes its radius evenly with the angle, as the planner
// runs it. r_form: written with R, not I and J.
struct Element {
  bool arc = false;
  V a, b, c;
  bool ccw = false;
  bool r_form = false;

  double radius() const { return norm(a - c); }
  double end_radius() const { return norm(b - c); }
  // The radius a fraction s of the way round.
  double radius_at(double s) const { return radius() + s * (end_radius() - radius()); }
  double sweep() const {
    const double s = ccw ? ccw_angle(a - c, b - c) : ccw_angle(b - c, a - c);
    return s < 1e-12 ? 2 * kPi : s;
  }
  V point_at(double s) const {  // s in [0, 1]
    if (!arc) return a + s * (b - a);
    return c + (radius_at(s) / radius()) * turned(a - c, (ccw ? 1 : -1) * s * sweep());
  }
  double length() const { return arc ? radius() * sweep() : norm(b - a); }
  V end_tangent() const {
    if (!arc) return (1.0 / norm(b - a)) * (b - a);
    const V u = (1.0 / radius()) * (b - c);
    return ccw ? left_of(u) : -1.0 * left_of(u);
  }
};

inline Element line(V a, V b) { return {false, a, b, {}, false, false}; }
inline Element arc(V a, V b, V c, bool ccw) { return {true, a, b, c, ccw, false}; }

// Distance from p to e; whether the nearest point lies inside e (not at an
// end); and the side p lies on, +1 left of the direction of travel.
struct Near {
  double distance;
  bool inside;
  int side;
};

inline Near near_of(const Element& e, V p) {
  if (!e.arc) {
    const V d = e.b - e.a;
    const double t = dot(p - e.a, d) / dot(d, d);
    const double tc = std::fmin(1.0, std::fmax(0.0, t));
    const bool inside = t > 1e-9 && t < 1 - 1e-9;
    const int side = cross(d, p - e.a) > 0 ? 1 : -1;
    return {norm(p - (e.a + tc * d)), inside, side};
  }
  const double from_start = e.ccw ? ccw_angle(e.a - e.c, p - e.c) : ccw_angle(p - e.c, e.a - e.c);
  if (from_start > 1e-9 && from_start < e.sweep() - 1e-9) {
    const double d = norm(p - e.c), radius = e.radius_at(from_start / e.sweep());
    const bool towards_centre = d < radius;
    return {std::fabs(d - radius), true, towards_centre == e.ccw ? 1 : -1};
  }
  return {std::fmin(norm(p - e.a), norm(p - e.b)), false, 0};
}

// What is wrong with a tool centre at p, or nothing.
inline std::optional<std::string> fault_at(const std::vector<Element>& contour, V p, int side,
                                           double radius) {
  double nearest = 1e300;
  for (const Element& e : contour) nearest = std::fmin(nearest, near_of(e, p).distance);
  char text[160];
  if (nearest < radius - kAllowed) {
    std::snprintf(text, sizeof text, "centre at (%.4f, %.4f) only %.4f mm from the contour", p.x, p.y,
                  nearest);
    return std::string(text);
  }
  // On the far side of every nearest move, each beside it (nearest to an
  // end of one, the centre is round a corner; a contour that runs back over
  // itself has the tool's side on both).
  int nearest_moves = 0, far = 0;
  bool at_an_end = false;
  size_t which = 0;
  for (size_t i = 0; i < contour.size(); ++i) {
    const Near n = near_of(contour[i], p);
    if (n.distance > nearest + 1e-6) continue;
    ++nearest_moves;
    at_an_end = at_an_end || !n.inside;
    if (n.inside && n.side != side) {
      ++far;
      which = i;
    }
  }
  if (!at_an_end && far == nearest_moves) {
    std::snprintf(text, sizeof text, "centre at (%.4f, %.4f) on the far side of move %zu", p.x, p.y,
                  which + 1);
    return std::string(text);
  }
  return std::nullopt;
}

// The first fault along a path of sampled points.
inline std::optional<std::string> first_fault(const std::vector<Element>& contour,
                                              const std::vector<V>& points, int side, double radius) {
  for (V p : points) {
    if (auto f = fault_at(contour, p, side, radius)) return f;
  }
  return std::nullopt;
}

inline void sample(const Element& e, std::vector<V>& out, double step) {
  const int n = std::max(1, static_cast<int>(std::ceil(e.length() / step)));
  for (int i = 0; i <= n; ++i) out.push_back(e.point_at(double(i) / n));
}

// The moves the sink received, sampled as the machine runs them (an arc's
// sweep as the planner takes it).
inline std::vector<V> sample_moves(V from, const std::vector<SinkCall>& moves, double step = kStep) {
  std::vector<V> out{from};
  for (const SinkCall& m : moves) {
    const V to{m.numbers[0], m.numbers[1]};
    if (m.op == "straight_move") {
      sample(line(from, to), out, step);
    } else {
      const V c = from + V{m.numbers[9], m.numbers[10]};
      const bool ccw = m.numbers[12] != 0;
      const double sweep = arc_sweep_between(from.x - c.x, from.y - c.y, to.x - c.x, to.y - c.y, ccw);
      const double r = norm(from - c), r_end = norm(to - c);
      const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) * r / step)));
      for (int i = 0; i <= n; ++i) {
        const double f = double(i) / n;
        out.push_back(c + ((r + f * (r_end - r)) / r) * turned(from - c, sweep * f));
      }
    }
    from = to;
  }
  return out;
}

// An element's offset path, untrimmed, on the tool's side.
inline std::vector<V> offset_path(const Element& e, int side, double radius) {
  std::vector<V> out;
  const int n = std::max(1, static_cast<int>(std::ceil(e.length() / kStep)));
  for (int i = 0; i <= n; ++i) {
    const double s = double(i) / n;
    V normal;
    if (!e.arc) {
      normal = left_of((1.0 / norm(e.b - e.a)) * (e.b - e.a));
    } else {
      const V u = (1.0 / e.radius()) * (e.point_at(s) - e.c);
      normal = e.ccw ? -1.0 * u : u;  // left of a counter-clockwise arc is its centre
    }
    out.push_back(e.point_at(s) + (side * radius) * normal);
  }
  return out;
}

// Whether the offset path of q crosses the offset path of s: along q's,
// the distance to s (signed by side) minus the radius changes sign between
// two samples that both lie beside s.
inline bool offset_paths_cross(const Element& q, const Element& s, int side, double radius) {
  std::optional<double> before;
  for (V p : offset_path(q, side, radius)) {
    const Near n = near_of(s, p);
    if (!n.inside) {
      before.reset();
      continue;
    }
    const double f = (n.side == side ? n.distance : -n.distance) - radius;
    if (before && (*before <= 0) != (f <= 0)) return true;
    before = f;
  }
  return false;
}

// A number as a program writes it: up to nine decimals, no trailing zeros.
inline std::string num(double v, int decimals = 9) {
  char t[40];
  std::snprintf(t, sizeof t, "%.*f", decimals, v);
  std::string s = t;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// The words of an element's move: G1/G2/G3, its end, and I J or R.
inline std::string move_words(const Element& e, int decimals = 9) {
  std::string t = e.arc ? (e.ccw ? "G3" : "G2") : "G1";
  t += " X" + num(e.b.x, decimals) + " Y" + num(e.b.y, decimals);
  if (e.arc && e.r_form) t += " R" + num(e.radius(), decimals);
  if (e.arc && !e.r_form) t += " I" + num(e.c.x - e.a.x, decimals) + " J" + num(e.c.y - e.a.y, decimals);
  return t;
}

}  // namespace bxtest::contour
