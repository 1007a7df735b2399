#include "interp/comp_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bx::interp::comp_geo {

namespace {

constexpr double kTurn = 2.0 * std::numbers::pi;

double radius_of(const Piece& k) { return length(k.a - k.c); }

// Whether the direction dir from an arc's centre falls within its sweep.
bool on_arc(const Piece& k, Vec2 dir) {
  const Vec2 from = k.a - k.c;
  const double turned = k.sweep >= 0 ? ccw_angle(from, dir) : ccw_angle(dir, from);
  return turned <= std::fabs(k.sweep) + 1e-12;
}

bool on_piece(const Piece& k, Vec2 p) {
  if (k.arc) return on_arc(k, p - k.c);
  const Vec2 d = k.b - k.a;
  const double t = dot(p - k.a, d);
  return t >= 0 && t <= dot(d, d);
}

Curve curve_of(const Piece& k) {
  Curve c;
  c.circle = k.arc;
  if (k.arc) {
    c.c = k.c;
    c.radius = radius_of(k);
  } else {
    const Vec2 d = k.b - k.a;
    c.p = k.a;
    c.d = (1.0 / length(d)) * d;
  }
  return c;
}

bool is_point(const Piece& k) { return !k.arc && length(k.b - k.a) < 1e-12; }

}  // namespace

// Coordinates of a machine's travel: no overflow to guard against.
double length(Vec2 p) { return std::sqrt(p.u * p.u + p.v * p.v); }

double ccw_angle(Vec2 a, Vec2 b) {
  const double t = std::atan2(cross(a, b), dot(a, b));
  return t < 0 ? t + kTurn : t;
}

int crossings(const Curve& k1, const Curve& k2, Vec2 out[2]) {
  if (!k1.circle && !k2.circle) {
    const double k = cross(k1.d, k2.d);
    if (std::fabs(k) <= 1e-12) return 0;
    out[0] = k1.p + (cross(k2.p - k1.p, k2.d) / k) * k1.d;
    return 1;
  }
  if (k1.circle != k2.circle) {
    const Curve& line = k1.circle ? k2 : k1;
    const Curve& circle = k1.circle ? k1 : k2;
    // |p + t d - c| = r with |d| = 1.
    const Vec2 w = line.p - circle.c;
    const double b = dot(w, line.d);
    const double disc = b * b - (dot(w, w) - circle.radius * circle.radius);
    if (disc < 0) return 0;
    const double root = std::sqrt(disc);
    out[0] = line.p + (-b - root) * line.d;
    out[1] = line.p + (-b + root) * line.d;
    return 2;
  }
  const Vec2 w = k2.c - k1.c;
  const double dist = length(w);
  if (dist < 1e-12 || dist > k1.radius + k2.radius || dist < std::fabs(k1.radius - k2.radius)) return 0;
  const double along = (dist * dist + k1.radius * k1.radius - k2.radius * k2.radius) / (2 * dist);
  const double h = std::sqrt(std::fmax(k1.radius * k1.radius - along * along, 0.0));
  const Vec2 mid = k1.c + (along / dist) * w;
  const Vec2 perp{-w.v / dist, w.u / dist};
  out[0] = mid + h * perp;
  out[1] = mid + (-h) * perp;
  return 2;
}

double distance(Vec2 p, const Piece& k) {
  if (k.arc) {
    if (on_arc(k, p - k.c)) return std::fabs(length(p - k.c) - radius_of(k));
    return std::min(length(p - k.a), length(p - k.b));
  }
  const Vec2 d = k.b - k.a;
  const double len2 = dot(d, d);
  const double t = len2 > 0 ? std::clamp(dot(p - k.a, d) / len2, 0.0, 1.0) : 0.0;
  return length(p - (k.a + t * d));
}

// The least distance is 0 where the pieces cross, else it is taken at an
// end of one of them or where the line joining the two points is normal to
// both: for a line and an arc along the normal from the arc's centre, for
// two arcs on the line through their centres.
double distance(const Piece& x, const Piece& y) {
  double d = std::min({distance(x.a, y), distance(x.b, y), distance(y.a, x), distance(y.b, x)});
  if (is_point(x) || is_point(y)) return d;
  Vec2 at[2];
  const int n = crossings(curve_of(x), curve_of(y), at);
  for (int i = 0; i < n; ++i) {
    if (on_piece(x, at[i]) && on_piece(y, at[i])) return 0.0;
  }
  if (x.arc != y.arc) {
    const Piece& line = x.arc ? y : x;
    const Piece& arc = x.arc ? x : y;
    const Vec2 dir = line.b - line.a;
    const double t = dot(arc.c - line.a, dir) / dot(dir, dir);
    const Vec2 foot = line.a + t * dir;
    const double from_centre = length(foot - arc.c);
    if (t > 0 && t < 1 && from_centre > radius_of(arc) && on_arc(arc, foot - arc.c)) {
      d = std::min(d, from_centre - radius_of(arc));
    }
  } else if (x.arc && y.arc) {
    const Vec2 w = y.c - x.c;
    const double dist = length(w);
    if (dist > 1e-12) {
      const Vec2 unit = (1.0 / dist) * w;
      for (double sx : {-1.0, 1.0}) {
        for (double sy : {-1.0, 1.0}) {
          if (!on_arc(x, sx * unit) || !on_arc(y, sy * unit)) continue;
          d = std::min(d, length((x.c + (sx * radius_of(x)) * unit) - (y.c + (sy * radius_of(y)) * unit)));
        }
      }
    }
  }
  return d;
}

namespace {

// Squared, so that the least of several takes one root: the root of the
// least is the least of the roots, to the last bit.
double segment_distance2(Vec2 p, Vec2 a, Vec2 b) {
  const Vec2 d = b - a;
  const double len2 = dot(d, d);
  const double t = len2 > 0 ? std::clamp(dot(p - a, d) / len2, 0.0, 1.0) : 0.0;
  const Vec2 w = p - (a + t * d);
  return w.u * w.u + w.v * w.v;
}

double segment_distance(Vec2 p, Vec2 a, Vec2 b) { return std::sqrt(segment_distance2(p, a, b)); }

double segments_distance(Vec2 a, Vec2 b, Vec2 c, Vec2 d) {
  const double s1 = cross(b - a, c - a), s2 = cross(b - a, d - a);
  const double s3 = cross(d - c, a - c), s4 = cross(d - c, b - c);
  if (((s1 > 0 && s2 < 0) || (s1 < 0 && s2 > 0)) && ((s3 > 0 && s4 < 0) || (s3 < 0 && s4 > 0))) return 0.0;
  return std::sqrt(std::min({segment_distance2(a, c, d), segment_distance2(b, c, d),
                             segment_distance2(c, a, b), segment_distance2(d, a, b)}));
}

// A disc holding every point of a piece: a line's circle on its chord; an
// arc's own circle (its sweep need not end exactly at b).
struct Disc {
  Vec2 c;
  double radius;
};
Disc disc_of(const Piece& k) {
  if (!k.arc) return {0.5 * (k.a + k.b), 0.5 * length(k.b - k.a)};
  return {k.c, std::max(radius_of(k), length(k.b - k.c))};
}

// Far above the rounding of coordinates within a machine's travel, far
// below any distance a tool is judged by.
constexpr double kBoundMargin = 1e-9;

// Whether y lies wholly on one side of x's line, clear of it: then no
// point of y is on x.
bool clear_of_line(const Piece& x, const Piece& y) {
  const Vec2 d = x.b - x.a;
  const double margin = kBoundMargin * length(d);
  const double h1 = cross(d, y.a - x.a), h2 = cross(d, y.b - x.a);
  return (h1 > margin && h2 > margin) || (h1 < -margin && h2 < -margin);
}

}  // namespace

bool nearer_than(const Piece& x, const Piece& y, double near) {
  if (x.arc || y.arc) {
    const Disc dx = disc_of(x), dy = disc_of(y);
    if (length(dx.c - dy.c) - dx.radius - dy.radius - kBoundMargin >= near) return false;
    return distance(x, y) < near;
  }
  // Two lines: distance() gives the least of these four, or 0 where they
  // cross.
  const double ends =
      std::sqrt(std::min({segment_distance2(x.a, y.a, y.b), segment_distance2(x.b, y.a, y.b),
                          segment_distance2(y.a, x.a, x.b), segment_distance2(y.b, x.a, x.b)}));
  if (ends < near) return true;
  if (is_point(x) || is_point(y) || clear_of_line(x, y) || clear_of_line(y, x)) return false;
  return distance(x, y) < near;
}

Capsule capsule_of(const Piece& k) {
  if (!k.arc) return {k.a, k.b, 0.0};
  const double radius = radius_of(k);
  // Within half a turn the arc stays within its sagitta of the chord;
  // beyond, within its radius of the centre.
  if (std::fabs(k.sweep) <= std::numbers::pi)
    return {k.a, k.b, radius * (1 - std::cos(std::fabs(k.sweep) / 2)) + 1e-12 * radius};
  return {k.a, k.b, radius + segment_distance(k.c, k.a, k.b)};
}

Capsule merged(const Capsule& x, const Capsule& y) {
  Capsule m{x.a, y.b, 0.0};
  m.reach = std::max({segment_distance(x.b, m.a, m.b) + x.reach, segment_distance(y.a, m.a, m.b) + y.reach,
                      x.reach, y.reach});
  return m;
}

double least_distance(const Capsule& x, const Capsule& y) {
  return segments_distance(x.a, x.b, y.a, y.b) - x.reach - y.reach;
}

void CapsuleTree::build(std::vector<Capsule> pieces) {
  size_t used = 1;
  if (levels_.empty()) levels_.emplace_back();
  levels_[0] = std::move(pieces);
  while (levels_[used - 1].size() > 1) {
    if (used == levels_.size()) levels_.emplace_back();
    std::vector<Capsule>& up = levels_[used];
    const std::vector<Capsule>& below = levels_[used - 1];
    up.clear();
    for (size_t i = 0; i < below.size(); i += 2)
      up.push_back(i + 1 < below.size() ? merged(below[i], below[i + 1]) : below[i]);
    ++used;
  }
  levels_.resize(used);
}

std::vector<Capsule> CapsuleTree::take_pieces() {
  std::vector<Capsule> pieces;
  if (!levels_.empty()) pieces.swap(levels_[0]);
  pieces.clear();
  return pieces;
}

}  // namespace bx::interp::comp_geo
