#pragma once
// Plane geometry for cutter compensation: points in the two axes of the
// active plane, where the offset paths of two moves cross, and how near one
// line or arc comes to another. Compensation asks these questions at every
// corner to keep the tool's edge out of the programmed contour.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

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
// distance(x, y) < near, the same answer, without measuring most pieces
// that bounds of each set too far apart (a contour's neighbours).
bool nearer_than(const Piece& x, const Piece& y, double near);

// A bound on a run of pieces: every point of them lies within `reach` of the
// segment from a to b.
struct Capsule {
  Vec2 a, b;
  double reach = 0.0;
};
Capsule capsule_of(const Piece& k);
// A capsule holding two.
Capsule merged(const Capsule& x, const Capsule& y);
// No point of x comes nearer a point of y than this.
double least_distance(const Capsule& x, const Capsule& y);

// Capsules over a sequence of pieces: each node bounds a run of consecutive
// pieces, twice as long on each level up. Pieces that follow each other
// along a path lie close together, so far parts of two paths are set apart
// high up and near parts pair off piece by piece.
class CapsuleTree {
 public:
  CapsuleTree() = default;
  explicit CapsuleTree(std::vector<Capsule> pieces) { build(std::move(pieces)); }
  // Bounds the pieces anew, in the memory the tree already has.
  void build(std::vector<Capsule> pieces);
  // The pieces of the last build, to be filled for the next (its memory
  // kept).
  std::vector<Capsule> take_pieces();
  size_t size() const { return levels_.empty() ? 0 : levels_[0].size(); }
  size_t top() const { return levels_.empty() ? 0 : levels_.size() - 1; }
  const Capsule& node(size_t level, size_t i) const { return levels_[level][i]; }
  size_t nodes(size_t level) const { return levels_[level].size(); }

 private:
  std::vector<std::vector<Capsule>> levels_;
};

// The first pair (i, j) in the order of x's pieces, then y's, whose
// capsules come nearer than `near` and for which `close(i, j)` holds. The
// cost follows the number of pairs that come that near, not the product of
// the two sizes.
template <class Close>
std::optional<std::pair<size_t, size_t>> first_near_pair(const CapsuleTree& x, const CapsuleTree& y,
                                                         double near, Close close) {
  std::optional<std::pair<size_t, size_t>> best;
  if (x.size() == 0 || y.size() == 0) return best;
  struct Pair {
    size_t lx, ix, ly, iy;
  };
  std::vector<Pair> stack{{x.top(), 0, y.top(), 0}};
  while (!stack.empty()) {
    const Pair p = stack.back();
    stack.pop_back();
    const size_t first_x = p.ix << p.lx, first_y = p.iy << p.ly;
    if (best && (first_x > best->first || (first_x == best->first && first_y >= best->second))) continue;
    if (!(least_distance(x.node(p.lx, p.ix), y.node(p.ly, p.iy)) < near)) continue;
    if (p.lx == 0 && p.ly == 0) {
      if (close(p.ix, p.iy)) best = std::pair{p.ix, p.iy};
      continue;
    }
    // Split the longer run; the earlier half goes first.
    if (p.lx >= p.ly && p.lx > 0) {
      const size_t a = 2 * p.ix, b = a + 1;
      if (b < x.nodes(p.lx - 1)) stack.push_back({p.lx - 1, b, p.ly, p.iy});
      stack.push_back({p.lx - 1, a, p.ly, p.iy});
    } else {
      const size_t a = 2 * p.iy, b = a + 1;
      if (b < y.nodes(p.ly - 1)) stack.push_back({p.lx, p.ix, p.ly - 1, b});
      stack.push_back({p.lx, p.ix, p.ly - 1, a});
    }
  }
  return best;
}

}  // namespace bx::interp::comp_geo
