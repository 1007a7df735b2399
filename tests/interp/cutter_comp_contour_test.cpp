// The tool's centre against the programmed contour, measured with geometry
// of this file's own. Whole compensated programs run through the executor;
// every move the sink receives between the lead-in and the lead-out is
// sampled densely, and no sample may come nearer the programmed lines and
// arcs than the tool's radius (past the lead-in, nearer the contour: the
// lead-in's line is no wall) (1e-3 mm allowed), nor lie on the far side of
// the element it is nearest. Where the interpreter refuses a corner, the
// refusal must be the gouge error, and the corner one that a tool of that
// radius cannot pass: the offset paths of its two moves do not cross, and
// the round corner between their ends cuts into the contour.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "interp_fixture.h"
#include "planner/arc_sweep.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kToolRadius = 1.5875;  // tool 3, diameter 3.175
constexpr double kAllowed = 1e-3;
constexpr double kStep = 0.005;  // mm between samples

struct V {
  double x = 0, y = 0;
};
V operator+(V a, V b) { return {a.x + b.x, a.y + b.y}; }
V operator-(V a, V b) { return {a.x - b.x, a.y - b.y}; }
V operator*(double k, V a) { return {k * a.x, k * a.y}; }
double dot(V a, V b) { return a.x * b.x + a.y * b.y; }
double cross(V a, V b) { return a.x * b.y - a.y * b.x; }
double norm(V a) { return std::hypot(a.x, a.y); }
V turned(V a, double rad) {
  return {a.x * std::cos(rad) - a.y * std::sin(rad), a.x * std::sin(rad) + a.y * std::cos(rad)};
}
V left_of(V d) { return {-d.y, d.x}; }

// Counter-clockwise angle from a to b in [0, 2 pi).
double ccw_angle(V a, V b) {
  double t = std::atan2(cross(a, b), dot(a, b));
  return t < 0 ? t + 2 * kPi : t;
}

// One programmed move in the XY plane: a line from a to b, or an arc from a
// to b round c (never a whole circle here).
struct Element {
  bool arc = false;
  V a, b, c;
  bool ccw = false;

  double radius() const { return norm(a - c); }
  double sweep() const { return ccw ? ccw_angle(a - c, b - c) : ccw_angle(b - c, a - c); }
  V point_at(double s) const {  // s in [0, 1]
    if (!arc) return a + s * (b - a);
    return c + turned(a - c, (ccw ? 1 : -1) * s * sweep());
  }
  double length() const { return arc ? radius() * sweep() : norm(b - a); }
  V end_tangent() const {
    if (!arc) return (1.0 / norm(b - a)) * (b - a);
    const V u = (1.0 / radius()) * (b - c);
    return ccw ? left_of(u) : -1.0 * left_of(u);
  }
};

// Distance from p to e; whether the nearest point lies inside e (not at an
// end); and the side p lies on, +1 left of the direction of travel.
struct Near {
  double distance;
  bool inside;
  int side;
};

Near near_of(const Element& e, V p) {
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
    const double d = norm(p - e.c);
    const bool towards_centre = d < e.radius();
    return {std::fabs(d - e.radius()), true, towards_centre == e.ccw ? 1 : -1};
  }
  return {std::fmin(norm(p - e.a), norm(p - e.b)), false, 0};
}

// What is wrong with a tool centre at p, or nothing.
std::optional<std::string> fault_at(const std::vector<Element>& contour, V p, int side) {
  double nearest = 1e300;
  for (const Element& e : contour) nearest = std::fmin(nearest, near_of(e, p).distance);
  char text[160];
  if (nearest < kToolRadius - kAllowed) {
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
std::optional<std::string> first_fault(const std::vector<Element>& contour, const std::vector<V>& points,
                                       int side) {
  for (V p : points) {
    if (auto f = fault_at(contour, p, side)) return f;
  }
  return std::nullopt;
}

void sample(const Element& e, std::vector<V>& out, double step) {
  const int n = std::max(1, static_cast<int>(std::ceil(e.length() / step)));
  for (int i = 0; i <= n; ++i) out.push_back(e.point_at(double(i) / n));
}

// The moves the sink received, sampled as the machine runs them (an arc's
// sweep as the planner takes it).
std::vector<V> sample_moves(V from, const std::vector<bxtest::SinkCall>& moves, double step = kStep) {
  std::vector<V> out{from};
  for (const bxtest::SinkCall& m : moves) {
    const V to{m.numbers[0], m.numbers[1]};
    if (m.op == "straight_move") {
      sample(Element{false, from, to, {}, false}, out, step);
    } else {
      const V c = from + V{m.numbers[9], m.numbers[10]};
      const bool ccw = m.numbers[12] != 0;
      const double sweep = arc_sweep_between(from.x - c.x, from.y - c.y, to.x - c.x, to.y - c.y, ccw);
      const double r = norm(from - c);
      const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) * r / step)));
      for (int i = 0; i <= n; ++i) out.push_back(c + turned(from - c, sweep * i / n));
    }
    from = to;
  }
  return out;
}

// An element's offset path, untrimmed, on the tool's side.
std::vector<V> offset_path(const Element& e, int side) {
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
    out.push_back(e.point_at(s) + (side * kToolRadius) * normal);
  }
  return out;
}

// Whether the offset path of q crosses the offset path of s: along q's,
// the distance to s (signed by side) minus the radius changes sign between
// two samples that both lie beside s.
bool offset_paths_cross(const Element& q, const Element& s, int side) {
  std::optional<double> before;
  for (V p : offset_path(q, side)) {
    const Near n = near_of(s, p);
    if (!n.inside) {
      before.reset();
      continue;
    }
    const double f = (n.side == side ? n.distance : -n.distance) - kToolRadius;
    if (before && (*before <= 0) != (f <= 0)) return true;
    before = f;
  }
  return false;
}

std::string num(double v) {
  char t[32];
  std::snprintf(t, sizeof t, "%.9f", v);
  std::string s = t;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

enum class Expect { Run, Refuse, Judge };

struct Contour {
  std::string name;
  int side;                       // +1 G41, -1 G42
  V start;                        // where the tool stands before the lead-in
  std::vector<Element> elements;  // the first is the move of the G41/G42 block
  V lead_out;                     // the G40 move's end
  Expect expect;
  std::optional<V> trim;  // a point the path must pass through (a trimmed corner)
};

std::vector<std::string> program_of(const Contour& c) {
  std::vector<std::string> lines{"G0 X" + num(c.start.x) + " Y" + num(c.start.y) + " Z5", "G1 Z-1 F100"};
  for (size_t i = 0; i < c.elements.size(); ++i) {
    const Element& e = c.elements[i];
    std::string t = i == 0 ? (c.side > 0 ? "G41 D3 " : "G42 D3 ") : "";
    t += e.arc ? (e.ccw ? "G3" : "G2") : "G1";
    t += " X" + num(e.b.x) + " Y" + num(e.b.y);
    if (e.arc) t += " I" + num(e.c.x - e.a.x) + " J" + num(e.c.y - e.a.y);
    lines.push_back(t);
  }
  lines.push_back("G40 G1 X" + num(c.lead_out.x) + " Y" + num(c.lead_out.y));
  return lines;
}

Element line(V a, V b) { return {false, a, b, {}, false}; }
Element arc(V a, V b, V c, bool ccw) { return {true, a, b, c, ccw}; }

// A corner at the origin: the first move arrives heading -Y, the second
// leaves heading +Y turned by `turn` degrees (counter-clockwise positive).
// Arcs have radius 10 and turn a quarter; a straight lead-in runs into the
// first move along its tangent, the lead-out leaves the second along its.
Contour reversal(char first, char second, int side, double turn) {
  const V corner{0, 0};
  Element q;
  if (first == 'L') q = line({0, 10}, corner);
  if (first == 'C') q = arc({-10, 10}, corner, {-10, 0}, false);  // clockwise round (-10, 0)
  if (first == 'A') q = arc({10, 10}, corner, {10, 0}, true);     // counter-clockwise round (10, 0)
  const V q_start_dir = first == 'L' ? V{0, -1} : (first == 'C' ? V{1, 0} : V{-1, 0});
  const V d = turned({0, 1}, turn * kPi / 180);
  Element s;
  if (second == 'L') {
    s = line(corner, 20.0 * d);
  } else {
    const bool ccw = second == 'A';
    const V centre = corner + (ccw ? 10.0 : -10.0) * left_of(d);
    s = arc(corner, centre + turned(corner - centre, ccw ? kPi / 2 : -kPi / 2), centre, ccw);
  }
  Contour c;
  char name[64];
  std::snprintf(name, sizeof name, "%c to %c, %s, turned %+g deg", first, second, side > 0 ? "G41" : "G42",
                turn);
  c.name = name;
  c.side = side;
  c.start = q.a - 20.0 * q_start_dir;
  c.elements = {line(c.start + 10.0 * q_start_dir, q.a), q, s};
  c.elements[0].a = c.start;
  c.lead_out = s.b + 10.0 * s.end_tangent();
  c.expect = Expect::Judge;
  return c;
}

std::vector<Contour> table() {
  std::vector<Contour> t;
  const double r = kToolRadius;
  // Programs written by hand: an arc round an island reversing into a line up
  // its side, and a line running back along the start of an arc. The
  // offset paths cross at (18.4125, 7.9687); both are trimmed there.
  const double y = std::sqrt((10 + r) * (10 + r) - (10 - r) * (10 - r));
  t.push_back({"arc round an island, then up its side (G41, G2)",
               1,
               {-10, 0},
               {line({-10, 0}, {0, 0}), arc({0, 0}, {20, 0}, {10, 0}, false), line({20, 0}, {20, 20})},
               {30, 30},
               Expect::Run,
               V{20 - r, y}});
  t.push_back({"the same mirrored (G42, G3)",
               -1,
               {-10, 0},
               {line({-10, 0}, {0, 0}), arc({0, 0}, {20, 0}, {10, 0}, true), line({20, 0}, {20, -20})},
               {30, -30},
               Expect::Run,
               V{20 - r, -y}});
  t.push_back({"a line back along the start of an arc (G41, G2)",
               1,
               {-10, 20},
               {line({-10, 20}, {0, 20}), line({0, 20}, {0, 0}), arc({0, 0}, {20, 0}, {10, 0}, false)},
               {20, -10},
               Expect::Run,
               V{r, y}});
  t.push_back({"the same mirrored (G42, G3)",
               -1,
               {-10, -20},
               {line({-10, -20}, {0, -20}), line({0, -20}, {0, 0}), arc({0, 0}, {20, 0}, {10, 0}, true)},
               {20, 10},
               Expect::Run,
               V{r, -y}});
  // Reversals and near-reversals of every kind, both sides.
  for (const char* pair : {"CL", "AL", "LC", "LA", "CC", "CA", "AC", "AA", "LL"}) {
    for (int side : {1, -1}) {
      for (double turn : {-5.0, -2.0, 0.0, 2.0, 5.0}) t.push_back(reversal(pair[0], pair[1], side, turn));
    }
  }
  // A line into an arc that turns inside it, too small for the tool beside
  // the line (its offset radius 0.9125 never reaches the line's offset): the
  // straight join between their offset ends would cut the corner.
  t.push_back({"a line into a small arc on the tool's side",
               1,
               {-10, 0},
               {line({-10, 0}, {0, 0}), arc({0, 0}, {-2.5, 2.5}, {-2.5, 0}, true)},
               {-12.5, 2.5},
               Expect::Refuse,
               std::nullopt});
  // A slot 2 mm wide for a tool of 3.175: its bottom is shorter than the
  // trim its two inside corners need.
  t.push_back({"a slot narrower than the tool",
               1,
               {-10, 10},
               {line({-10, 10}, {0, 10}), line({0, 10}, {0, 0}), line({0, 0}, {2, 0}), line({2, 0}, {2, 10})},
               {12, 10},
               Expect::Refuse,
               std::nullopt});
  // A V notch of 30 degrees with legs of 1 mm in a straight wall, and a
  // slot 3 mm wide with round ends: no room for the tool in either, and the
  // wall before the notch or the slot's side must not be cut first.
  t.push_back({"a V notch narrower than the tool",
               1,
               {-10, 0},
               {line({-10, 0}, {0, 0}), line({0, 0}, {10, 0}), line({10, 0}, {10.2588, -0.9659}),
                line({10.2588, -0.9659}, {10.5176, 0}), line({10.5176, 0}, {20, 0})},
               {25, 5},
               Expect::Refuse,
               std::nullopt});
  t.push_back({"a slot with round ends narrower than the tool",
               1,
               {-10, -1.5},
               {line({-10, -1.5}, {0, -1.5}), line({0, -1.5}, {20, -1.5}),
                arc({20, -1.5}, {20, 1.5}, {20, 0}, true), line({20, 1.5}, {0, 1.5})},
               {-10, 1.5},
               Expect::Refuse,
               std::nullopt});
  // A line into an arc that turns straight back and curves away from it
  // (G42, the tool inside the arc): with the arc's centre 1e-4 either side
  // of the corner's normal, as rounded coordinates put it, the arc dips
  // 5e-10 mm under the line or stays above it; the tool goes round the far
  // side of the corner as for the exact reversal.
  for (double i : {-1e-4, 0.0, 1e-4}) {
    t.push_back(
        {i < 0 ? "a line into an arc turning back, dipping 5e-10 mm"
               : (i > 0 ? "a line into an arc turning back, rising" : "a line into an arc turning back"),
         -1,
         {-16, 0},
         {line({-16, 0}, {-6, 0}), line({-6, 0}, {0, 0}), arc({0, 0}, {-5.6464, 1.7466}, {i, 10}, false)},
         {-13.9, 7.39},
         Expect::Run,
         std::nullopt});
  }
  // A small triangle cut outside, entered by a diagonal ramp into its first
  // corner and closed over the start of its first side: the corner back onto
  // that side passes beside the ramp, which is in the air, not in the part.
  t.push_back({"a triangle closing beside its ramp (G41)",
               1,
               {-5, -5},
               {line({-5, -5}, {0, 0}), line({0, 0}, {0, 10}), line({0, 10}, {10, 0}), line({10, 0}, {0, 0}),
                line({0, 0}, {0, 2})},
               {-5, 5},
               Expect::Run,
               std::nullopt});
  // A triangular pocket whose last side ends in the corner it started from,
  // then G40: that side's path comes down onto the first side, two moves
  // before it, with no move after it to settle against.
  t.push_back({"a pocket closing in its first corner before G40 (G41)",
               1,
               {3, 3},
               {line({3, 3}, {0, 0}), line({0, 0}, {10, 0}), line({10, 0}, {0, 10}), line({0, 10}, {0, 0})},
               {3, 3},
               Expect::Refuse,
               std::nullopt});
  // Nearly straight on: a turn of 5e-8 rad, far too small for an arc.
  t.push_back({"a turn of 5e-8 rad",
               1,
               {-10, 0},
               {line({-10, 0}, {100, 0}), line({100, 0}, {200, -5e-6})},
               {210, -5e-6},
               Expect::Run,
               std::nullopt});
  return t;
}

class CompensatedContours : public bxtest::InterpTest {
 protected:
  CompensatedContours() { interp_.tools()[3].diameter = 2 * kToolRadius; }

  std::vector<bxtest::SinkCall> moves() const {
    std::vector<bxtest::SinkCall> out;
    for (const auto& c : sink_.calls()) {
      if (c.op == "straight_move" || c.op == "arc_move") out.push_back(c);
    }
    return out;
  }
};

TEST_F(CompensatedContours, TheToolCentreStaysARadiusFromTheContour) {
  int ran = 0, refused = 0;
  for (const Contour& c : table()) {
    SCOPED_TRACE(c.name);
    interp_.reset();
    sink_.clear();
    const std::vector<std::string> program = program_of(c);
    std::string listing;
    for (const std::string& l : program) listing += l + "\n";
    // The lead-in (the first move of the G41/G42 block) and the lead-out
    // (the last move of all) are not held to the contour.
    size_t first = 0;
    std::optional<BxError> error;
    size_t refused_line = 0;
    for (size_t i = 0; i < program.size() && !error; ++i) {
      if (i == 2) first = moves().size() + 1;
      if (auto err = interp_.execute_block(parse(program[i]))) {
        error = *err;
        refused_line = i;
      }
    }
    const std::vector<bxtest::SinkCall> all = moves();
    size_t last = all.size() - 1;
    if (error) {
      ++refused;
      if (c.expect == Expect::Run) {
        ADD_FAILURE() << listing << "refused at line " << refused_line + 1 << ": " << error->message;
        continue;
      }
      EXPECT_EQ(error->code, -3);
      EXPECT_EQ(error->message.rfind("Cutter compensation would gouge: the tool radius 1.5875 mm", 0), 0u)
          << error->message;
      EXPECT_GT(refused_line, 2u) << "refused on a move that has no corner before it";
      last = all.size();
    } else {
      ++ran;
      if (c.expect == Expect::Refuse) ADD_FAILURE() << listing << "ran where no tool of this radius fits";
    }
    if (all.size() < first) {
      ADD_FAILURE() << listing << "no lead-in";
      continue;
    }
    const V from{all[first - 1].numbers[0], all[first - 1].numbers[1]};
    const std::vector<bxtest::SinkCall> held(all.begin() + first, all.begin() + last);
    // The lead-in's own path is measured with its line; after it, only the
    // contour is a wall: the ramp is in the air, and the path may come back
    // beside it or cross it. A refused move never ran, but its wall is in
    // the part all the same.
    const size_t ramp = std::min<size_t>(1, held.size());
    const V after_ramp = ramp ? V{held[0].numbers[0], held[0].numbers[1]} : from;
    const std::vector<Element> walls(c.elements.begin() + 1, c.elements.end());
    auto fault = first_fault(c.elements, sample_moves(from, {held.begin(), held.begin() + ramp}), c.side);
    if (!fault)
      fault = first_fault(walls, sample_moves(after_ramp, {held.begin() + ramp, held.end()}), c.side);
    EXPECT_FALSE(fault) << listing << "moved the " << (fault ? *fault : "");
    if (c.trim && !error) {
      double closest = 1e300;
      for (const bxtest::SinkCall& m : held)
        closest = std::fmin(closest, norm(V{m.numbers[0], m.numbers[1]} - *c.trim));
      EXPECT_LT(closest, 1e-9) << listing << "no move ends at the crossing (" << c.trim->x << ", "
                               << c.trim->y << ")";
    }
    if (error && c.expect == Expect::Judge) {
      // A refusal stands only where no tool path passes the corner: the
      // offset paths of the two moves do not cross, and the round corner
      // between their untrimmed offset ends cuts into the contour.
      const size_t k = refused_line - 2;  // the refused move's element
      const Element& q = c.elements[k - 1];
      const Element& s = c.elements[k];
      const std::vector<V> qp = offset_path(q, c.side), sp = offset_path(s, c.side);
      EXPECT_FALSE(offset_paths_cross(q, s, c.side)) << listing << "refused, but the offset paths cross";
      std::vector<V> round = qp;
      const V a = qp.back() - s.a, b = sp.front() - s.a;
      double turn = ccw_angle(a, b);
      if (turn > kPi) turn -= 2 * kPi;
      if (std::fabs(std::fabs(turn) - kPi) < 1e-6) turn = c.side > 0 ? -kPi : kPi;  // away from the path
      for (int i = 0; i <= 200; ++i) round.push_back(s.a + turned(a, turn * i / 200));
      round.insert(round.end(), sp.begin(), sp.end());
      EXPECT_TRUE(first_fault(walls, round, c.side)) << listing << "refused, but the round corner is clear";
    }
  }
  EXPECT_GT(ran, 0);
  EXPECT_GT(refused, 0);
}

// Seeded pockets and islands as programs are written: a star-shaped
// polygon of 5 to 14 corners, some rounded by a tangent arc larger than the
// tool, cut inside (G41, counter-clockwise) or outside (G42), entered by a
// ramp to the middle of an edge. The walls are long against the tool, so
// every corner has room: none is refused, and the centre never comes nearer
// a wall than the radius nor passes to its far side.
TEST_F(CompensatedContours, SeededPocketsRunClearOfTheirWalls) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    const int n = std::uniform_int_distribution<int>(5, 14)(rng);
    std::vector<V> corner;
    for (int i = 0; i < n; ++i) {
      const double angle = 2 * kPi * (i + uniform(0, 0.3)) / n;
      corner.push_back(uniform(20, 40) * V{std::cos(angle), std::sin(angle)});
    }
    // Each corner, or the tangent arc that rounds it: where the sides leave
    // and reach it.
    std::vector<V> in(n), out(n);
    std::vector<std::optional<Element>> round(n);
    for (int i = 0; i < n; ++i) {
      const V p = corner[i], a = corner[(i + n - 1) % n], b = corner[(i + 1) % n];
      const V u1 = (1.0 / norm(p - a)) * (p - a), u2 = (1.0 / norm(b - p)) * (b - p);
      const double turn = std::atan2(cross(u1, u2), dot(u1, u2));
      const double radius = uniform(0, 1) < 0.4 ? 0.0 : uniform(2, 7);
      const double cut = radius * std::tan(std::fabs(turn) / 2);
      in[i] = out[i] = p;
      if (radius == 0.0 || cut > 0.4 * std::min(norm(p - a), norm(b - p))) continue;
      in[i] = p - cut * u1;
      out[i] = p + cut * u2;
      round[i] = arc(in[i], out[i], in[i] + (turn > 0 ? radius : -radius) * left_of(u1), turn > 0);
    }
    Contour c;
    c.side = uniform(0, 1) < 0.5 ? 1 : -1;
    const V middle = 0.5 * (out[0] + in[1]);
    const V along = (1.0 / norm(in[1] - out[0])) * (in[1] - out[0]);
    c.start = middle + (5.0 * c.side) * left_of(along);
    c.elements.push_back(line(c.start, middle));
    V at = middle;
    for (int k = 1; k <= n; ++k) {
      const int i = k % n;
      c.elements.push_back(line(at, in[i]));
      if (round[i]) c.elements.push_back(*round[i]);
      at = out[i];
    }
    c.elements.push_back(line(at, middle));
    c.lead_out = c.start;

    interp_.reset();
    sink_.clear();
    const std::vector<std::string> program = program_of(c);
    std::string listing;
    size_t first = 0;
    for (size_t i = 0; i < program.size(); ++i) {
      listing += program[i] + "\n";
      if (i == 2) first = moves().size() + 2;  // past the lead-in and the ramp's own path
      const BxMaybeError err = interp_.execute_block(parse(program[i]));
      ASSERT_FALSE(err) << "seed " << seed << "\n" << listing << err->message;
    }
    const std::vector<bxtest::SinkCall> all = moves();
    ASSERT_GT(all.size(), first + 1);
    const V from{all[first - 1].numbers[0], all[first - 1].numbers[1]};
    // Sampled coarser than the corners of the table: walls are long.
    const std::vector<V> path =
        sample_moves(from, std::vector<bxtest::SinkCall>(all.begin() + first, all.end() - 1), 0.05);
    const std::vector<Element> walls(c.elements.begin() + 1, c.elements.end());
    const auto fault = first_fault(walls, path, c.side);
    EXPECT_FALSE(fault) << "seed " << seed << "\n" << listing << "moved the " << (fault ? *fault : "");
  }
}

// A small pocket cut deep, then a larger one around it cut shallow, as for
// a counterbore: the second section's ramp runs over the walls of the
// first, which are below it. A compensation section is held only to its own
// walls, however the one before it ended.
TEST_F(CompensatedContours, ASectionIsNotHeldToTheWallsOfTheOneBefore) {
  const std::string program = R"(G0 X5 Y5 Z5
G1 Z-5 F100
G41 D3 G1 X5 Y0
G1 X10 Y0
G1 X10 Y10
G1 X0 Y10
G1 X0 Y0
G1 X5 Y0
G40 G1 X5 Y5
G1 Z-1
G41 D3 G1 X-5 Y5
G1 X-5 Y-5
G1 X15 Y-5
G1 X15 Y15
G1 X-5 Y15
G1 X-5 Y5
G40 G1 X5 Y5)";
  std::istringstream lines(program);
  for (std::string l; std::getline(lines, l);) {
    const BxMaybeError err = interp_.execute_block(parse(l));
    ASSERT_FALSE(err) << l << ": " << err->message;
  }
}

}  // namespace
