// Every axis a program moves, held to the program and to its limits by
// arithmetic of its own: every programmed point is passed with all its axes
// at once (X, Y, Z within the path tolerance of it, A and B within the same
// number of degrees), and every cycle's change of each axis's velocity is held
// against the axis's acceleration. Rotary wraps of short lines, curves written
// as short lines that end in a reversal, a feed override dropped on such a
// curve and helices written as lines; fixed cases and seeded variants.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "planner/planner.h"

// A namespace of its own: the suite is compiled in unity batches with the
// other planner tests, whose private names it would meet.
namespace every_axis_check {

constexpr double kPi = std::numbers::pi;
constexpr int kAxes = 5;  // X Y Z A B
constexpr char kAxisNames[] = "XYZAB";

struct AxisLimit {
  double velocity, accel;
};

struct Machine {
  const char* name;
  double cycle;
  double velocity, accel, junction_deviation;
  std::array<AxisLimit, kAxes> axes;
  int lookahead = 256;  // planned segments and queued commands
};

// The rotary machine (A 180 deg/s, 720 deg/s^2) with a B axis beside it.
const Machine kRotary{"rotary", 0.001, 250,
                      1500,     0.02,  {{{250, 1500}, {250, 1200}, {100, 800}, {180, 720}, {120, 480}}}};
// A weak Y (40 mm/s, 150 mm/s^2) beside a strong X, stepped at 1 ms and at
// 4 kHz.
const Machine kWeakY{"weak Y", 0.001, 250,
                     1500,     0.02,  {{{250, 3000}, {40, 150}, {100, 800}, {180, 720}, {180, 720}}}};
const Machine kWeakY4k = [] {
  Machine m = kWeakY;
  m.name = "weak Y, 0.25 ms cycle";
  m.cycle = 0.00025;
  return m;
}();
const Machine kExample{"example", 0.001, 250,
                       1500,      0.02,  {{{250, 1500}, {250, 1200}, {100, 800}, {180, 720}, {180, 720}}}};

double axis(const BxPose& p, int i) { return pose_axis(p, i); }

// One programmed line and the path mode it runs in (tolerance 0: exact stop;
// below 0: blended within the machine's junction deviation).
struct Move {
  BxPose to;
  double feed = 600.0;
  double tolerance = 0.0;
  bool rapid = false;
};

struct Program {
  std::vector<Move> moves;
  // The feed override set once the move of this index begins to run.
  struct Override {
    size_t move;
    double factor;
  };
  std::vector<Override> overrides;

  void line(const BxPose& to, double feed, double tolerance) {
    moves.push_back({to, feed, tolerance, false});
  }
  std::string text() const {
    std::ostringstream s;
    s.precision(9);
    double tolerance = -1.0;
    for (size_t i = 0; i < moves.size(); ++i) {
      const Move& m = moves[i];
      if (m.tolerance != tolerance) {
        tolerance = m.tolerance;
        s << (tolerance > 0.0   ? "G64 P" + std::to_string(tolerance)
              : tolerance < 0.0 ? std::string("G64")
                                : std::string("G61"))
          << "\n";
      }
      for (const Program::Override& o : overrides)
        if (o.move == i) s << "(feed override " << o.factor << ")\n";
      s << (m.rapid ? "G0" : "G1");
      for (int k = 0; k < kAxes; ++k) s << " " << kAxisNames[k] << axis(m.to, k);
      s << " F" << m.feed << "\n";
    }
    return s.str();
  }
};

// What a run came to.
struct Outcome {
  std::string fault;                  // the first limit broken or point missed
  std::array<double, kAxes> worst{};  // highest acceleration over the axis's limit
  int longest_above = 0;              // most cycles on end with an axis above 1.45 x
};

// The closest the straight run from p0 to p1 comes to target, each axis
// measured against its own allowance: the largest share of it used (below 1:
// within). Each axis's share is convex along the run, so is the largest.
double closest_share(const BxPose& p0, const BxPose& p1, const BxPose& target, double xyz_allowance,
                     const std::array<double, kAxes>& allowance, bool quick = true) {
  auto share = [&](double s) {
    double sq = 0.0, worst = 0.0;
    for (int k = 0; k < kAxes; ++k) {
      const double off = axis(p0, k) + (axis(p1, k) - axis(p0, k)) * s - axis(target, k);
      if (k < 3) {
        sq += off * off;
      } else {
        worst = std::max(worst, std::fabs(off) / allowance[static_cast<size_t>(k)]);
      }
    }
    return std::max(worst, std::sqrt(sq) / xyz_allowance);
  };
  // Nearer than the XYZ distance from the run it cannot come.
  double d[3], rel[3], sq = 0.0, along = 0.0;
  for (int k = 0; k < 3; ++k) {
    d[k] = axis(p1, k) - axis(p0, k);
    rel[k] = axis(target, k) - axis(p0, k);
    sq += d[k] * d[k];
    along += d[k] * rel[k];
  }
  const double s_xyz = sq > 0.0 ? std::clamp(along / sq, 0.0, 1.0) : 0.0;
  double off_sq = 0.0;
  for (int k = 0; k < 3; ++k) off_sq += (rel[k] - d[k] * s_xyz) * (rel[k] - d[k] * s_xyz);
  if (quick && std::sqrt(off_sq) > xyz_allowance) return std::sqrt(off_sq) / xyz_allowance;
  double lo = 0.0, hi = 1.0;
  for (int i = 0; i < 80; ++i) {
    const double m1 = lo + (hi - lo) / 3.0, m2 = hi - (hi - lo) / 3.0;
    if (share(m1) <= share(m2)) {
      hi = m2;
    } else {
      lo = m1;
    }
  }
  return std::min({share(0.0), share(1.0), share(0.5 * (lo + hi))});
}

// Runs prog, a move every 0 to pace cycles (0: all at once), and checks
// every cycle and every programmed point.
Outcome run_program(const Machine& m, const Program& prog, int pace, uint64_t seed) {
  BxTPConfig c;
  c.max_velocity = m.velocity;
  c.max_accel = m.accel;
  c.junction_deviation = m.junction_deviation;
  c.lookahead_segments = m.lookahead;
  BxTP tp(c);
  for (int i = 0; i < kAxes; ++i) {
    BxAxisConfig a;
    a.axis_idx = i;
    a.max_velocity = m.axes[static_cast<size_t>(i)].velocity;
    a.max_accel = m.axes[static_cast<size_t>(i)].accel;
    a.min_limit = -1e5;
    a.max_limit = 1e5;
    tp.add_axis_config(a);
  }
  tp.set_cycle_time(m.cycle);
  const double g = m.cycle;
  std::mt19937_64 rng(seed * 6364136223846793005ULL + 1442695040888963407ULL);
  std::uniform_int_distribution<int> gap(0, pace);

  Outcome r;
  auto fail = [&](const std::string& why) {
    if (r.fault.empty()) r.fault = why;
  };
  std::vector<BxPose> poses{BxPose()};
  std::array<double, kAxes> v_prev{};
  std::array<int, kAxes> above{};
  size_t next = 0, overrides_done = 0;
  double tolerance = -1.0;
  int wait = 0;
  BxMotorOutput out;
  const long budget = static_cast<long>(600.0 / g);
  for (long cycle = 1; cycle <= budget && !(next == prog.moves.size() && tp.is_done()); ++cycle) {
    while (next < prog.moves.size() && wait <= 0 && tp.queued_commands() + 2 < size_t(tp.queue_depth())) {
      const Move& mv = prog.moves[next];
      tp.set_line_number(static_cast<int>(next + 1));
      if (mv.tolerance != tolerance) {
        tolerance = mv.tolerance;
        tp.set_path_mode(tolerance == 0.0, tolerance);
      }
      tp.straight_move(mv.to, mv.feed, mv.rapid);
      if (++next == prog.moves.size()) tp.mark_done();
      wait = gap(rng);
    }
    --wait;
    tp.cycle_update(out);
    while (overrides_done < prog.overrides.size() &&
           out.line >= static_cast<int32_t>(prog.overrides[overrides_done].move + 1)) {
      tp.set_fro(prog.overrides[overrides_done++].factor);
    }
    const BxPose p = tp.position();
    const BxPose& q = poses.back();
    for (int i = 0; i < kAxes; ++i) {
      const auto k = static_cast<size_t>(i);
      const AxisLimit& lim = m.axes[k];
      const double v = (axis(p, i) - axis(q, i)) / g;
      const double a = std::fabs(v - v_prev[k]) / g;
      v_prev[k] = v;
      std::ostringstream why;
      why.precision(4);
      if (!std::isfinite(v) || std::fabs(v) > lim.velocity * (1.0 + 1e-6))
        why << "cycle " << cycle << ": " << kAxisNames[i] << " at " << v << " /s against " << lim.velocity;
      r.worst[k] = std::max(r.worst[k], a / lim.accel);
      above[k] = a > 1.45 * lim.accel ? above[k] + 1 : 0;
      r.longest_above = std::max(r.longest_above, above[k]);
      if (!why.str().empty()) fail(why.str());
    }
    poses.push_back(p);
  }
  if (!(next == prog.moves.size() && tp.is_done())) fail("never finished");
  if (!r.fault.empty()) return r;
  const BxPose& end = prog.moves.back().to;
  for (int i = 0; i < kAxes; ++i) {
    if (std::fabs(axis(poses.back(), i) - axis(end, i)) > 1e-9) {
      std::ostringstream why;
      why << "ends at " << kAxisNames[i] << axis(poses.back(), i) << ", programmed " << axis(end, i);
      fail(why.str());
    }
  }
  // Between two cycles the path strays from the straight run between their
  // poses by no more than a cycle's change of velocity (at most twice the
  // acceleration) moves an axis in a cycle.
  std::array<double, kAxes> slack{};
  double xyz_slack = 0.0;
  for (int i = 0; i < kAxes; ++i) {
    const auto k = static_cast<size_t>(i);
    slack[k] = m.axes[k].accel * g * g;
    if (i < 3) xyz_slack += slack[k] * slack[k];
  }
  xyz_slack = std::sqrt(xyz_slack);
  // Every programmed point, in order: the run from one cycle to the next
  // that first comes within tolerance of it, searched from where the point
  // before was passed. The tolerance of a corner is the larger of its two
  // moves' (a merge or a blend of it works within the smaller).
  size_t passed = 1;
  for (size_t i = 0; i + 1 < prog.moves.size() && r.fault.empty(); ++i) {
    auto corner_tolerance = [&](const Move& mv) {
      return mv.tolerance < 0.0 ? m.junction_deviation : mv.tolerance;
    };
    const double tol = std::max(corner_tolerance(prog.moves[i]), corner_tolerance(prog.moves[i + 1]));
    std::array<double, kAxes> allowance{};
    for (size_t k = 0; k < kAxes; ++k) allowance[k] = tol + slack[k] + 1e-9;
    const double xyz_allowance = tol + xyz_slack + 1e-9;
    const BxPose& target = prog.moves[i].to;
    bool reached = false;
    for (size_t k = passed; k < poses.size() && !reached; ++k) {
      if (closest_share(poses[k - 1], poses[k], target, xyz_allowance, allowance) <= 1.0) {
        reached = true;
        passed = k;
      }
    }
    if (!reached) {
      double best = 1e300;
      size_t best_at = 0;
      for (size_t k = passed; k < poses.size(); ++k) {
        const double share = closest_share(poses[k - 1], poses[k], target, xyz_allowance, allowance, false);
        if (share < best) {
          best = share;
          best_at = k;
        }
      }
      std::ostringstream why;
      why.precision(6);
      why << "never reached the end of move " << i + 1 << " (";
      for (int k = 0; k < kAxes; ++k) why << (k ? " " : "") << kAxisNames[k] << axis(target, k);
      why << ") within P" << tol << ": closest at cycle " << best_at << " (";
      for (int k = 0; k < kAxes; ++k) why << (k ? " " : "") << kAxisNames[k] << axis(poses[best_at], k);
      why << "), " << best << " x the tolerance";
      fail(why.str());
    }
  }
  return r;
}

std::string describe(const Machine& m, const Program& prog, int pace, uint64_t seed) {
  std::ostringstream s;
  s << "on the " << m.name << " machine, "
    << (pace == 0 ? std::string("queued at once") : "a move every 0 to " + std::to_string(pace) + " cycles")
    << ", seed " << seed << "\nprogram:\n"
    << (prog.moves.size() <= 80 ? prog.text() : std::to_string(prog.moves.size()) + " moves\n");
  return s.str();
}

BxPose pose(double x, double y, double z, double a, double b = 0.0) {
  return BxPose(x, y, z, a, b, 0, 0, 0, 0);
}

// Every programmed point reached, and no axis past twice its acceleration
// in any cycle (a cycle's corner step and the path's own acceleration).
void expect_points_and_limits(const Outcome& r, const std::string& what) {
  EXPECT_TRUE(r.fault.empty()) << what << r.fault;
  for (size_t k = 0; k < kAxes; ++k) {
    EXPECT_LE(r.worst[k], 2.0 * (1.0 + 1e-6))
        << what << kAxisNames[k] << " at " << r.worst[k] << " x its acceleration";
  }
}

// Short lines that turn a rotary axis back (or on at another rate) between
// lines that run on in XYZ: merged into the line before or after them by
// their XYZ alone, the angle they turn to was never reached (A stopped at
// -1.5 deg where -5 was programmed).
TEST(EveryAxis, ShortLinesThatTurnARotaryAxisReachEveryProgrammedAngle) {
  struct Case {
    const char* what;
    double tolerance;
    std::vector<BxPose> points;  // after a rapid to X100 Y100 Z-3, at F300
  };
  const BxPose start = pose(100, 100, -3, 0);
  const Case cases[] = {
      {"A turned back, then a turn in XY",
       0.1,
       {pose(100.3, 100, -3, -5), pose(100.49, 100, -3, -1.5), pose(100.49, 103, -3, -1.5)}},
      {"the same at P0.02",
       0.02,
       {pose(100.06, 100, -3, -0.5), pose(100.098, 100, -3, -0.1), pose(100.098, 101, -3, -0.1)}},
      {"the same at P0.005",
       0.005,
       {pose(100.015, 100, -3, -0.2), pose(100.0245, 100, -3, -0.05), pose(100.0245, 101, -3, -0.05)}},
      {"A turned back, then X reversing",
       0.1,
       {pose(100.3, 100, -3, -5), pose(100.49, 100, -3, -1.5), pose(100.2, 100, -3, -1.5)}},
      {"A turned back, then X running on",
       0.1,
       {pose(100.3, 100, -3, -5), pose(100.49, 100, -3, -1.5), pose(103, 100, -3, -1.5)}},
      {"A turned on faster, then a turn in XY",
       0.1,
       {pose(100.3, 100, -3, 5), pose(100.5, 100, -3, 8.9), pose(100.5, 103, -3, 8.9)}},
      {"B turned back",
       0.1,
       {pose(100.3, 100, -3, 0, -5), pose(100.49, 100, -3, 0, -1.5), pose(100.49, 103, -3, 0, -1.5)}},
      {"A turned back while B runs on",
       0.05,
       {pose(100.3, 100, -3, -5, 2), pose(100.39, 100, -3, -3.5, 2.6), pose(100.39, 101, -3, -3.5, 2.6)}},
      {"A back by less than the tolerance",
       0.1,
       {pose(100.3, 100, -3, -5), pose(100.49, 100, -3, -4.95), pose(100.49, 103, -3, -4.95)}},
      {"a wrap of short lines",
       0.02,
       {pose(100.035, 100, -3, -0.6), pose(100.07, 100, -3, -0.1), pose(100.1, 100, -3, -0.65),
        pose(100.13, 100, -3, -0.15), pose(100.16, 100, -3, -0.7), pose(100.19, 100, -3, -0.2),
        pose(100.5, 100, -3, -0.2)}},
  };
  for (const Case& c : cases) {
    for (const int pace : {0, 40}) {
      Program prog;
      prog.moves.push_back({start, 0.0, c.tolerance, true});
      for (const BxPose& p : c.points) prog.line(p, 300.0, c.tolerance);
      expect_points_and_limits(run_program(kRotary, prog, pace, 1),
                               std::string(c.what) + " " + describe(kRotary, prog, pace, 1));
    }
  }
}

// A seeded rotary wrap: runs of short lines along X (and a little Y) that
// turn A, B or both, now on, now back, by up to ten degrees, at tolerances of
// 5 to 100 um, with longer lines, turns and reversals among them.
Program rotary_wrap(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double tolerances[] = {0.005, 0.01, 0.02, 0.05, 0.1};
  const double tol = tolerances[rng() % 5];
  const int axes = static_cast<int>(rng() % 3);  // A, B, both
  Program prog;
  BxPose at = pose(100, 100, -3, 0, 0);
  prog.moves.push_back({at, 0.0, tol, true});
  const double feed = 300.0 + 2700.0 * u(rng);
  double heading = 0.0;
  const int lines = 8 + static_cast<int>(rng() % 24);
  for (int n = 0; n < lines; ++n) {
    const double r = u(rng);
    double len = (0.2 + 1.8 * u(rng)) * tol;  // short: merged unless an axis says no
    if (r < 0.15) len = 0.5 + 1.5 * u(rng);
    if (r < 0.25 || r > 0.9) heading += (u(rng) < 0.5 ? 1.0 : -1.0) * kPi * (0.2 + 0.8 * u(rng));
    at.x += len * std::cos(heading);
    at.y += len * std::sin(heading);
    auto turn = [&] { return (u(rng) < 0.5 ? -1.0 : 1.0) * 10.0 * u(rng) * std::min(1.0, 20.0 * len); };
    if (axes != 1) at.a += turn();
    if (axes != 0) at.b += turn();
    prog.line(at, feed, tol);
  }
  return prog;
}

TEST(EveryAxis, RotaryWrapsOfShortLinesReachEveryProgrammedAngle) {
  for (uint64_t seed = 1; seed <= 48; ++seed) {
    const Program prog = rotary_wrap(seed);
    const int pace = seed % 2 == 0 ? 30 : 0;  // every other one fed a move every 0 to 30 cycles
    expect_points_and_limits(run_program(kRotary, prog, pace, seed),
                             "rotary wrap " + describe(kRotary, prog, pace, seed));
  }
}

// What the planner promises every cycle: no axis past twice its
// acceleration, and along a curve no more than three cycles on end above
// 1.45 times it (the turn and the path's acceleration together within about
// sqrt(2) of it, as on an arc).
void expect_promise_kept(const Outcome& r, const std::string& what) {
  expect_points_and_limits(r, what);
  EXPECT_LE(r.longest_above, 3) << what << "an axis above 1.45 x its acceleration for " << r.longest_above
                                << " cycles on end";
}

// A curve written as short lines, as CAM writes it within P0.001 at F12000
// (a counter-clockwise arc of radius 0.5 to 20 mm in chords of 0.5 um to the
// largest the tolerance allows, its coordinates rounded to 1, 0.1 or
// 0.001 um, from a straight lead-in or from rest), whose last lines run -X
// (or within 20 degrees of it), some straight -X lines after them, then a
// line reversing to +X and up to three short or long lines turning any way.
Program reversal_after_curve(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto pick = [&](std::initializer_list<double> values) {
    return *(values.begin() + static_cast<long>(rng() % values.size()));
  };
  const double tol = 0.001, feed = 12000.0;
  const double radius = pick({0.5, 1.0, 2.0, 5.0, 10.0, 20.0});
  const double chord = u(rng) < 0.5 ? pick({0.0005, 0.001, 0.002, 0.005, 0.01, 0.02})
                                    : std::sqrt(8.0 * radius * tol) * (0.2 + 0.8 * u(rng));
  const double step = pick({0.001, 0.0001, 1e-6});
  auto round = [&](double v) { return std::round(v / step) * step; };
  const double last = (90.0 + (u(rng) < 0.25 ? 40.0 * (u(rng) - 0.5) : 0.0)) * kPi / 180.0;
  const double sweep = (20.0 + 160.0 * u(rng)) * kPi / 180.0;
  const int lines = std::min(1500, std::max(2, static_cast<int>(std::lround(sweep * radius / chord))));
  auto on_curve = [&](double angle) {
    return pose(round(radius * std::cos(angle)), round(radius + radius * std::sin(angle)), 0, 0);
  };
  Program prog;
  const double first = last - sweep;
  const double lead = pick({0.0, 0.0, 1.0, 10.0});
  const BxPose start = on_curve(first);
  prog.moves.push_back(
      {pose(round(start.x + lead * std::sin(first)), round(start.y - lead * std::cos(first)), 0, 0), 0.0, tol,
       true});
  if (lead > 0.0) prog.line(start, feed, tol);
  BxPose at;
  for (int k = 1; k <= lines; ++k) {
    at = on_curve(first + sweep * k / lines);
    prog.line(at, feed, tol);
  }
  const double straight = pick({0.0005, 0.001, 0.002, 0.004, 0.01, 0.1, 2.0});
  for (int k = static_cast<int>(rng() % 4) * static_cast<int>(rng() % 3); k > 0; --k) {
    at.x = round(at.x - straight);
    prog.line(at, feed, tol);
  }
  at.x =
      round(at.x + pick({0.00001, 0.0001, 0.0003, 0.0008, 0.001, 0.0015, 0.002, 0.003, 0.01, 0.1, 1.0, 5.0}));
  prog.line(at, feed, tol);
  for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
    const double length = pick({0.0005, 0.001, 0.002, 0.005, 0.02, 0.5, 3.0});
    const double heading = rng() % 2 ? 2.0 * kPi * u(rng) : (rng() % 2 ? kPi / 2.0 : -kPi / 2.0);
    at = pose(round(at.x + length * std::cos(heading)), round(at.y + length * std::sin(heading)), 0, 0);
    prog.line(at, feed, tol);
  }
  return prog;
}

// The reversal after a curve written as short lines, on the weak Y machine
// stepped at 4 kHz: the curve's last corners, merged and rounded within the
// tolerance, are braked for within each axis's acceleration, and so is the
// reversal, as after an arc (X once stepped 2.84 x its acceleration there).
TEST(EveryAxis, AReversalAfterACurveWrittenAsShortLinesKeepsEveryAxisWithinItsAcceleration) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    const Program prog = reversal_after_curve(seed);
    const int pace = seed % 4 == 0 ? 6 : 0;
    expect_promise_kept(run_program(kWeakY4k, prog, pace, seed),
                        "reversal after a curve " + describe(kWeakY4k, prog, pace, seed));
  }
}

// A curve written as lines (an arc or a helix of radius 0.3 to 20 mm, at a
// tolerance of 0.5 to 20 um, in chords of up to the largest the tolerance
// allows, F1000 to F20000), with the feed override dropped to 0.1 to 0.2
// while it runs and raised back to 1 a little later when asked.
Program curve_as_lines(uint64_t seed, bool helix, bool override_drop) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto pick = [&](std::initializer_list<double> values) {
    return *(values.begin() + static_cast<long>(rng() % values.size()));
  };
  const double radius = pick({0.3, 1.0, 2.0, 3.0, 5.0, 10.0, 20.0});
  const double tol = pick({0.0005, 0.001, 0.002, 0.005, 0.01, 0.02});
  const double chord = std::sqrt(8.0 * radius * tol) * (0.05 + 0.95 * u(rng));
  const double feed = pick({1000.0, 3000.0, 6000.0, 12000.0, 20000.0});
  const double sweep = (0.5 + 2.0 * u(rng)) * kPi;
  const double pitch = helix ? 0.2 + 2.0 * u(rng) : 0.0;  // per turn, down
  const double first = 2.0 * kPi * u(rng);
  const int lines = std::min(600, std::max(4, static_cast<int>(std::lround(sweep * radius / chord))));
  auto at = [&](int k) {
    const double turned = sweep * k / lines;
    return pose(radius * std::cos(first + turned), radius * std::sin(first + turned),
                -pitch * turned / (2.0 * kPi), 0);
  };
  Program prog;
  prog.moves.push_back({at(0), 0.0, tol, true});
  for (int k = 1; k <= lines; ++k) prog.line(at(k), feed, tol);
  if (override_drop) {
    const size_t when = 1 + rng() % static_cast<size_t>(lines);
    prog.overrides.push_back({when, 0.1 + 0.1 * u(rng)});
    prog.overrides.push_back({when + 20 + rng() % 40, 1.0});
  }
  return prog;
}

const Machine* const kCurveMachines[] = {&kExample, &kWeakY, &kWeakY4k};

// A feed override dropped to a tenth or a fifth while a curve written as
// lines runs: the machine brakes down to the new feed a step of its
// acceleration a cycle, as it does to any lower feed, not harder (Y once ran
// at 1.6 to 1.98 x its acceleration for up to 38 cycles on end).
TEST(EveryAxis, AFeedOverrideDroppedOnACurveWrittenAsLinesKeepsThePromise) {
  for (uint64_t seed = 1; seed <= 36; ++seed) {
    const Machine& m = *kCurveMachines[seed % 3];
    const Program prog = curve_as_lines(seed, seed % 2 == 0, true);
    expect_promise_kept(run_program(m, prog, 0, seed),
                        "curve with an override drop " + describe(m, prog, 0, seed));
  }
}

// Helices written as lines (thread milling, helical ramps): the turn and
// the path's acceleration of the blends between their lines together keep
// within the promise (Y once ran above 1.45 x its acceleration for up to 15
// cycles on end in the blends at 4 kHz).
TEST(EveryAxis, HelicesWrittenAsLinesKeepThePromise) {
  for (uint64_t seed = 1; seed <= 36; ++seed) {
    const Machine& m = *kCurveMachines[seed % 3];
    const Program prog = curve_as_lines(seed, true, false);
    expect_promise_kept(run_program(m, prog, 0, seed), "helix " + describe(m, prog, 0, seed));
  }
}

// A circle of 1.5 to 5.5 mm radius written in lines of about a micrometre,
// at a tolerance of 0.5 to 1 um that merges them by pairs (as CAM writes a
// helix at a fine tolerance), at its coordinates rounded to the micrometre:
// five eighths of a turn on the weak Y.
Program micrometre_circle(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double radius = 1.5 + 4.0 * u(rng);
  const double tol = 0.0005 + 0.0005 * u(rng);
  const double chord = (0.7 + 0.6 * u(rng)) * 1.5 * tol;
  const double feed = 3000.0 + 4000.0 * u(rng);
  const double first = 2.0 * kPi * u(rng);
  const double turn = u(rng) < 0.5 ? 1.0 : -1.0;
  const double cx = 400.0 * u(rng), cy = 400.0 * u(rng);
  const int lines = static_cast<int>(std::lround(1.25 * kPi * radius / chord));
  auto at = [&](int k) {
    const double t = first + turn * chord * k / radius;
    return pose(std::round((cx + radius * std::cos(t)) * 1e6) / 1e6,
                std::round((cy + radius * std::sin(t)) * 1e6) / 1e6, 0.0, 0.0);
  };
  Program prog;
  prog.moves.push_back({at(0), 0.0, tol, true});
  for (int k = 1; k <= lines; ++k) prog.line(at(k), feed, tol);
  return prog;
}

// The look-ahead's segments of such a circle reach less far than the
// machine needs to brake, so every segment joins the plan where the machine
// could no longer come to rest before it; its turn and the path's braking on
// it, both on the weak Y, keep within the promise. (On these seeds of a
// search of 300, Y once ran above 1.45 x its acceleration for 4 and 5 cycles
// on end: the new segments kept no turning room and braked at their whole
// acceleration.)
TEST(EveryAxis, CirclesOfMicrometreLinesBeyondTheLookAheadKeepThePromise) {
  for (const uint64_t seed : {8, 11, 16, 64, 160, 176, 259}) {
    const Program prog = micrometre_circle(seed);
    expect_promise_kept(run_program(kWeakY, prog, 0, seed),
                        "circle of " + std::to_string(prog.moves.size() - 1) + " micrometre lines, seed " +
                            std::to_string(seed) + ", on the weak Y: ");
  }
}

// The rotary machine with a look-ahead of 24 segments, stepped at 1 ms and
// at 0.25 ms: programs of a few dozen lines run both within and beyond it.
const Machine kRotaryShortWindow = [] {
  Machine m = kRotary;
  m.name = "rotary, look-ahead 24";
  m.lookahead = 24;
  return m;
}();
const Machine kRotaryShortWindow4k = [] {
  Machine m = kRotaryShortWindow;
  m.name = "rotary, look-ahead 24, 0.25 ms cycle";
  m.cycle = 0.00025;
  return m;
}();

// X Y Z A programs: lines that move all four together at rates of A per
// millimetre from none to a hundred degrees (now one, now a hundredfold
// another), runs of lines of 1 to 4 um in XY that turn A on and back by
// hundredths of a degree, and rotary wraps of up to a turn and more per
// line; under G64 P of 1 um to 0.09 mm or G64 alone, at F600 to F15000.
// Then a few straight lines along X, or enough of them to reach beyond the
// look-ahead.
Program xyza_lines(uint64_t seed, int lookahead) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto pick = [&](std::initializer_list<double> values) {
    return *(values.begin() + static_cast<long>(rng() % values.size()));
  };
  auto sign = [&] { return u(rng) < 0.5 ? -1.0 : 1.0; };
  Program prog;
  BxPose at = pose(300, 300, -50, 0);
  const double tol = pick({0.001, 0.001, 0.002, 0.0173, 0.0903, -1.0});
  prog.moves.push_back({at, 0.0, tol, true});
  const double feed = pick({600.0, 3000.0, 8717.0, 11872.7, 15000.0});
  const int kinds = 1 + static_cast<int>(rng() % 3);
  for (int piece = 0; piece < kinds; ++piece) {
    switch (rng() % 4) {
      case 0:  // X Y Z A together, A's rate per millimetre jumping
        for (int n = 2 + static_cast<int>(rng() % 6); n > 0; --n) {
          const double len = pick({0.01, 0.05, 0.1, 0.5, 2.0, 10.0}) * (0.5 + u(rng));
          const double heading = 2.0 * kPi * u(rng), climb = 0.5 * (u(rng) - 0.5);
          at.x += len * std::cos(heading);
          at.y += len * std::sin(heading);
          at.z += len * climb;
          at.a += sign() * len * pick({0.0, 0.1, 0.5, 1.0, 17.0, 50.0, 100.0}) * u(rng);
          prog.line(at, feed, tol);
        }
        break;
      case 1:
      case 2: {  // tiny XY lines, A turning on and back by hundredths of a degree
        const double heading = 2.0 * kPi * u(rng);
        for (int n = 10 + static_cast<int>(rng() % 30); n > 0; --n) {
          const double len = 0.001 + 0.003 * u(rng), turn = heading + 0.3 * (u(rng) - 0.5);
          at.x += len * std::cos(turn);
          at.y += len * std::sin(turn);
          if (u(rng) < 0.4) at.a += sign() * 0.03 * u(rng);
          prog.line(at, feed, tol);
        }
        break;
      }
      default:  // rotary wraps along X
        for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
          at.x += sign() * pick({0.01, 0.1, 1.0, 5.0});
          at.a += sign() * pick({30.0, 90.0, 360.0, 400.0}) * (0.5 + u(rng));
          prog.line(at, feed, tol);
        }
        break;
    }
  }
  // Straight lines after them, to just within or well beyond the look-ahead.
  const int room = lookahead - static_cast<int>(prog.moves.size());
  const int fill =
      rng() % 2 ? std::max(0, room) + 1 + static_cast<int>(rng() % 8) : static_cast<int>(rng() % 4);
  for (int n = 0; n < fill; ++n) {
    at.x += 0.5;
    prog.line(at, feed, tol);
  }
  return prog;
}

// Whatever lies beyond the look-ahead, the motion planned within it keeps
// every axis within the promise, in its own units: the end of what is
// planned is as safe to brake for as the end of the program, and no axis,
// rotary or linear, steps its speed by more than its acceleration allows,
// however short the lines that carry it.
TEST(EveryAxis, XyzaProgramsKeepThePromiseWithinAndBeyondTheLookAhead) {
  const Machine* const machines[] = {&kRotaryShortWindow, &kRotaryShortWindow4k};
  for (uint64_t seed = 1; seed <= 96; ++seed) {
    const Machine& m = *machines[seed % 2];
    const Program prog = xyza_lines(seed, m.lookahead);
    const int pace = seed % 3 == 0 ? 3 : 0;  // every third one fed a move every 0 to 3 cycles
    expect_promise_kept(run_program(m, prog, pace, seed), "X Y Z A lines " + describe(m, prog, pace, seed));
  }
}

}  // namespace every_axis_check
