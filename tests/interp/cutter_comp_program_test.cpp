// Compensated programs as posts and hand programmers write them, the tool's
// centre measured against the programmed contour with geometry of the tests'
// own (contour_check.h): blocks written inside a contour (a plane word, a
// rapid, G41/G42 again, a dwell, a stop), slots whose walls are written in
// pieces, R-form arcs, leads in and out with their arcs, and seeded random
// contours. Every move the sink receives from the lead-in's offset start up
// to the move that leaves the contour is sampled; the lead moves of a
// program run in the air, so only the contour's own moves are walls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "contour_check.h"
#include "interp_fixture.h"

namespace {

using namespace bxtest::contour;
using bxtest::SinkCall;

// One line of a compensated program: a move (a wall of the part, or a lead
// move in the air), with words written before its own, or any other block.
struct Step {
  std::optional<Element> move;
  bool wall = true;
  std::string prefix;  // "G17 ", "G41 D3 " ...
  std::string text;    // the whole line, when not a move
};

Step wall(Element e, std::string prefix = "") { return {e, true, std::move(prefix), ""}; }
Step lead(Element e) { return {e, false, "", ""}; }
Step block(std::string text) { return {std::nullopt, false, "", std::move(text)}; }

struct Program {
  std::string name;
  int side = 1;  // +1 G41, -1 G42
  double radius = 3.0;
  V start;                  // where the tool stands before compensation
  std::vector<Step> steps;  // the first move is the one G41/G42 is written on
  V lead_out;               // the G40 move's end
  double unit = 1.0;        // 25.4: written in inches (G20)
  int decimals = 9;
};

std::vector<std::string> lines_of(const Program& p) {
  const int d = p.decimals;
  std::vector<std::string> out{p.unit == 1.0 ? "G21" : "G20",
                               "G0 X" + num(p.start.x, d) + " Y" + num(p.start.y, d) + " Z5", "G1 Z-1 F100"};
  bool first_move = true;
  for (const Step& s : p.steps) {
    if (!s.move) {
      out.push_back(s.text);
      continue;
    }
    const std::string comp = first_move ? (p.side > 0 ? "G41 D3 " : "G42 D3 ") : "";
    first_move = false;
    out.push_back(comp + s.prefix + move_words(*s.move, d));
  }
  out.push_back("G40 G1 X" + num(p.lead_out.x, d) + " Y" + num(p.lead_out.y, d));
  return out;
}

// The contour's walls, in millimetres.
std::vector<Element> walls_of(const Program& p) {
  std::vector<Element> out;
  for (const Step& s : p.steps) {
    if (!s.move || !s.wall) continue;
    Element e = *s.move;
    e.a = p.unit * e.a, e.b = p.unit * e.b, e.c = p.unit * e.c;
    out.push_back(e);
  }
  return out;
}

struct Ran {
  std::vector<SinkCall> calls;
  std::optional<BxError> error;
  size_t error_line = 0;  // 0-based line of the program
  size_t comp_calls = 0;  // calls before the line G41/G42 is written on
  std::string listing;
};

bool is_move(const SinkCall& c) { return c.op == "straight_move" || c.op == "arc_move"; }

std::vector<SinkCall> moves_in(const std::vector<SinkCall>& calls) {
  std::vector<SinkCall> out;
  for (const SinkCall& c : calls) {
    if (is_move(c)) out.push_back(c);
  }
  return out;
}

class CompensatedPrograms : public bxtest::InterpTest {
 protected:
  Ran run(const Program& p) {
    interp_.reset();
    sink_.clear();
    interp_.tools()[3].diameter = 2 * p.radius;
    Ran r;
    const std::vector<std::string> lines = lines_of(p);
    for (const std::string& l : lines) r.listing += l + "\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == 3) r.comp_calls = sink_.calls().size();
      if (auto err = interp_.execute_block(parse(lines[i]))) {
        r.error = *err;
        r.error_line = i;
        break;
      }
    }
    r.calls = sink_.calls();
    return r;
  }

  // The first place the tool centre comes nearer a wall than the radius or
  // passes to its far side, from the lead-in's offset start up to the last
  // compensated move (every move sent, when the program was refused), at
  // the depth the contour is cut at or below it (a move at a safe height is
  // in the air over the walls).
  static std::optional<std::string> path_fault(const Program& p, const Ran& r, double step = kStep) {
    const std::vector<SinkCall> before = moves_in({r.calls.begin(), r.calls.begin() + r.comp_calls});
    const std::vector<SinkCall> all = moves_in(r.calls);
    if (all.size() <= before.size()) return std::nullopt;
    const SinkCall& to_start = all[before.size()];
    const size_t end = r.error ? all.size() : all.size() - 1;
    const double depth = to_start.numbers[2] + 1e-6;
    V from{to_start.numbers[0], to_start.numbers[1]};
    double from_z = to_start.numbers[2];
    std::vector<V> points;
    for (size_t i = before.size() + 1; i < end; ++i) {
      const std::vector<V> move = sample_moves(from, {all[i]}, step);
      const double to_z = all[i].numbers[2];
      for (size_t k = 0; k < move.size(); ++k) {
        const double z = from_z + (to_z - from_z) * k / std::max<size_t>(1, move.size() - 1);
        if (z <= depth) points.push_back(move[k]);
      }
      from = {all[i].numbers[0], all[i].numbers[1]};
      from_z = to_z;
    }
    return first_fault(walls_of(p), points, p.side, p.radius);
  }

  static std::string refusal(const Ran& r) {
    return "refused at line " + std::to_string(r.error_line + 1) + ": " + r.error->message;
  }

  // The program runs with the tool centre clear of its walls.
  void expect_runs_clear(const Program& p, double step = kStep) {
    SCOPED_TRACE(p.name);
    const Ran r = run(p);
    if (r.error) {
      ADD_FAILURE() << r.listing << refusal(r);
      return;
    }
    const auto fault = path_fault(p, r, step);
    EXPECT_FALSE(fault) << r.listing << "moved the " << fault.value_or("");
  }
};

// Where two lists of moves part, or nothing.
std::optional<std::string> first_difference(const std::vector<SinkCall>& got,
                                            const std::vector<SinkCall>& want) {
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    bool same = got[i].op == want[i].op && got[i].numbers.size() == want[i].numbers.size();
    for (size_t k = 0; same && k < got[i].numbers.size(); ++k)
      same = std::fabs(got[i].numbers[k] - want[i].numbers[k]) <= 1e-9;
    if (!same) {
      char t[160];
      std::snprintf(t, sizeof t, "move %zu: %s to (%.4f, %.4f), not %s to (%.4f, %.4f),", i + 1,
                    got[i].op.c_str(), got[i].numbers[0], got[i].numbers[1], want[i].op.c_str(),
                    want[i].numbers[0], want[i].numbers[1]);
      return std::string(t);
    }
  }
  if (got.size() == want.size()) return std::nullopt;
  return std::to_string(got.size()) + " moves, not " + std::to_string(want.size()) + ",";
}

std::string gouge_text(double radius) {
  char t[96];
  std::snprintf(t, sizeof t, "Cutter compensation would gouge: the tool radius %.4f mm", radius);
  return t;
}

// ---- a rectangle 40 x 30 with two rounded corners, as a pocket or a profile

// Counter-clockwise from the middle of its bottom side; rounded (radius 6)
// at (40, 0) and (0, 30).
std::vector<Element> rectangle_ccw() {
  return {line({20, 0}, {34, 0}),  arc({34, 0}, {40, 6}, {34, 6}, true), line({40, 6}, {40, 30}),
          line({40, 30}, {6, 30}), arc({6, 30}, {0, 24}, {6, 24}, true), line({0, 24}, {0, 0}),
          line({0, 0}, {20, 0})};
}

Element reversed(Element e) {
  std::swap(e.a, e.b);
  e.ccw = !e.ccw;
  return e;
}

std::vector<Element> rectangle(bool ccw) {
  std::vector<Element> loop = rectangle_ccw();
  if (ccw) return loop;
  std::vector<Element> back;
  for (auto it = loop.rbegin(); it != loop.rend(); ++it) back.push_back(reversed(*it));
  return back;
}

enum class Inside {
  Plane,
  PlaneOnArc,
  RapidAwayAndBack,
  RetractAndTravel,
  SideRestated,
  Dwell,
  OptionalStop,
  Stop,
  None
};

const char* name_of(Inside b) {
  switch (b) {
    case Inside::Plane:
      return "G17 alone";
    case Inside::PlaneOnArc:
      return "G17 on an arc block";
    case Inside::RapidAwayAndBack:
      return "G0 away from the corner and back";
    case Inside::RetractAndTravel:
      return "G0 Z5, G0 across a wall and back, G1 Z-1";
    case Inside::SideRestated:
      return "G41/G42 D3 restated on the next side";
    case Inside::Dwell:
      return "G4 P0.2";
    case Inside::OptionalStop:
      return "M1";
    case Inside::Stop:
      return "M0";
    default:
      return "nothing";
  }
}

// The rectangle cut inside (a pocket) or outside (a profile), with G41 or
// G42, entered square to the middle of its bottom side and left the same
// way; `inside` is written at its sharp corner (40, 30), between two sides.
Program rectangle_with(bool pocket, int side, Inside inside, double radius) {
  Program p;
  p.side = side;
  p.radius = radius;
  // G41 runs a pocket counter-clockwise and a profile clockwise.
  const bool ccw = pocket == (side > 0);
  p.start = pocket ? V{20, 15} : V{20, -12};
  p.lead_out = p.start;
  p.steps.push_back(lead(line(p.start, {20, 0})));
  const std::string restate = side > 0 ? "G41 D3 " : "G42 D3 ";
  bool arc_marked = false, after_corner = false;
  for (const Element& e : rectangle(ccw)) {
    std::string prefix;
    if (e.arc && !arc_marked && inside == Inside::PlaneOnArc) prefix = "G17 ";
    if (e.arc) arc_marked = true;
    if (after_corner && inside == Inside::SideRestated) prefix = restate;
    after_corner = false;
    p.steps.push_back(wall(e, prefix));
    if (norm(e.b - V{40, 30}) > 1e-9) continue;
    after_corner = true;
    switch (inside) {
      case Inside::Plane:
        p.steps.push_back(block("G17"));
        break;
      case Inside::RapidAwayAndBack:
        p.steps.push_back(block(pocket ? "G0 X30 Y20" : "G0 X50 Y40"));
        p.steps.push_back(block("G0 X40 Y30"));
        break;
      case Inside::RetractAndTravel:
        // Up, away from the corner into the open, across a wall at the safe
        // height, back the same way and down.
        p.steps.push_back(block("G0 Z5"));
        p.steps.push_back(block(pocket ? "G0 X30 Y20" : "G0 X50 Y40"));
        p.steps.push_back(block(pocket ? "G0 X60 Y15" : "G0 X20 Y15"));
        p.steps.push_back(block(pocket ? "G0 X30 Y20" : "G0 X50 Y40"));
        p.steps.push_back(block("G0 X40 Y30"));
        p.steps.push_back(block("G1 Z-1"));
        break;
      case Inside::Dwell:
        p.steps.push_back(block("G4 P0.2"));
        break;
      case Inside::OptionalStop:
        p.steps.push_back(block("M1"));
        break;
      case Inside::Stop:
        p.steps.push_back(block("M0"));
        break;
      default:
        break;
    }
  }
  p.name = std::string(pocket ? "pocket" : "profile") + (side > 0 ? ", G41" : ", G42") + ", radius " +
           num(radius) + ", " + name_of(inside);
  return p;
}

// No block a program may write between two sides puts the tool into the
// part: a plane word naming the active plane, G41/G42 restating the side and
// tool, a dwell and a stop change no move of the contour (the dwell and the
// stop are made where the contour lets the tool wait); a rapid in the plane
// is compensated like a feed move.
TEST_F(CompensatedPrograms, ABlockWrittenInsideAContourLeavesTheToolOutOfThePart) {
  const Inside kinds[] = {
      Inside::Plane,        Inside::PlaneOnArc, Inside::RapidAwayAndBack, Inside::RetractAndTravel,
      Inside::SideRestated, Inside::Dwell,      Inside::OptionalStop,     Inside::Stop};
  for (bool pocket : {true, false}) {
    for (int side : {1, -1}) {
      for (double radius : {2.5, 3.0}) {
        const Ran plain = run(rectangle_with(pocket, side, Inside::None, radius));
        ASSERT_FALSE(plain.error) << plain.listing << plain.error->message;
        for (Inside inside : kinds) {
          const Program p = rectangle_with(pocket, side, inside, radius);
          SCOPED_TRACE(p.name);
          const Ran r = run(p);
          if (r.error) {
            ADD_FAILURE() << r.listing << refusal(r);
            continue;
          }
          const auto fault = path_fault(p, r);
          EXPECT_FALSE(fault) << r.listing << "moved the " << fault.value_or("");
          if (inside == Inside::RapidAwayAndBack || inside == Inside::RetractAndTravel) continue;
          const auto differs = first_difference(moves_in(r.calls), moves_in(plain.calls));
          EXPECT_FALSE(differs) << r.listing << differs.value_or("") << " than without the block";
          // The dwell and the stop are each made once, where the tool
          // stands on the path: after the moves that came before them.
          const char* op = inside == Inside::Dwell ? "dwell" : "program_stop";
          if (inside == Inside::Dwell || inside == Inside::OptionalStop || inside == Inside::Stop) {
            size_t made = 0;
            for (const SinkCall& c : r.calls) made += c.op == op ? 1 : 0;
            EXPECT_EQ(made, 1u) << r.listing;
          }
        }
      }
    }
  }
}

// The dwell is made where the side before it ends as the next side trims
// it: near the corner it is written at, not before the side.
TEST_F(CompensatedPrograms, ADwellInsideAContourWaitsAtTheCornerTheContourAllows) {
  for (bool pocket : {true, false}) {
    for (int side : {1, -1}) {
      const Program p = rectangle_with(pocket, side, Inside::Dwell, 3.0);
      SCOPED_TRACE(p.name);
      const Ran r = run(p);
      ASSERT_FALSE(r.error) << r.listing << r.error->message;
      std::optional<V> at;
      V last;
      for (const SinkCall& c : r.calls) {
        if (is_move(c)) last = {c.numbers[0], c.numbers[1]};
        if (c.op == "dwell") at = last;
      }
      ASSERT_TRUE(at) << r.listing << "no dwell";
      const auto fault = fault_at(walls_of(p), *at, p.side, p.radius);
      EXPECT_FALSE(fault) << r.listing << "dwelt with the " << fault.value_or("");
      // Beside the corner point: a radius from it round an outside corner,
      // up to the radius times the square root of two in an inside one.
      const double from_corner = norm(*at - V{40, 30});
      EXPECT_GE(from_corner, 3.0 - 1e-6) << r.listing << "dwell at (" << at->x << ", " << at->y << ")";
      EXPECT_LE(from_corner, 3.0 * std::sqrt(2.0) + 1e-6)
          << r.listing << "dwell at (" << at->x << ", " << at->y << ")";
    }
  }
}

// G41/G42 written again inside a contour may restate it; a block that would
// change the side or the tool there is refused with its line before the
// held move goes anywhere, and what ran stays out of the part.
TEST_F(CompensatedPrograms, ChangingTheSideOrTheToolInsideAContourIsRefused) {
  interp_.tools()[4].diameter = 4.0;
  struct Case {
    const char* restate;
    int side;
  };
  for (const Case& c :
       {Case{"G42 D3 ", 1}, Case{"G41 D4 ", 1}, Case{"G41 D3 ", -1}, Case{"G42.1 D2.5 ", -1}}) {
    SCOPED_TRACE(c.restate);
    Program p = rectangle_with(true, c.side, Inside::None, 3.0);
    for (size_t i = 0; i + 1 < p.steps.size(); ++i) {
      if (p.steps[i].move && norm(p.steps[i].move->b - V{40, 30}) < 1e-9) p.steps[i + 1].prefix = c.restate;
    }
    interp_.tools()[4].diameter = 4.0;
    const Ran r = run(p);
    ASSERT_TRUE(r.error) << r.listing << "ran";
    EXPECT_EQ(r.error->code, -3);
    EXPECT_EQ(r.error->line, static_cast<int32_t>(r.error_line + 1));
    EXPECT_EQ(lines_of(p)[r.error_line].rfind(c.restate, 0), 0u) << r.listing << "refused at another line";
    EXPECT_NE(r.error->message.find("G40"), std::string::npos) << r.error->message;
    const auto fault = path_fault(p, r);
    EXPECT_FALSE(fault) << r.listing << "moved the " << fault.value_or("");
  }
}

// ---- slots narrower than the tool, their walls written in pieces

// A slot 20 deep and `width` wide cut with G41 (the tool inside it), its
// near wall written in `pieces` collinear moves (and its far wall in as
// many, `far_too`), entered along the top and left the same way.
Program slot(double width, int pieces, bool far_too, double radius, int side) {
  Program p;
  p.side = side;
  p.radius = radius;
  const double s = side;  // G42 mirrors the slot in X
  p.start = {-10 * s, 20};
  p.lead_out = {(width + 10) * s, 26};
  p.steps.push_back(lead(line(p.start, {0, 20})));
  for (int i = 0; i < pieces; ++i)
    p.steps.push_back(wall(line({0, 20 - 20.0 * i / pieces}, {0, 20 - 20.0 * (i + 1) / pieces})));
  p.steps.push_back(wall(line({0, 0}, {width * s, 0})));
  const int far = far_too ? pieces : 1;
  for (int i = 0; i < far; ++i)
    p.steps.push_back(wall(line({width * s, 20.0 * i / far}, {width * s, 20.0 * (i + 1) / far})));
  p.steps.push_back(wall(line({width * s, 20}, {(width + 10) * s, 20})));
  p.name = "slot " + num(width) + " wide, near wall in " + std::to_string(pieces) + " moves" +
           (far_too ? ", far wall too" : "") + (side > 0 ? ", G41" : ", G42") + ", tool radius " +
           num(radius);
  return p;
}

// However its walls are split, a slot the tool does not fit is refused
// before any move beside them: nothing that went out comes nearer a wall
// than the radius, the one not yet reached included. One it fits runs.
TEST_F(CompensatedPrograms, ASlotNarrowerThanTheToolIsRefusedBeforeAnyMoveBesideItsWalls) {
  for (int side : {1, -1}) {
    for (int pieces : {1, 2, 3, 4, 10}) {
      for (bool far_too : {false, true}) {
        const Program narrow = slot(4, pieces, far_too, 3.0, side);
        SCOPED_TRACE(narrow.name);
        const Ran r = run(narrow);
        if (!r.error) {
          ADD_FAILURE() << r.listing << "ran where no tool of radius 3 fits";
        } else {
          EXPECT_EQ(r.error->code, -3);
          EXPECT_EQ(r.error->message.rfind(gouge_text(3.0), 0), 0u) << r.error->message;
        }
        const auto fault = path_fault(narrow, r);
        EXPECT_FALSE(fault) << r.listing << "moved the " << fault.value_or("");

        const Program wide = slot(6.5, pieces, far_too, 3.0, side);
        const Ran w = run(wide);
        if (w.error) {
          ADD_FAILURE() << w.listing << refusal(w);
          continue;
        }
        const auto wide_fault = path_fault(wide, w);
        EXPECT_FALSE(wide_fault) << w.listing << "moved the " << wide_fault.value_or("");
      }
    }
  }
}

// ---- contours the tool fits

// An arc written with R exactly half its chord is a half circle, whatever
// the rounding of its ends.
Element half_circle(V a, V b, bool ccw) {
  const V c = 0.5 * (a + b);
  Element e = arc(a, b, c, ccw);
  e.r_form = true;
  return e;
}

// An obround slot with R-form ends: from (x, y) along +X, a half circle up,
// back along -X and a half circle down, entered from its middle.
Program obround(V at, double length, double width, double radius, bool pocket) {
  Program p;
  p.radius = radius;
  p.side = pocket ? 1 : -1;  // counter-clockwise: G41 inside, G42 outside
  const V a = at, b = at + V{length, 0}, c = at + V{length, width}, d = at + V{0, width};
  const V mid = at + V{length / 2, width / 2};
  p.start = pocket ? mid : at + V{length / 2, -width};
  p.lead_out = p.start;
  p.steps = {lead(line(p.start, at + V{length / 2, 0})),
             wall(line(at + V{length / 2, 0}, b)),
             wall(half_circle(b, c, true)),
             wall(line(c, d)),
             wall(half_circle(d, a, true)),
             wall(line(a, at + V{length / 2, 0}))};
  p.name = std::string(pocket ? "slot" : "boss") + " with R ends at (" + num(at.x) + ", " + num(at.y) +
           "), " + num(width) + " wide, tool radius " + num(radius);
  return p;
}

// Half circles written with R: the one (R5.1 from Y100.1 to
// Y110.3) and slots of widths from 4 to 13 mm at a position that rounds,
// cut inside with a tool of a quarter of the width and outside.
TEST_F(CompensatedPrograms, HalfCirclesWrittenWithRRunClear) {
  std::vector<Program> programs{obround({80, 100.1}, 20, 10.2, 2.0, false),
                                obround({80, 100.1}, 20, 10.2, 3.0, true)};
  for (int w = 40; w <= 130; w += 3) {
    programs.push_back(obround({12.3, 100.1}, 30, w / 10.0, w / 40.0, true));
    programs.push_back(obround({-7.7, 33.3}, 25, w / 10.0, 1.5, false));
  }
  for (const Program& p : programs) expect_runs_clear(p);
}

// A point of a program written with `decimals` decimals.
double rounded(double v, int decimals) {
  const double k = std::pow(10.0, decimals);
  return std::round(v * k) / k;
}
V rounded(V p, int decimals) { return {rounded(p.x, decimals), rounded(p.y, decimals)}; }

// A star pocket whose tips are rounded by tangent arcs of radius 2, written
// with four decimals (I and J too), cut inside: at each tip a line runs
// into a concave arc within a rounding of tangent, and out of it again.
Program star(uint32_t seed, double radius) {
  std::mt19937 rng(seed);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const int n = std::uniform_int_distribution<int>(5, 8)(rng);
  const V centre{uniform(-50, 50), uniform(-50, 50)};
  const double turn0 = uniform(0, 2 * kPi);
  std::vector<V> corner;
  for (int i = 0; i < 2 * n; ++i) {
    const double angle = turn0 + kPi * i / n;
    corner.push_back(centre +
                     (i % 2 == 0 ? uniform(25, 35) : uniform(11, 14)) * V{std::cos(angle), std::sin(angle)});
  }
  const int m = static_cast<int>(corner.size());
  std::vector<Element> loop;
  V at;
  std::optional<V> first;
  for (int i = 0; i < m; ++i) {
    const V p = corner[i], a = corner[(i + m - 1) % m], b = corner[(i + 1) % m];
    const V u1 = (1.0 / norm(p - a)) * (p - a), u2 = (1.0 / norm(b - p)) * (b - p);
    if (i % 2 != 0) {  // a valley of the star: a sharp corner, convex for the tool
      if (first) loop.push_back(line(at, rounded(p, 4)));
      if (!first) first = rounded(p, 4);
      at = rounded(p, 4);
      continue;
    }
    const double turn = std::atan2(cross(u1, u2), dot(u1, u2));  // a tip turns left
    const double cut = 2.0 * std::tan(std::fabs(turn) / 2);
    const V in = rounded(p - cut * u1, 4), out = rounded(p + cut * u2, 4);
    const V c = in + rounded(2.0 * left_of(u1), 4);  // I and J to four decimals
    if (first) loop.push_back(line(at, in));
    if (!first) first = in;
    loop.push_back(arc(in, out, c, true));
    at = out;
  }
  loop.push_back(line(at, *first));
  Program p;
  p.name = "star seed " + std::to_string(seed) + ", tool radius " + num(radius);
  p.side = 1;
  p.radius = radius;
  // Entered square to the middle of its first side, from inside.
  const Element& side1 = loop[0].arc ? loop[1] : loop[0];
  const V mid = rounded(0.5 * (side1.a + side1.b), 4);
  p.start = rounded(mid + 4.0 * left_of((1.0 / norm(side1.b - side1.a)) * (side1.b - side1.a)), 4);
  p.lead_out = p.start;
  std::vector<Element> rest;
  bool split = false;
  for (const Element& e : loop) {
    if (!split && &e == &side1) {
      split = true;
      p.steps.push_back(lead(line(p.start, mid)));
      p.steps.push_back(wall(line(mid, e.b)));
      rest.push_back(line(e.a, mid));
      continue;
    }
    if (split) {
      p.steps.push_back(wall(e));
    } else {
      rest.push_back(e);
    }
  }
  for (const Element& e : rest) p.steps.push_back(wall(e));
  p.decimals = 4;
  return p;
}

// A tip of a star rounded by an arc of radius 2 that the tool runs inside
// (G41): a line along +X into it, the arc turning 120 degrees, a line out of
// it, each join turned from tangent by `turn_in` and `turn_out` radians.
Program tip(double turn_in, double turn_out, double radius) {
  const V a{0, 0};
  const V d0 = turned({1, 0}, turn_in);
  const V c = a + 2.0 * left_of(d0);
  const V b = c + turned(a - c, 2 * kPi / 3);
  const Element fillet = arc(a, b, c, true);
  const V out = turned(fillet.end_tangent(), turn_out);
  Program p;
  p.radius = radius;
  p.start = {-10, 4};
  p.lead_out = b + 10.0 * out + 4.0 * left_of(out);
  p.steps = {lead(line(p.start, {-10, 0})), wall(line({-10, 0}, a)), wall(fillet),
             wall(line(b, b + 10.0 * out))};
  p.name = "tip, joins turned " + num(turn_in, 12) + " and " + num(turn_out, 12) + " rad, tool radius " +
           num(radius);
  return p;
}

TEST_F(CompensatedPrograms, NearTangentJoinsIntoConcaveArcsWithRoundedCentresRunClear) {
  for (double turn : {-1e-5, -1e-6, -1e-7, -3e-8, -1e-8, 0.0, 1e-8, 3e-8, 1e-7, 1e-6, 1e-5}) {
    for (double radius : {0.5, 1.0, 1.5, 1.8}) {
      for (const Program& p : {tip(turn, 0, radius), tip(0, turn, radius), tip(turn, -turn, radius)}) {
        expect_runs_clear(p);
      }
    }
  }
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    for (double radius : {0.5, 1.0, 1.5, 1.8}) {
      // Sampled coarser than the corner tables: the sides are long.
      expect_runs_clear(star(seed, radius), 0.02);
    }
  }
}

// Leads in and out as CAM writes them, with their arcs in the air beside the
// contour, and the programs of a comparison with another control that run
// there move for move.
std::vector<Program> leads_and_entries() {
  std::vector<Program> t;
  {
    // A boss of radius 20 cut outside (G41, clockwise): a line and an arc of
    // radius 10 lead onto it at (20, 0), an arc of radius 10 and a line lead
    // off it there.
    Program p;
    p.name = "R20 boss, R10 lead-in and lead-out arcs";
    p.radius = 3.0;
    p.start = {40, 10};
    p.lead_out = {40, -10};
    p.steps = {lead(line(p.start, {30, 10})), lead(arc({30, 10}, {20, 0}, {30, 0}, true)),
               wall(arc({20, 0}, {20, 0}, {0, 0}, false)), lead(arc({20, 0}, {30, -10}, {30, 0}, true))};
    t.push_back(p);
    p.name += ", tool radius 6.35";
    p.radius = 6.35;
    t.push_back(p);
    // The same boss in four quarters, and with straight leads.
    Program q = p;
    q.name = "R20 boss in quarters, R10 lead arcs, tool radius 6.35";
    q.steps = {lead(line(p.start, {30, 10})),
               lead(arc({30, 10}, {20, 0}, {30, 0}, true)),
               wall(arc({20, 0}, {0, -20}, {0, 0}, false)),
               wall(arc({0, -20}, {-20, 0}, {0, 0}, false)),
               wall(arc({-20, 0}, {0, 20}, {0, 0}, false)),
               wall(arc({0, 20}, {20, 0}, {0, 0}, false)),
               lead(arc({20, 0}, {30, -10}, {30, 0}, true))};
    t.push_back(q);
    // With straight leads square to the boss, the tool's own width away.
    Program s = p;
    s.name = "R20 boss, straight leads, tool radius 6.35";
    s.start = {20, 30};
    s.lead_out = {40, 0};
    s.steps = {lead(line(s.start, {20, 0})), wall(arc({20, 0}, {20, 0}, {0, 0}, false))};
    t.push_back(s);
  }
  {
    // A keyhole cut outside (G42, counter-clockwise): a circle of radius 10
    // with a neck 6 wide to X20, started and ended at the middle of the
    // neck's end, where arcs of radius 5 lead on and off on the tool's side.
    Program p;
    p.name = "keyhole, R5 lead arcs";
    p.side = -1;
    p.radius = 2.0;
    const double x = std::sqrt(100 - 9.0);
    p.start = {30, -5};
    p.lead_out = {30, 5};
    p.steps = {lead(line(p.start, {25, -5})),
               lead(arc({25, -5}, {20, 0}, {25, 0}, false)),
               wall(line({20, 0}, {20, 3})),
               wall(line({20, 3}, {x, 3})),
               wall(arc({x, 3}, {x, -3}, {0, 0}, true)),
               wall(line({x, -3}, {20, -3})),
               wall(line({20, -3}, {20, 0})),
               lead(arc({20, 0}, {25, 5}, {25, 0}, false))};
    t.push_back(p);
  }
  {
    // A full circle of radius 20 cut inside, entered by a line square to it
    // from its centre (in one move and in two), tool radius 6.35.
    Program p;
    p.name = "full circle R20 entered square from its centre, tool radius 6.35";
    p.radius = 6.35;
    p.start = {0, 0};
    p.lead_out = {0, 0};
    p.steps = {lead(line({0, 0}, {20, 0})), wall(arc({20, 0}, {20, 0}, {0, 0}, true))};
    t.push_back(p);
    p.name = "full circle R20 entered square in two moves, tool radius 6.35";
    p.steps = {lead(line({0, 0}, {8, 0})), lead(line({8, 0}, {20, 0})),
               wall(arc({20, 0}, {20, 0}, {0, 0}, true))};
    t.push_back(p);
  }
  {
    // Pockets entered and left at their first corner: in inches with an arc
    // corner (G41, counter-clockwise), and with Z moves at its corners.
    Program p;
    p.name = "pocket in inches entered and left at its first corner, an arc corner";
    p.unit = 25.4;
    p.radius = 3.175;  // a 1/4 in tool
    p.start = {1, 0.8};
    p.lead_out = p.start;
    p.steps = {lead(line(p.start, {0, 0})),       wall(line({0, 0}, {2, 0})),
               wall(line({2, 0}, {2, 1.25})),     wall(arc({2, 1.25}, {1.75, 1.5}, {1.75, 1.25}, true)),
               wall(line({1.75, 1.5}, {0, 1.5})), wall(line({0, 1.5}, {0, 0}))};
    p.decimals = 4;
    t.push_back(p);
    Program z;
    z.name = "pocket entered and left at its first corner, Z moves at its corners";
    z.radius = 3.0;
    z.start = {20, 15};
    z.lead_out = z.start;
    z.steps = {lead(line(z.start, {0, 0})),
               block("G1 Z-2"),
               wall(line({0, 0}, {40, 0})),
               block("G1 Z-3"),
               wall(line({40, 0}, {40, 30})),
               block("G0 Z1"),
               block("G1 Z-3"),
               wall(line({40, 30}, {0, 30})),
               block("G1 Z-2"),
               wall(line({0, 30}, {0, 0})),
               block("G1 Z-1")};
    t.push_back(z);
    Program g = z;
    g.name = "pocket entered and left at its first corner, G42";
    g.side = -1;
    g.steps = {lead(line(z.start, {0, 0})), wall(line({0, 0}, {0, 30})), wall(line({0, 30}, {40, 30})),
               wall(line({40, 30}, {40, 0})), wall(line({40, 0}, {0, 0}))};
    t.push_back(g);
  }
  return t;
}

TEST_F(CompensatedPrograms, LeadsWithTheirArcsAndEntriesAtAFirstCornerRunClear) {
  for (const Program& p : leads_and_entries()) expect_runs_clear(p);
}

}  // namespace

namespace {

// A seeded closed contour as programs come: a star-shaped polygon of 4 to 10
// corners, some rounded by a tangent arc (some written with R), some sides
// written in collinear pieces, coordinates to 3, 4 or 9 decimals, a plane
// word, a dwell or an optional stop at a few corners; cut inside or outside,
// G41 or G42, entered square to the middle of a side. With `fits`, every
// rounding the tool runs inside is larger than the tool and every side long
// against it: the contour must run. Otherwise a refusal is allowed, but
// only the gouge refusal, and nothing may have cut before it.
Program random_contour(uint32_t seed, bool fits) {
  std::mt19937 rng(seed);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto chance = [&](double p) { return uniform(0, 1) < p; };
  Program p;
  p.radius = fits ? uniform(0.5, 3.0) : uniform(0.5, 6.0);
  p.side = chance(0.5) ? 1 : -1;
  const bool pocket = chance(0.5);
  const bool ccw = pocket == (p.side > 0);
  const int decimals = chance(0.3) ? 3 : (chance(0.5) ? 4 : 9);
  p.decimals = 9;  // the rounded geometry is written exactly
  const int n = std::uniform_int_distribution<int>(4, 10)(rng);
  const V centre{uniform(-100, 100), uniform(-100, 100)};
  std::vector<V> corner;
  for (int i = 0; i < n; ++i) {
    const double angle = (ccw ? 1 : -1) * 2 * kPi * (i + uniform(0, 0.35)) / n;
    corner.push_back(centre + uniform(fits ? 22 : 6, 40) * V{std::cos(angle), std::sin(angle)});
  }
  std::vector<V> in(n), out(n);
  std::vector<std::optional<Element>> round(n);
  for (int i = 0; i < n; ++i) {
    const V q = corner[i], a = corner[(i + n - 1) % n], b = corner[(i + 1) % n];
    const V u1 = (1.0 / norm(q - a)) * (q - a), u2 = (1.0 / norm(b - q)) * (b - q);
    const double turn = std::atan2(cross(u1, u2), dot(u1, u2));
    // The tool runs inside a rounding that turns towards its side.
    const bool tool_inside = (turn > 0) == (p.side > 0);
    double radius = fits && tool_inside ? uniform(p.radius + 0.3, p.radius + 8) : uniform(0.3, 9);
    if (chance(0.35)) radius = 0;
    const double cut = radius * std::tan(std::fabs(turn) / 2);
    in[i] = out[i] = rounded(q, decimals);
    // No rounding of a corner that hardly turns: its arc would be a hair
    // long, shorter than the trims of its own corners.
    if (radius == 0 || std::fabs(turn) < 0.2 || cut > 0.4 * std::min(norm(q - a), norm(b - q))) continue;
    in[i] = rounded(q - cut * u1, decimals);
    out[i] = rounded(q + cut * u2, decimals);
    Element e =
        arc(in[i], out[i], in[i] + rounded((turn > 0 ? radius : -radius) * left_of(u1), decimals), turn > 0);
    if (chance(0.3)) {
      // Written with R: its centre is where R puts it.
      const V mid = 0.5 * (e.a + e.b), chord = e.b - e.a;
      const double r = rounded(radius, decimals), half = norm(chord) / 2;
      const double h = std::sqrt(std::max(0.0, r * r - half * half));
      e.c = mid + (turn > 0 ? h : -h) * left_of((1.0 / norm(chord)) * chord);
      e.r_form = true;
    }
    round[i] = e;
  }
  // Entered square to the middle of its longest side, which is written
  // whole, from the tool's side; the contour closes there.
  int entry = 0;
  for (int k = 1; k < n; ++k) {
    if (norm(in[(k + 1) % n] - out[k]) > norm(in[(entry + 1) % n] - out[entry])) entry = k;
  }
  const char* blocks[] = {"G17", "G4 P0.1", "M1"};
  std::vector<Step> loop;
  for (int k = entry + 1; k <= entry + n; ++k) {
    const int i = k % n, from = (k - 1) % n;
    const V a = out[from], b = in[i];
    const int pieces = k > entry + 1 && chance(0.3) ? std::uniform_int_distribution<int>(2, 4)(rng) : 1;
    for (int j = 0; j < pieces; ++j)
      loop.push_back(
          wall(line(j == 0 ? a : rounded(a + (double(j) / pieces) * (b - a), decimals),
                    j + 1 == pieces ? b : rounded(a + (double(j + 1) / pieces) * (b - a), decimals))));
    if (chance(0.15)) loop.push_back(block(blocks[std::uniform_int_distribution<int>(0, 2)(rng)]));
    if (round[i]) loop.push_back(wall(*round[i], chance(0.1) ? "G17 " : ""));
  }
  const Element first = *loop[0].move;
  const V mid = rounded(0.5 * (first.a + first.b), decimals);
  const V along = (1.0 / norm(first.b - first.a)) * (first.b - first.a);
  p.start = rounded(mid + (4.0 + p.radius) * p.side * left_of(along), decimals);
  p.lead_out = p.start;
  p.steps.push_back(lead(line(p.start, mid)));
  p.steps.push_back(wall(line(mid, first.b)));
  p.steps.insert(p.steps.end(), loop.begin() + 1, loop.end());
  p.steps.push_back(wall(line(first.a, mid)));
  p.name = "seed " + std::to_string(seed) + (fits ? " (fits)" : "") + (pocket ? ", pocket" : ", profile") +
           (p.side > 0 ? ", G41" : ", G42") + ", tool radius " + num(p.radius, 4);
  return p;
}

TEST_F(CompensatedPrograms, SeededRandomContoursRunClearOrAreRefusedBeforeTheyCut) {
  int ran = 0, refused = 0;
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    const bool fits = seed % 2 == 0;
    const Program p = random_contour(seed, fits);
    const Ran r = run(p);
    if (r.error) {
      ++refused;
      EXPECT_FALSE(fits) << p.name << "\n" << r.listing << refusal(r);
      EXPECT_TRUE(r.error->message.rfind("Cutter compensation would gouge", 0) == 0)
          << p.name << "\n"
          << r.listing << refusal(r);
    } else {
      ++ran;
    }
    // A contour too small for its tool may have its ramp start (and the
    // offset start a radius from it) inside a wall the program comes to
    // only much later: the program's own lead-in, not judged here.
    double start_room = 1e300;
    for (const Element& e : walls_of(p)) start_room = std::fmin(start_room, near_of(e, p.start).distance);
    if (!fits && start_room < 2 * p.radius) continue;
    const auto fault = path_fault(p, r, 0.02);
    EXPECT_FALSE(fault) << p.name << "\n" << r.listing << "moved the " << fault.value_or("");
  }
  EXPECT_GT(ran, 60);
}

}  // namespace
