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

#include "contour_check.h"
#include "interp_fixture.h"

namespace {

using namespace bxtest::contour;

constexpr double kToolRadius = 1.5875;  // tool 3, diameter 3.175

enum class Expect { Run, Refuse, Judge };

struct Contour {
  std::string name;
  int side;                       // +1 G41, -1 G42
  V start;                        // where the tool stands before the lead-in
  std::vector<Element> elements;  // the first is the move of the G41/G42 block
  V lead_out;                     // the G40 move's end
  Expect expect;
  std::optional<V> trim;  // a point the path must pass through (a trimmed corner)
  double radius = kToolRadius;
};

std::vector<std::string> program_of(const Contour& c) {
  std::vector<std::string> lines{"G0 X" + num(c.start.x) + " Y" + num(c.start.y) + " Z5", "G1 Z-1 F100"};
  for (size_t i = 0; i < c.elements.size(); ++i) {
    const Element& e = c.elements[i];
    std::string t = i == 0 ? (c.side > 0 ? "G41 D3 " : "G42 D3 ") : "";
    lines.push_back(t + move_words(e));
  }
  lines.push_back("G40 G1 X" + num(c.lead_out.x) + " Y" + num(c.lead_out.y));
  return lines;
}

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
  // then G40 with its own move back to the middle: the last side ends where
  // its path meets the first side's, clear of the first side (untrimmed,
  // the side's path would come down onto the first side, two moves before
  // it), and the move back leaves from there. The tool fits.
  t.push_back({"a pocket closing in its first corner before G40 (G41)",
               1,
               {3, 3},
               {line({3, 3}, {0, 0}), line({0, 0}, {10, 0}), line({10, 0}, {0, 10}), line({0, 10}, {0, 0})},
               {3, 3},
               Expect::Run,
               V{kToolRadius, kToolRadius}});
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
    interp_.tools()[3].diameter = 2 * c.radius;
    const std::vector<std::string> program = program_of(c);
    std::string listing;
    for (const std::string& l : program) listing += l + "\n";
    // The lead-in (the first move of the G41/G42 block) and the lead-out
    // (the last move of all) are not held to the contour.
    size_t first = 0;
    std::optional<BxError> error;
    size_t refused_line = 0;
    std::vector<int32_t> line_of;
    for (size_t i = 0; i < program.size() && !error; ++i) {
      if (i == 2) first = moves().size() + 1;
      const BxBlock b = parse(program[i]);
      line_of.push_back(b.line);
      if (auto err = interp_.execute_block(b)) {
        error = *err;
        // The refusal names the move at the place the tool cannot pass,
        // which may be read after it.
        refused_line = i;
        for (size_t k = 0; k < line_of.size(); ++k) {
          if (line_of[k] == err->line) refused_line = k;
        }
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
      char radius[32];
      std::snprintf(radius, sizeof radius, "%.4f mm", c.radius);
      EXPECT_EQ(
          error->message.rfind(std::string("Cutter compensation would gouge: the tool radius ") + radius, 0),
          0u)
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
    auto fault =
        first_fault(c.elements, sample_moves(from, {held.begin(), held.begin() + ramp}), c.side, c.radius);
    if (!fault)
      fault =
          first_fault(walls, sample_moves(after_ramp, {held.begin() + ramp, held.end()}), c.side, c.radius);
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
      if (k == 0 || k >= c.elements.size()) {
        ADD_FAILURE() << listing << "refused at line " << refused_line + 1
                      << ", at no corner: " << error->message;
        continue;
      }
      const Element& q = c.elements[k - 1];
      const Element& s = c.elements[k];
      const std::vector<V> qp = offset_path(q, c.side, c.radius), sp = offset_path(s, c.side, c.radius);
      EXPECT_FALSE(offset_paths_cross(q, s, c.side, c.radius))
          << listing << "refused, but the offset paths cross";
      std::vector<V> round = qp;
      const V a = qp.back() - s.a, b = sp.front() - s.a;
      double turn = ccw_angle(a, b);
      if (turn > kPi) turn -= 2 * kPi;
      if (std::fabs(std::fabs(turn) - kPi) < 1e-6) turn = c.side > 0 ? -kPi : kPi;  // away from the path
      for (int i = 0; i <= 200; ++i) round.push_back(s.a + turned(a, turn * i / 200));
      round.insert(round.end(), sp.begin(), sp.end());
      EXPECT_TRUE(first_fault(walls, round, c.side, c.radius))
          << listing << "refused, but the round corner is clear";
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
    const auto fault = first_fault(walls, path, c.side, kToolRadius);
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
