#pragma once
// Plane geometry for cutter compensation: points in the two axes of the
// active plane, where the offset paths of two moves cross, and how near one
// line or arc comes to another. Compensation asks these questions at every
// corner to keep the tool's edge out of the programmed contour.

namespace bx::interp::comp_geo {

struct Vec2 {
  double u = 0.0, v = 0.0;
};
inline Vec2 operator-(Vec2 p, Vec2 q) { return {p.u - q.u, p.v - q.v}; }
inline Vec2 operator+(Vec2 p, Vec2 q) { return {p.u + q.u, p.v + q.v}; }
inline Vec2 operator*(double k, Vec2 p) { return {k * p.u, k * p.v}; }
inline double cross(Vec2 p, Vec2 q) { return p.u * q.v - p.v * q.u; }
inline double dot(Vec2 p, Vec2 q) { return p.u * q.u + p.v * q.v; }
double length(Vec2 p);

// Counter-clockwise angle from a to b, in [0, 2 pi).
double ccw_angle(Vec2 a, Vec2 b);

// A whole line through p along the unit direction d, or a whole circle round
// c of the given radius.
struct Curve {
  bool circle = false;
  Vec2 p, d;
  Vec2 c;
  double radius = 0.0;
};

// The points where two curves cross: 0, 1 (two lines) or 2 (a line or a
// circle with a circle; a touching pair gives the same point twice).
int crossings(const Curve& k1, const Curve& k2, Vec2 out[2]);

// A line from a to b, or an arc from a round c turning `sweep` radians
// (counter-clockwise positive, 2 pi a whole circle) to b.
struct Piece {
  bool arc = false;
  Vec2 a, b;
  Vec2 c;
  double sweep = 0.0;
};

double distance(Vec2 p, const Piece& k);
// The least distance between two pieces (0 where they cross).
double distance(const Piece& x, const Piece& y);

}  // namespace bx::interp::comp_geo
