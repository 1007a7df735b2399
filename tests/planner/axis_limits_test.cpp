// The machine's side of every cycle, checked with arithmetic of its own: the
// commanded axis positions are differentiated cycle by cycle and held against
// each axis's velocity and acceleration, the programmed geometry (lines and
// arcs, worked out here) and the program's end. Seeded random programs of
// lines, arcs, rotary moves and runs of tiny lines, on machines with a weak
// axis, a slow Z or a short cycle, queued at once or a move at a time; runs
// of moves a few micrometres long, more corners than cycles; and programs
// that once drove an axis far past its limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "planner/planner.h"
#include "support/temp_dir.h"

namespace {

constexpr double kPi = std::numbers::pi;

struct AxisLimit {
  double velocity, accel;
};

struct Machine {
  const char* name;
  double cycle;
  double velocity, accel, junction_deviation;
  AxisLimit axes[4];  // X Y Z A
  int depth;
};

const Machine kWeakY{"weak Y", 0.001, 250, 1500, 0.02, {{250, 3000}, {40, 150}, {100, 800}, {180, 720}}, 256};
const Machine kSlowZ{
    "slow Z, 0.25 ms cycle", 0.00025, 250, 1500, 0.02, {{250, 1500}, {250, 1200}, {20, 80}, {180, 720}}, 64};
const Machine kExample{"example", 0.001, 250, 1500, 0.02, {{250, 1500}, {250, 1200}, {100, 800}, {180, 720}},
                       256};
// The example machine, named for the programs that turn its A axis.
const Machine kRotary = [] {
  Machine m = kExample;
  m.name = "rotary";
  return m;
}();
// The weak Y machine and the rotary one stepped at 0.25 ms.
Machine stepped_at_quarter_ms(Machine m, const char* name) {
  m.name = name;
  m.cycle = 0.00025;
  return m;
}
const Machine kWeakYShortCycle = stepped_at_quarter_ms(kWeakY, "weak Y, 0.25 ms cycle");
const Machine kRotaryShortCycle = stepped_at_quarter_ms(kRotary, "rotary, 0.25 ms cycle");
const Machine kShortCycle{"example, 0.25 ms cycle",
                          0.00025,
                          250,
                          1500,
                          0.02,
                          {{250, 1500}, {250, 1200}, {100, 800}, {180, 720}},
                          256};
const Machine kDevShortCycle{"development, 0.25 ms cycle",
                             0.00025,
                             100,
                             1000,
                             0.02,
                             {{100, 1000}, {100, 1000}, {100, 1000}, {180, 720}},
                             256};
const Machine kLowAccelShortCycle{"low acceleration, 0.25 ms cycle",
                                  0.00025,
                                  250,
                                  300,
                                  0.02,
                                  {{250, 200}, {250, 100}, {100, 50}, {180, 720}},
                                  256};

std::unique_ptr<BxTP> make_planner(const Machine& m) {
  BxTPConfig c;
  c.max_velocity = m.velocity;
  c.max_accel = m.accel;
  c.junction_deviation = m.junction_deviation;
  c.lookahead_segments = m.depth;
  return std::make_unique<BxTP>(c);
}

void configure(BxTP& tp, const Machine& m) {
  for (int i = 0; i < 4; ++i) {
    BxAxisConfig a;
    a.axis_idx = i;
    a.max_velocity = m.axes[i].velocity;
    a.max_accel = m.axes[i].accel;
    a.min_limit = -1e5;
    a.max_limit = 1e5;
    tp.add_axis_config(a);
  }
  tp.set_cycle_time(m.cycle);
}

double axis(const BxPose& p, int i) { return i == 0 ? p.x : i == 1 ? p.y : i == 2 ? p.z : p.a; }

// One programmed command: a line, an XY arc, a dwell or a change of path mode.
struct Move {
  enum Kind { kLine, kArc, kDwell, kMode } kind = kLine;
  BxPose to;
  double centre[3] = {};  // arc centre from the start
  bool ccw = false, rapid = false, exact = false;
  double feed = 600.0, tolerance = 0.0, seconds = 0.0;
};

struct Program {
  std::vector<Move> moves;
  void path_mode(bool exact, double tolerance) {
    Move m;
    m.kind = Move::kMode;
    m.exact = exact;
    m.tolerance = tolerance;
    moves.push_back(m);
  }
  std::string text() const {
    std::ostringstream s;
    s.precision(9);
    for (const Move& m : moves) {
      switch (m.kind) {
        case Move::kMode:
          s << (m.exact ? "G61" : "G64 P") << (m.exact ? "" : std::to_string(m.tolerance)) << "\n";
          break;
        case Move::kDwell:
          s << "G4 P" << m.seconds << "\n";
          break;
        case Move::kLine:
          s << (m.rapid ? "G0" : "G1") << " X" << m.to.x << " Y" << m.to.y << " Z" << m.to.z << " A" << m.to.a
            << " F" << m.feed << "\n";
          break;
        case Move::kArc:
          s << (m.ccw ? "G3" : "G2") << " X" << m.to.x << " Y" << m.to.y << " Z" << m.to.z << " A" << m.to.a
            << " I" << m.centre[0] << " J" << m.centre[1] << " F" << m.feed << "\n";
          break;
      }
    }
    return s.str();
  }
};

// The programmed geometry in XYZ, piece by piece, with the tolerance each
// piece was programmed at.
struct Piece {
  bool arc = false;
  BxPose from, to;
  double cx = 0.0, cy = 0.0, radius = 0.0, end_radius = 0.0, a0 = 0.0, sweep = 0.0;
  double tolerance = 0.0;

  BxPose point(double s) const {
    if (!arc) {
      return BxPose(from.x + (to.x - from.x) * s, from.y + (to.y - from.y) * s, from.z + (to.z - from.z) * s,
                    0, 0, 0, 0, 0, 0);
    }
    // An end off the start's circle: the radius changes evenly with the angle.
    const double ang = a0 + sweep * s, r = radius + (end_radius - radius) * s;
    return BxPose(cx + r * std::cos(ang), cy + r * std::sin(ang), from.z + (to.z - from.z) * s, 0, 0, 0, 0, 0,
                  0);
  }
  double length() const {
    return arc ? std::fabs(sweep) * radius : std::hypot(to.x - from.x, to.y - from.y, to.z - from.z);
  }
  double distance(const BxPose& p) const {
    if (!arc) {
      const double d[3] = {to.x - from.x, to.y - from.y, to.z - from.z};
      const double sq = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      const double t =
          sq > 0.0 ? std::clamp(((p.x - from.x) * d[0] + (p.y - from.y) * d[1] + (p.z - from.z) * d[2]) / sq,
                                0.0, 1.0)
                   : 0.0;
      const BxPose q = point(t);
      return std::hypot(p.x - q.x, p.y - q.y, p.z - q.z);
    }
    // Within the swept angles: off the circle; else the nearer end.
    double d = std::atan2(p.y - cy, p.x - cx) - a0;
    if (sweep < 0.0) d = -d;
    d = std::fmod(d, 2.0 * kPi);
    if (d < 0.0) d += 2.0 * kPi;
    auto to_point = [&](const BxPose& q) { return std::hypot(p.x - q.x, p.y - q.y, p.z - q.z); };
    double best = std::min(to_point(point(0.0)), to_point(point(1.0)));
    if (d <= std::fabs(sweep)) {
      const double s = d / std::fabs(sweep);
      const BxPose q = point(s);
      best = std::min(best,
                      std::hypot(std::hypot(p.x - cx, p.y - cy) - std::hypot(q.x - cx, q.y - cy), p.z - q.z));
    }
    return best;
  }
};

// Before any path mode the machine's junction deviation is the tolerance.
std::vector<Piece> pieces_of(const Program& prog, double junction_deviation) {
  std::vector<Piece> out;
  BxPose at;
  double tolerance = junction_deviation;
  for (const Move& m : prog.moves) {
    if (m.kind == Move::kMode) tolerance = m.exact ? 0.0 : m.tolerance;
    if (m.kind != Move::kLine && m.kind != Move::kArc) continue;
    Piece p;
    p.from = at;
    p.to = m.to;
    p.tolerance = tolerance;
    if (m.kind == Move::kArc) {
      p.arc = true;
      p.cx = at.x + m.centre[0];
      p.cy = at.y + m.centre[1];
      p.radius = std::hypot(m.centre[0], m.centre[1]);
      p.end_radius = std::hypot(m.to.x - p.cx, m.to.y - p.cy);
      p.a0 = std::atan2(-m.centre[1], -m.centre[0]);
      double sweep = std::atan2(m.to.y - p.cy, m.to.x - p.cx) - p.a0;
      // An end within a micrometre of the start is a whole turn.
      const bool whole = std::hypot(m.to.x - at.x, m.to.y - at.y) < 1e-6;
      if (m.ccw) {
        while (sweep <= 0.0) sweep += 2.0 * kPi;
        if (whole) sweep = 2.0 * kPi;
      } else {
        while (sweep >= 0.0) sweep -= 2.0 * kPi;
        if (whole) sweep = -2.0 * kPi;
      }
      p.sweep = sweep;
    }
    out.push_back(p);
    at = m.to;
  }
  return out;
}

// How a program reaches the planner: all it takes at once, or one move
// every few cycles as a host that falls behind.
struct Pace {
  const char* name;
  int every_min, every_max;
};

// The turning check's window of several cycles, and how far it may exceed
// the limit: positions pass through the planner's arithmetic, and a cycle's
// velocity is the chord of the path it ran.
constexpr size_t kTurningWindow = 16;
constexpr double kTurningSlack = 0.02;

// What a run came to: its cycles (all, and those that fed: neither rapid nor
// at rest), and the most cycles on end that took an axis above 1.45 x its
// acceleration.
struct RunFigures {
  long cycles = 0;
  long feed_cycles = 0;
  int longest_above = 0;
};

// Runs prog and checks every cycle; the first fault found is reported with
// the cycle, what went wrong and the program.
// With turning set, the turning part of each cycle's change of velocity
// (the change of direction at the lower of the two cycles' speeds), over
// one cycle and over windows of several, also stays within each axis's
// acceleration: the rest is the path's own acceleration along it.
void run_and_check(const Machine& m, const Program& prog, const Pace& pace, uint64_t seed,
                   const std::string& what, bool turning = false, RunFigures* figures = nullptr) {
  const std::unique_ptr<BxTP> planner = make_planner(m);
  BxTP& tp = *planner;
  configure(tp, m);
  std::mt19937_64 rng(seed * 7919 + 17);
  std::uniform_int_distribution<int> gap(pace.every_min, pace.every_max);
  const std::vector<Piece> pieces = pieces_of(prog, m.junction_deviation);
  const double g = m.cycle;

  std::vector<BxPose> poses{BxPose()};
  std::string fault;
  auto fail = [&](size_t cycle, const std::string& why) {
    if (fault.empty()) fault = "cycle " + std::to_string(cycle) + ": " + why;
  };
  double v_prev[4] = {};
  int above[4] = {};
  RunFigures run;
  std::vector<std::array<double, 4>> speeds;  // per cycle, for the turning check
  size_t next = 0, hint = 0;
  int wait = 0;
  BxMotorOutput out;
  const int budget = static_cast<int>(400.0 / g);
  for (int c = 0; c < budget && fault.empty() && !(next == prog.moves.size() && tp.is_done()); ++c) {
    while (next < prog.moves.size() && wait <= 0 && tp.queued_commands() + 1 < size_t(tp.queue_depth())) {
      const Move& mv = prog.moves[next++];
      switch (mv.kind) {
        case Move::kMode:
          tp.set_path_mode(mv.exact, mv.tolerance);
          break;
        case Move::kDwell:
          tp.dwell(mv.seconds);
          break;
        case Move::kLine:
          tp.straight_move(mv.to, mv.feed, mv.rapid);
          break;
        case Move::kArc:
          tp.arc_move(mv.to, mv.centre, mv.ccw, 0, mv.feed);
          break;
      }
      if (next == prog.moves.size()) tp.mark_done();
      if (mv.kind == Move::kLine || mv.kind == Move::kArc) wait = gap(rng);
    }
    --wait;
    tp.cycle_update(out);
    ++run.cycles;
    if (out.line != 0 && out.motion_code != 0) ++run.feed_cycles;
    const BxPose p = tp.position();
    const BxPose q = poses.back();
    const size_t cycle = poses.size();
    poses.push_back(p);
    std::array<double, 4> now{};
    for (int i = 0; i < 4; ++i) {
      const double v = (axis(p, i) - axis(q, i)) / g;
      const double a = (v - v_prev[i]) / g;
      v_prev[i] = now[static_cast<size_t>(i)] = v;
      const AxisLimit& lim = m.axes[i];
      if (!std::isfinite(v) || std::fabs(v) > lim.velocity * (1.0 + 1e-6)) {
        fail(cycle, std::string(1, "XYZA"[i]) + " at " + std::to_string(v) + " /s against " +
                        std::to_string(lim.velocity));
      }
      above[i] = std::fabs(a) > 1.45 * lim.accel ? above[i] + 1 : 0;
      run.longest_above = std::max(run.longest_above, above[i]);
      if (std::fabs(a) > 2.0 * lim.accel * (1.0 + 1e-6)) {
        fail(cycle, std::string(1, "XYZA"[i]) + " at " + std::to_string(std::fabs(a) / lim.accel) +
                        " x its acceleration");
      }
    }
    speeds.push_back(now);
    for (const size_t span : {size_t{1}, kTurningWindow}) {
      if (!turning || speeds.size() <= span) continue;
      const std::array<double, 4>& v0 = speeds[speeds.size() - 1 - span];
      const std::array<double, 4>& v1 = speeds.back();
      const double s0 = std::hypot(v0[0], v0[1], v0[2]), s1 = std::hypot(v1[0], v1[1], v1[2]);
      if (!(s0 > 0.0) || !(s1 > 0.0)) continue;
      for (int i = 0; i < 3; ++i) {
        const auto k = static_cast<size_t>(i);
        const double turn =
            std::min(s0, s1) * std::fabs(v1[k] / s1 - v0[k] / s0) / (static_cast<double>(span) * g);
        if (turn > m.axes[i].accel * (1.0 + kTurningSlack)) {
          fail(cycle, std::string(1, "XYZ"[i]) + " turning at " + std::to_string(turn / m.axes[i].accel) +
                          " x its acceleration over " + std::to_string(span) + " cycles");
        }
      }
    }
    // Within the tolerance of the programmed geometry: searched near the
    // piece that held the last pose, then everywhere.
    auto within = [&](size_t from, size_t to) {
      for (size_t i = from; i < std::min(to, pieces.size()); ++i) {
        if (pieces[i].distance(p) <= pieces[i].tolerance + 1e-6) {
          hint = i;
          return true;
        }
      }
      return false;
    };
    if (!pieces.empty() && !within(hint > 4 ? hint - 4 : 0, hint + 64) && !within(0, pieces.size())) {
      double off = 1e300;
      for (const Piece& pc : pieces) off = std::min(off, pc.distance(p));
      std::ostringstream at;
      at << "off the programmed path by " << off << " at X" << p.x << " Y" << p.y << " Z" << p.z;
      fail(cycle, at.str());
    }
  }
  if (fault.empty() && !(next == prog.moves.size() && tp.is_done())) fault = "never finished";
  if (fault.empty()) {
    BxPose end;
    for (const Move& mv : prog.moves)
      if (mv.kind == Move::kLine || mv.kind == Move::kArc) end = mv.to;
    for (int i = 0; i < 4; ++i) {
      if (std::fabs(axis(poses.back(), i) - axis(end, i)) > 1e-9)
        fault = std::string("ends off its end on ") + "XYZA"[i];
    }
  }
  // Every move ran: the motion passed within tolerance of every programmed
  // end and of the middle of every arc.
  // (A chord between two cycles on an arc of radius r is off the arc by up
  // to its length squared over 8 r.)
  // (The moves run in order: the search starts where the move before was
  // passed, and goes round to the start before it gives up.)
  size_t passed_at = 1;
  auto passes = [&](const BxPose& target, double tolerance, double radius) {
    for (size_t n = 0; n + 1 < poses.size(); ++n) {
      const size_t k = 1 + (passed_at - 1 + n) % (poses.size() - 1);
      Piece chord;
      chord.from = poses[k - 1];
      chord.to = poses[k];
      const double sag = radius > 0.0 ? chord.length() * chord.length() / (8.0 * radius) : 0.0;
      if (chord.distance(target) <= tolerance + sag + 1e-6) {
        passed_at = k;
        return true;
      }
    }
    return false;
  };
  for (size_t i = 0; i < pieces.size() && fault.empty(); ++i) {
    const Piece& pc = pieces[i];
    if (!passes(pc.to, pc.tolerance + (i + 1 < pieces.size() ? pieces[i + 1].tolerance : 0.0), 0.0))
      fault = "never came near the end of move " + std::to_string(i + 1);
    if (pc.arc && pc.length() > 0.05 &&
        !passes(pc.point(0.5), pc.tolerance, std::min(pc.radius, pc.end_radius)))
      fault = "never came near the middle of the arc of move " + std::to_string(i + 1);
  }
  if (figures != nullptr) *figures = run;
  const std::string listing =
      prog.moves.size() <= 200 ? prog.text() : std::to_string(prog.moves.size()) + " moves\n";
  EXPECT_TRUE(fault.empty()) << what << " on the " << m.name << " machine, " << pace.name << ", seed " << seed
                             << ": " << fault << "\nprogram:\n"
                             << listing;
}

double rounded(double v, double step) { return std::round(v / step) * step; }

// A seeded random program: lines in XY and XYZ, runs of tiny and collinear
// lines, rotary moves alone and mixed with XY, arcs in both directions at
// round and at rounded coordinates, full circles among them.
Program random_program(std::mt19937_64& rng, bool with_z) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Program prog;
  BxPose at;
  double heading = 0.0;
  auto mode = [&](double tolerance) { prog.path_mode(false, tolerance); };
  mode(0.005 + 0.1 * u(rng));
  auto feed = [&] { return 300.0 + 5700.0 * u(rng); };
  auto line_to = [&](BxPose to, double f) {
    Move m;
    m.to = to;
    m.feed = f;
    prog.moves.push_back(m);
    at = to;
  };
  auto step = [&](double len, double climb) {
    BxPose to = at;
    to.x += len * std::cos(heading);
    to.y += len * std::sin(heading);
    if (with_z) to.z += len * climb;
    return to;
  };
  for (int n = 0; n < 40; ++n) {
    const double r = u(rng);
    if (r < 0.28) {
      heading += 5.0 * (u(rng) - 0.5);
      line_to(step(0.2 + 6.0 * u(rng), u(rng) < 0.3 ? 2.0 * (u(rng) - 0.5) : 0.0), feed());
    } else if (r < 0.43) {  // a nearly collinear run of tiny lines
      const double f = feed(), climb = u(rng) < 0.3 ? 2.0 * (u(rng) - 0.5) : 0.0;
      heading += 3.0 * (u(rng) - 0.5);
      for (int k = 2 + static_cast<int>(8 * u(rng)); k > 0; --k) {
        heading += 0.02 * (u(rng) - 0.5);
        line_to(step(0.002 + 0.05 * u(rng), climb), f);
      }
    } else if (r < 0.50) {  // tiny lines this way and that
      for (int k = 1 + static_cast<int>(4 * u(rng)); k > 0; --k) {
        heading += 5.0 * (u(rng) - 0.5);
        line_to(step(0.001 + 0.03 * u(rng), with_z ? u(rng) - 0.5 : 0.0), feed());
      }
    } else if (r < 0.68) {  // rotary: A alone, or A with XY
      BxPose to = u(rng) < 0.3 ? at : step(0.2 + 3.0 * u(rng), 0.0);
      if (to.x != at.x) heading += 3.0 * (u(rng) - 0.5);
      to.a += (u(rng) < 0.5 ? -1.0 : 1.0) * (0.5 + 30.0 * u(rng));
      line_to(to, feed());
    } else if (r < 0.72) {
      mode(u(rng) < 0.15 ? 0.0 : 0.001 + 0.1 * u(rng));
      prog.moves.back().exact = prog.moves.back().tolerance == 0.0;
    } else {  // an arc in XY, or a whole circle
      const bool whole = u(rng) < 0.3;
      const bool round = u(rng) < 0.5;
      const double radius = round ? std::floor(1.0 + 8.0 * u(rng)) : 0.5 + 8.0 * u(rng);
      if (round) {
        at.x = std::round(at.x);
        at.y = std::round(at.y);
        line_to(at, feed());  // to a round start
      }
      const double toward = round ? kPi / 2.0 * std::floor(4.0 * u(rng)) : 2.0 * kPi * u(rng);
      Move m;
      m.kind = Move::kArc;
      m.ccw = u(rng) < 0.5;
      m.feed = feed();
      m.centre[0] = radius * std::cos(toward);
      m.centre[1] = radius * std::sin(toward);
      if (!round) {
        m.centre[0] = rounded(m.centre[0], 1e-4);
        m.centre[1] = rounded(m.centre[1], 1e-4);
      }
      const double cx = at.x + m.centre[0], cy = at.y + m.centre[1];
      const double start = std::atan2(-m.centre[1], -m.centre[0]);
      const double sweep = whole ? 0.0 : (m.ccw ? 1.0 : -1.0) * (0.3 + 5.5 * u(rng));
      const double r_mean = std::hypot(m.centre[0], m.centre[1]);
      m.to = at;
      if (!whole) {
        m.to.x = rounded(cx + r_mean * std::cos(start + sweep), 1e-4);
        m.to.y = rounded(cy + r_mean * std::sin(start + sweep), 1e-4);
      }
      prog.moves.push_back(m);
      heading = start + sweep + (m.ccw ? kPi / 2.0 : -kPi / 2.0);
      at = m.to;
    }
  }
  return prog;
}

// A seeded random program of moves a few micrometres long (times scale),
// lines and arcs turning every way, with changes of tolerance and exact stops
// among them: a cycle's travel crosses one corner after another.
Program micron_program(std::mt19937_64& rng, bool with_z, double scale = 1.0) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Program prog;
  BxPose at;
  double heading = 0.0;
  auto mode = [&](double tolerance) { prog.path_mode(tolerance == 0.0, tolerance); };
  mode(0.001 + 0.1 * u(rng));
  for (int n = 0; n < 60; ++n) {
    if (u(rng) < 0.05) {
      mode(u(rng) < 0.1 ? 0.0 : 0.0005 + 0.1 * u(rng));
      continue;
    }
    heading += 5.0 * (u(rng) - 0.5);
    const double len = (0.001 + 0.009 * u(rng)) * scale;
    Move m;
    m.to = at;
    m.to.x += len * std::cos(heading);
    m.to.y += len * std::sin(heading);
    if (with_z && u(rng) < 0.3) m.to.z += len * (u(rng) - 0.5);
    m.feed = 300.0 + 5700.0 * u(rng);
    if (u(rng) < 0.2) {  // an arc through the same ends, the short way or the long
      m.kind = Move::kArc;
      m.ccw = u(rng) < 0.5;
      const double radius = len * (0.6 + 3.0 * u(rng));
      const double rise = std::sqrt(std::max(0.0, radius * radius - len * len / 4.0));
      const double side = u(rng) < 0.5 ? -1.0 : 1.0;
      m.centre[0] = (m.to.x - at.x) / 2.0 - side * rise * std::sin(heading);
      m.centre[1] = (m.to.y - at.y) / 2.0 + side * rise * std::cos(heading);
    }
    prog.moves.push_back(m);
    at = m.to;
  }
  return prog;
}

const Pace kPaces[] = {{"queued at once", 0, 0}, {"a move every 0 to 300 cycles", 0, 300}};
// Moves a few micrometres long fed a few cycles apart: the machine keeps
// reaching the end of what it knows as the next move comes.
const Pace kFewCycles{"a move every 2 to 6 cycles", 2, 6};
const Pace kUpTo30Cycles{"a move every 0 to 30 cycles", 0, 30};

struct RandomCase {
  const Machine* machine;
  bool with_z;
  const Pace* pace;
  uint64_t seed;
  double scale = 1.0;  // of the moves' lengths, where a program has them
};

void run_random(const RandomCase& c) {
  std::mt19937_64 rng(c.seed);
  const Program prog = random_program(rng, c.with_z);
  run_and_check(*c.machine, prog, *c.pace, c.seed, "random program");
}

void run_micron(const RandomCase& c) {
  std::mt19937_64 rng(c.seed);
  const Program prog = micron_program(rng, c.with_z, c.scale);
  run_and_check(*c.machine, prog, *c.pace, c.seed, "program of moves a few micrometres long");
}

TEST(AxisLimits, RandomProgramsKeepEveryAxisWithinItsLimitsAndThePathWithinItsTolerance) {
  struct Case {
    const Machine* machine;
    bool with_z;
  };
  const Case cases[] = {{&kWeakY, false}, {&kSlowZ, true}, {&kRotary, true}};
  for (const Case& c : cases) {
    for (const Pace& pace : kPaces) {
      for (uint64_t seed = 1; seed <= 8; ++seed) run_random({c.machine, c.with_z, &pace, seed});
    }
  }
}

TEST(AxisLimits, RandomProgramsOfMovesAFewMicronsLongKeepEveryAxisWithinItsLimits) {
  struct Case {
    const Machine* machine;
    bool with_z;
  };
  const Case cases[] = {{&kWeakY, false}, {&kShortCycle, false}, {&kRotary, true}};
  const Pace* paces[] = {&kPaces[0], &kFewCycles, &kUpTo30Cycles};
  for (const Case& c : cases) {
    for (const Pace* pace : paces) {
      for (uint64_t seed = 1; seed <= 16; ++seed) run_micron({c.machine, c.with_z, pace, seed});
    }
  }
}

// Programs of moves a few micrometres long that once broke a limit at a
// corner, each row with how.
TEST(AxisLimits, CornersOfMovesAFewMicronsLongKeepEveryAxisWithinItsAcceleration) {
  const RandomCase cases[] = {
      // Y at 11.9 x its acceleration: merges had left too little tolerance to
      // round the corner, which ran at the speed of a rounded one.
      {&kWeakY, false, &kPaces[0], 577},
      // Y at 2.24 x: the cycle that reached a corner run sharp went a step
      // faster than the corner allows, counting its own travel at the speed
      // before its ramp.
      {&kWeakY, false, &kFewCycles, 13},
      // Y at 2.14 x: an arc beside a sharp corner, whose cycles run along
      // chords that turn away from its tangent there.
      {&kRotary, true, &kFewCycles, 118},
      // Y at 3.10 x: a short line merged into the one before it turned that
      // one's corner too late to slow down for.
      {&kWeakY, false, &kUpTo30Cycles, 147},
      // Y at 2.28 x: a corner came, sharp, too late at the end of what the
      // machine knew, where it was about to stop; it ran through at the
      // speed it could brake to.
      {&kWeakY, false, &kFewCycles, 554},
      // Moves under a micrometre among them (a third as long), into an exact
      // stop: Y at 2.50 x (queued at once) and 3.03 x (fed slowly). The
      // machine, too fast to stop there, had the junction raised to what it
      // could brake to, and the cycle crossing it ran on at that speed
      // through a corner that allows none.
      {&kWeakY, false, &kPaces[0], 1245, 0.3},
      {&kWeakY, false, &kFewCycles, 216, 0.3},
      // Moves a tenth and a twentieth as long, fed slowly: Y at 2.32 x and
      // 2.33 x. The cycle that crossed into the last segment known, one
      // turning onto Y, gained speed and came to rest at its end by the step
      // of the segment before, which leaves Y more; the next move reversed.
      {&kWeakY, false, &kFewCycles, 316, 0.1},
      {&kWeakY, false, &kFewCycles, 431, 0.05},
      // Y at 2.10 x: a line merged with the next one, which turned back,
      // ended the plan a tenth of a micrometre past the corner, where the
      // machine was braking for an end ten times farther on.
      {&kWeakY, false, &kFewCycles, 893, 0.1},
      // Y at 2.20 x and 2.13 x: the cycle after a corner taken at its speed
      // gained the full step of its segment's acceleration and ran on past
      // the next corner onto a segment that turns more onto Y.
      {&kWeakY, false, &kFewCycles, 2497, 0.1},
      {&kWeakY, false, &kFewCycles, 736, 0.05},
  };
  for (const RandomCase& c : cases) run_micron(c);
}

// Programs fed slowly that once broke a limit: a move that arrives while
// the machine brakes for the end of what it knows, where the cycle that
// crosses into it ran the rest of its advance at the speed it had reached,
// not at the junction's; or where the move rounded the last corner with a
// blend, which brakes slower than the corner, too late for the machine to
// stop by the end of what it knows.
TEST(AxisLimits, ProgramsFedSlowlyKeepTheLimitsWhereAMoveArrivesDuringBraking) {
  const RandomCase cases[] = {
      {&kSlowZ, true, &kPaces[1], 10},    // Z at 3.6 x its acceleration
      {&kSlowZ, true, &kPaces[1], 48},    // Z at 3.6 x
      {&kRotary, true, &kPaces[1], 4},    // A at 4.6 x
      {&kRotary, true, &kPaces[1], 20},   // A at 2.3 x
      {&kRotary, true, &kPaces[1], 33},   // A at 12 x
      {&kWeakY, false, &kPaces[1], 295},  // Y at 3.7 x: a blend the machine could not brake for
  };
  for (const RandomCase& c : cases) run_random(c);
}

// Programs that once broke a limit at a corner where A moves (A alone, or A
// with a little XY, whose length is in degrees): the corner's speed, worked
// out with A in its angle, let X or Y jump.
TEST(AxisLimits, CornersWhereARotaryMovesKeepEveryAxisWithinItsAcceleration) {
  const RandomCase cases[] = {
      {&kWeakY, false, &kPaces[0], 27},  // Y at 6.0 x its acceleration
      {&kWeakY, false, &kPaces[0], 52},  // Y at 8.8 x
      {&kSlowZ, true, &kPaces[0], 27},   // X at 5.5 x
      {&kSlowZ, true, &kPaces[0], 51},   // Y at 2.2 x
      {&kSlowZ, true, &kPaces[0], 52},   // X at 2.4 x
  };
  for (const RandomCase& c : cases) run_random(c);
}

// Programs whose overlap blends join lines that move A with XY: the
// blend's speed cap and acceleration took A's share from the unit tangent,
// smaller than A's change per millimetre of path.
TEST(AxisLimits, OverlapBlendsOfRotaryMovesKeepEveryAxisWithinItsLimits) {
  const RandomCase cases[] = {
      {&kRotary, true, &kPaces[0], 94},  // A at 183 /s against 180
      {&kRotary, true, &kPaces[0], 76},  // A at 4.4 x its acceleration
      {&kSlowZ, true, &kPaces[0], 76},   // A at 4.4 x
  };
  for (const RandomCase& c : cases) run_random(c);
}

// Programs whose overlap blends join an arc: the blend's speed cap held its
// turn within each axis's acceleration but not the arc's own bend on top,
// and braking in the blend took the axis past twice its acceleration.
TEST(AxisLimits, OverlapBlendsBesideArcsKeepEveryAxisWithinItsAcceleration) {
  const RandomCase cases[] = {
      {&kWeakY, false, &kPaces[0], 209},  // Y at 2.02 x its acceleration
      {&kWeakY, false, &kPaces[1], 275},  // Y at 2.03 x
      {&kSlowZ, true, &kPaces[0], 178},   // Y at 2.03 x
  };
  for (const RandomCase& c : cases) run_random(c);
}

// Programs in which the machine fell behind its braking: it entered a move
// at a speed that only a braking from the junction on meets, while the cycle
// that crossed the junction ran on at that speed; the end of the move then
// cut the speed to its exit speed in one cycle. Or the speed it could brake
// to by a junction was taken between two cycles' speeds, above the one that
// crosses it, and lifted the junction over the next move's cap. Or the
// cycle braked for a later move at its own move's acceleration, not at the
// later one's as the plan did, and so fell behind a plan it had kept. Or it
// braked toward a junction as the plan does, continuously, and the cycle that
// reached the junction ran up to a step faster than the junction allows.
TEST(AxisLimits, AMachineBehindItsBrakingStillMeetsTheExitSpeedWithinItsAcceleration) {
  const RandomCase cases[] = {
      {&kWeakY, false, &kPaces[0], 35},   // Y at 5.1 x its acceleration
      {&kSlowZ, true, &kPaces[0], 82},    // Z at 6.2 x
      {&kWeakY, false, &kPaces[1], 78},   // Y at 10 x
      {&kSlowZ, true, &kPaces[1], 117},   // Y at 4.8 x
      {&kRotary, true, &kPaces[1], 98},   // Z at 2.02 x
      {&kWeakY, false, &kPaces[0], 249},  // Y at 2.3 x: a fillet entered above its cap
      {&kWeakY, false, &kPaces[0], 152},  // Y at 2.17 x: braked in a blend for a move that brakes faster
      {&kWeakY, false, &kPaces[1], 452},  // Y at 2.35 x: reached a sharp corner a step too fast
      {&kSlowZ, true, &kPaces[0], 345},   // A at 4.4 x: reached a stop before an A move a step too fast
  };
  for (const RandomCase& c : cases) run_random(c);
}

// A circle of the given radius through the origin, written as lines of the
// given chord at the given path tolerance, as CAM writes a curve: at most
// 1500 lines of it, from rest to rest.
Program faceted_circle(double radius, double chord, double tolerance, double feed) {
  Program prog;
  prog.path_mode(false, tolerance);
  const int per_turn = static_cast<int>(std::lround(2.0 * kPi * radius / chord));
  const int lines = std::min(per_turn, 1500);
  for (int k = 1; k <= lines; ++k) {
    const double angle = kPi + 2.0 * kPi * k / per_turn;
    Move m;
    m.to = BxPose(radius + radius * std::cos(angle), radius * std::sin(angle), 0, 0, 0, 0, 0, 0, 0);
    m.feed = feed;
    prog.moves.push_back(m);
  }
  return prog;
}

// Curves written as lines a few micrometres long, closer together than a
// cycle's travel, run as the arc they approximate: the corners any cycle
// crosses turn each axis within its acceleration, however the cycles fall
// on them, and the path's own acceleration on top keeps it within twice. (A circle of 0.3 mm in lines of 5 um
// ran at twice the speed of its curvature.)
TEST(AxisLimits, FacetedCurvesRunWithinTheAccelerationOfTheArcTheyApproximate) {
  struct Case {
    double radius, chord, tolerance, feed;  // mm, mm, mm, mm/min
  };
  const Case cases[] = {
      {0.3, 0.005, 0.0005, 3000}, {0.1, 0.001, 0.0001, 3000}, {0.5, 0.002, 0.002, 2000},
      {1.0, 0.005, 0.001, 3000},  {1.0, 0.001, 0.001, 3000},  {2.0, 0.01, 0.0005, 3000},
      {0.3, 0.001, 0.01, 3000},   {5.0, 0.02, 0.01, 6000},
  };
  const Pace paces[] = {{"queued at once", 0, 0}, {"a line every 0 to 2 cycles", 0, 2}};
  for (const Case& c : cases) {
    const Program prog = faceted_circle(c.radius, c.chord, c.tolerance, c.feed);
    std::ostringstream what;
    what << "circle of radius " << c.radius << " in lines of " << c.chord << " at P" << c.tolerance << " F"
         << c.feed;
    for (const Machine* m : {&kExample, &kShortCycle}) {
      for (const Pace& pace : paces) run_and_check(*m, prog, pace, 1, what.str(), true);
    }
  }
}

// A program file of G0 G1 G2 G3 G4 G61 G64 lines (absolute XY arcs, centres
// by I J): the subset the programs below use.
Program read_program(const std::string& text) {
  Program prog;
  BxPose at;
  double feed = 0.0;
  std::istringstream in(text);
  std::string row;
  while (std::getline(in, row)) {
    if (row.empty() || row[0] == '(') continue;
    std::istringstream words(row);
    std::string w;
    int motion = -1;
    bool mode = false, exact = false, dwell = false;
    double p = 0.0, i = 0.0, j = 0.0;
    BxPose to = at;
    while (words >> w) {
      const char letter = w[0];
      const double v = std::stod(w.substr(1));
      switch (letter) {
        case 'G':
          if (v == 0 || v == 1 || v == 2 || v == 3) motion = static_cast<int>(v);
          if (v == 4) dwell = true;
          if (v == 61) mode = exact = true;
          if (v == 64) mode = true;
          break;
        case 'X':
          to.x = v;
          break;
        case 'Y':
          to.y = v;
          break;
        case 'Z':
          to.z = v;
          break;
        case 'A':
          to.a = v;
          break;
        case 'I':
          i = v;
          break;
        case 'J':
          j = v;
          break;
        case 'F':
          feed = v;
          break;
        case 'P':
          p = v;
          break;
        default:
          break;
      }
    }
    Move m;
    if (mode) prog.path_mode(exact, exact ? 0.0 : p);  // a path mode may lead the motion on its line
    if (dwell) {
      m.kind = Move::kDwell;
      m.seconds = p;
      prog.moves.push_back(m);
    } else if (motion >= 0) {
      m.kind = motion >= 2 ? Move::kArc : Move::kLine;
      m.rapid = motion == 0;
      m.feed = motion == 0 ? 0.0 : feed;
      m.to = to;
      m.ccw = motion == 3;
      m.centre[0] = i;
      m.centre[1] = j;
      prog.moves.push_back(m);
      at = to;
    }
  }
  return prog;
}

// Programs on which an axis once went far past its limits or a move never
// ran, each on the machine it showed that on, queued at once and slowly.
TEST(AxisLimits, ProgramsThatOnceBrokeTheLimitsKeepThem) {
  struct Case {
    const char* name;  // a file under planner/, or the program itself
    const char* text;
    const Machine* machine;
  };
  const Case cases[] = {
      {"rotary-blend.ngc", nullptr, &kRotary},
      {"weak-y-merge.ngc", nullptr, &kWeakY},
      {"full-circle.ngc", nullptr, &kExample},
      // Arcs of all sizes; a corner through one shorter than a micrometre.
      {"tiny-arc-reversal.ngc", nullptr, &kShortCycle},
      // A corner through lines a few nanometres long, merged into one too
      // short to be measured in XYZ: its corners went uncapped.
      {"nm-lines.ngc", nullptr, &kShortCycle},
      {"nm-lines.ngc", nullptr, &kWeakY},
      // Corners through arcs of a few nanometres and of 0.4 um between arcs,
      // crossed in one cycle with the corners beside them.
      {"tiny-arc-dev.ngc", nullptr, &kDevShortCycle},
      {"tiny-arc-low-accel.ngc", nullptr, &kLowAccelShortCycle},
      // Arcs whose end lies off the start's circle, run as spirals but planned
      // as circles: a corner planned as a tangent join, and the speed
      // stepping at their ends.
      {"arc-radius-change.ngc", nullptr, &kWeakY},
      {"arc-radius-change.ngc", nullptr, &kShortCycle},
      // Lines that turn A at rates per millimetre a hundredfold apart, then
      // more lines than the look-ahead holds: the end of what is planned
      // must be as safe to brake for as the end of the program.
      {"rotary-lookahead.ngc", nullptr, &kRotary},
      {"rotary-lookahead.ngc", nullptr, &kRotaryShortCycle},
      // Lines of a few micrometres that turn A back by hundredths of a degree.
      {"rotary-tiny-lines.ngc", nullptr, &kRotary},
      // A curve in 0.18 mm facets, then a line straight back along it.
      {"reversal-after-facets.ngc", nullptr, &kWeakYShortCycle},
      // Short lines merged up to the whole tolerance, then a corner.
      {"merges that take the whole tolerance",
       "G64 P0.083555\n"
       "G1 X-0.015194059 Y-0.0213888235 Z-0.0116387605 F3423.49877\n"
       "G1 X-0.0197652814 Y-0.000642799436 Z-0.00579622181 F4612.43098\n"
       "G1 X-0.0185029931 Y0.0277152153 Z-0.00940513367 F2988.84122\n"
       "G64 P0.021110\n"
       "G2 X-10.3323 Y4.566 Z-0.00940513367 I-3.3341 J6.4116 F2823.32361\n",
       &kRotary},
      // An overlap blend from a line into an arc that bends the same way.
      {"a line into an arc",
       "G64 P0.051463\n"
       "G1 X-23.5185311 Y41.3149156 F5855.41423\n"
       "G1 X-25.394756 Y41.8348987 F802.048428\n"
       "G3 X-28.7476 Y39.4398 I0.224 J-3.8579 F3844.45869\n",
       &kWeakY},
  };
  const Pace paces[] = {{"queued at once", 0, 0}, {"a move every 0 to 300 cycles", 0, 300}};
  for (const Case& c : cases) {
    const std::string text =
        c.text != nullptr ? c.text : bxtest::read_file(bxtest::fixture(std::string("planner/") + c.name));
    ASSERT_FALSE(text.empty()) << c.name;
    const Program prog = read_program(text);
    for (const Pace& pace : paces) {
      for (uint64_t seed = 1; seed <= (pace.every_max > 0 ? 2u : 1u); ++seed)
        run_and_check(*c.machine, prog, pace, seed, c.name);
    }
  }
}

Program fixture_program(const char* name) {
  const std::string text = bxtest::read_file(bxtest::fixture(std::string("planner/") + name));
  EXPECT_FALSE(text.empty()) << name;
  return read_program(text);
}

// Curves written as lines by CAM, each beside the same curve as arcs: the
// lines keep every axis within twice its acceleration (the corner step and
// the path's acceleration of one cycle), the path's and the turning's
// acceleration together near what an arc allows (about 1.41 x: never more
// than three cycles on end above 1.45 x), and run within 1.10 x of the
// arc's cycles of feed. Each on the machine it showed its fault on.
TEST(AxisLimits, CurvesWrittenAsLinesRunAsTheirArcsDo) {
  struct Case {
    const char* lines;
    const char* arcs;  // the same curve as arcs, or none
    const Machine* machine;
    const char* fault;  // what it once did
  };
  const Case cases[] = {
      // The lead-out of a thread milled in lines of 3.6 um: a line of 5 um
      // braked at X's acceleration between two blends, which the cycles
      // could not follow, into a blend of 10 um radius turning onto Y.
      {"thread-leadout.ngc", nullptr, &kWeakY, "Y at 2.65 x its acceleration"},
      // A quarter circle of radius 20 mm in lines of 10 um: the turning at
      // Y's acceleration and the path's acceleration on top, both on Y.
      {"quarter-circle-lines.ngc", "quarter-circle-arc.ngc", &kWeakY, "Y above 1.45 x for 11 cycles on end"},
      // A circle of radius 3.41 mm in lines of 21.85 um: held at the speed
      // of two corners' whole turn in every cycle.
      {"small-circle-lines.ngc", "small-circle-arc.ngc", &kExample, "482 cycles of feed against 383"},
  };
  const Pace paces[] = {{"queued at once", 0, 0}, {"a line every 0 to 2 cycles", 0, 2}};
  for (const Case& c : cases) {
    RunFigures arc;
    if (c.arcs != nullptr)
      run_and_check(*c.machine, fixture_program(c.arcs), paces[0], 1, c.arcs, false, &arc);
    const Program lines = fixture_program(c.lines);
    for (const Pace& pace : paces) {
      RunFigures f;
      run_and_check(*c.machine, lines, pace, 1, c.lines, false, &f);
      const std::string what = std::string(c.lines) + " on the " + c.machine->name + " machine, " +
                               pace.name + " (it once ran " + c.fault + ")";
      EXPECT_LE(f.longest_above, 3) << what << ": an axis above 1.45 x its acceleration for "
                                    << f.longest_above << " cycles on end";
      // (A host that hands over a line every cycle or two feeds the lines no
      // faster than that: only lines queued at once race the arc.)
      if (c.arcs != nullptr && pace.every_max == 0) {
        EXPECT_LE(f.feed_cycles, 1.10 * arc.feed_cycles)
            << what << ": " << f.feed_cycles << " cycles of feed where the arc takes " << arc.feed_cycles;
      }
    }
  }
}

// An arc of the given radius from the origin, counter-clockwise around
// (radius, 0), sweeping at most 0.97 of a turn and as far as 1500 chords
// reach, written as chords or as the arc itself.
Program faceted_arc(double radius, double chord, double tolerance, double feed, bool as_lines) {
  Program prog;
  prog.path_mode(false, tolerance);
  const double sweep = std::min(2.0 * kPi * 0.97, 1500.0 * chord / radius);
  const int count = std::max(1, static_cast<int>(std::lround(sweep * radius / chord)));
  auto point = [&](int k) {
    const double angle = kPi + sweep * k / count;
    return BxPose(radius + radius * std::cos(angle), radius * std::sin(angle), 0, 0, 0, 0, 0, 0, 0);
  };
  Move m;
  m.feed = feed;
  if (!as_lines) {
    m.kind = Move::kArc;
    m.ccw = true;
    m.centre[0] = radius;
    m.to = point(count);
    prog.moves.push_back(m);
    return prog;
  }
  for (int k = 1; k <= count; ++k) {
    m.to = point(k);
    prog.moves.push_back(m);
  }
  return prog;
}

// Circles and arcs written as lines, as CAM writes them within a tolerance
// of the curve (the chord's sagitta within it), from radius 0.1 to 20 mm, in
// chords of 1 to 50 um, at tolerances of 0.1 to 20 um, on the example
// machine, the weak-Y machine and at 0.25 ms: each runs within 1.10 x of the
// time the same curve takes as an arc, with no axis above 1.45 x its
// acceleration for more than three cycles on end (a sample of the table;
// the whole runs as a benchmark would, too long for every build).
TEST(AxisLimits, FacetedCurvesRunAtTheSpeedAndAccelerationOfTheirArc) {
  struct Case {
    const Machine* machine;
    double radius, chord, tolerance;  // mm
  };
  const Case cases[] = {
      {&kExample, 0.1, 0.001, 0.0001},   {&kExample, 0.1, 0.02, 0.001},
      {&kExample, 0.3, 0.005, 0.02},     {&kExample, 1.0, 0.05, 0.001},
      {&kExample, 3.0, 0.001, 0.001},    {&kExample, 3.0, 0.005, 0.02},
      {&kExample, 5.0, 0.05, 0.0001},    {&kExample, 20.0, 0.001, 0.02},
      {&kWeakY, 0.1, 0.005, 0.001},      {&kWeakY, 0.3, 0.001, 0.005},
      {&kWeakY, 0.3, 0.05, 0.005},       {&kWeakY, 1.0, 0.005, 0.0001},
      {&kWeakY, 1.0, 0.05, 0.001},       {&kWeakY, 3.0, 0.02, 0.0001},
      {&kWeakY, 5.0, 0.005, 0.02},       {&kWeakY, 20.0, 0.001, 0.001},
      {&kShortCycle, 0.1, 0.005, 0.005}, {&kShortCycle, 0.1, 0.02, 0.001},
      {&kShortCycle, 0.3, 0.001, 0.02},  {&kShortCycle, 1.0, 0.005, 0.02},
      {&kShortCycle, 1.0, 0.05, 0.001},  {&kShortCycle, 3.0, 0.001, 0.005},
      {&kShortCycle, 5.0, 0.02, 0.02},   {&kShortCycle, 20.0, 0.001, 0.001},
  };
  const Pace queued{"queued at once", 0, 0};
  for (const Case& c : cases) {
    std::ostringstream what;
    what << "an arc of radius " << c.radius << " in chords of " << c.chord << " at P" << c.tolerance
         << " F6000";
    RunFigures lines, arc;
    run_and_check(*c.machine, faceted_arc(c.radius, c.chord, c.tolerance, 6000, true), queued, 1,
                  what.str() + " as lines", false, &lines);
    run_and_check(*c.machine, faceted_arc(c.radius, c.chord, c.tolerance, 6000, false), queued, 1,
                  what.str() + " as an arc", false, &arc);
    EXPECT_LE(lines.cycles, 1.10 * arc.cycles)
        << what.str() << " on the " << c.machine->name << " machine: " << lines.cycles << " cycles as lines, "
        << arc.cycles << " as an arc";
    EXPECT_LE(lines.longest_above, 3)
        << what.str() << " on the " << c.machine->name
        << " machine: an axis above 1.45 x its acceleration for " << lines.longest_above << " cycles on end";
  }
}

// An arc from the origin of radius r, from angle a0 sweeping by sweep
// (degrees, counter-clockwise positive), at F9000, its end and centre
// rounded to step as a post-processor writes them (0: exact).
Program single_arc(double radius, double a0, double sweep, double step) {
  const double from = a0 * kPi / 180.0, to = (a0 + sweep) * kPi / 180.0;
  auto round = [&](double v) { return step > 0.0 ? rounded(v, step) : v; };
  Move m;
  m.kind = Move::kArc;
  m.ccw = sweep > 0.0;
  m.feed = 9000.0;
  m.centre[0] = round(-radius * std::cos(from));
  m.centre[1] = round(-radius * std::sin(from));
  m.to = BxPose(round(-radius * std::cos(from) + radius * std::cos(to)),
                round(-radius * std::sin(from) + radius * std::sin(to)), 0, 0, 0, 0, 0, 0, 0);
  Program prog;
  prog.moves.push_back(m);
  return prog;
}

// Arcs whose coordinates were rounded, so that their end lies a little off
// the start's circle, run in the time of the exact arc: their speed is
// bounded by the directions they run in, not by the plane's weakest axis,
// and no axis goes past its limits.
TEST(AxisLimits, ArcsWithRoundedCoordinatesRunAsFastAsTheExactArc) {
  struct Case {
    double radius, a0, sweep, step;
  };
  const Case cases[] = {
      {100.0, 103.0, -20.0, 0.001},  // mostly along X, which is fast; Y is weak
      {100.0, 83.0, 20.0, 0.001},    // the same, the other way
      {30.0, -120.0, 40.0, 0.0001},
      {50.0, -80.0, 30.0, 0.001},
  };
  const Pace queued{"queued at once", 0, 0};
  for (const Case& c : cases) {
    std::ostringstream what;
    what << "an arc of radius " << c.radius << " from " << c.a0 << " deg sweeping " << c.sweep << " deg";
    RunFigures exact, round;
    run_and_check(kWeakY, single_arc(c.radius, c.a0, c.sweep, 0.0), queued, 1, what.str() + ", exact", false,
                  &exact);
    what << ", rounded to " << c.step;
    run_and_check(kWeakY, single_arc(c.radius, c.a0, c.sweep, c.step), queued, 1, what.str(), false, &round);
    EXPECT_LE(round.cycles, exact.cycles + 2)
        << what.str() << " on the weak Y machine: " << round.cycles << " cycles, exact " << exact.cycles;
  }
}

// A corner that comes while the machine already brakes for the end of what
// it knows: too late for the fillet's speed, the overlap blend, which runs
// faster through the same corner, still rounds it in time.
TEST(AxisLimits, ACornerTooLateForTheFilletIsStillRoundedByTheOverlapBlend) {
  for (const int arrival : {605, 615, 630}) {  // cycles; braking for (60, 0) begins at about 600
    BxTPConfig c;
    c.max_velocity = 100.0;
    c.max_accel = 1000.0;
    c.lookahead_segments = 64;
    BxTP tp(c);
    tp.set_path_mode(false, 0.05);
    tp.straight_move(BxPose(58, 0, 0, 0, 0, 0, 0, 0, 0), 6000, false);
    tp.straight_move(BxPose(60, 0, 0, 0, 0, 0, 0, 0, 0), 6000, false);
    BxMotorOutput out;
    std::vector<BxPose> poses{BxPose()};
    for (int i = 0; i < arrival; ++i) {
      tp.cycle_update(out);
      poses.push_back(tp.position());
    }
    ASSERT_LT(tp.position().x, 58.0) << arrival << ": still on the first line";
    const BxPose end(60 + 20 * std::cos(70 * kPi / 180), 20 * std::sin(70 * kPi / 180), 0, 0, 0, 0, 0, 0, 0);
    tp.straight_move(end, 6000, false);  // turns by 70 degrees
    tp.mark_done();
    for (int i = 0; i < 100000 && !tp.is_done(); ++i) {
      tp.cycle_update(out);
      poses.push_back(tp.position());
    }
    ASSERT_TRUE(tp.is_done());
    int overlaps = 0;
    for (int i = 0; i < tp.history_count(); ++i) {
      BxTPHistoryEntry e;
      ASSERT_TRUE(tp.history().entry(i, &e));
      overlaps += e.kind == kSegOverlap ? 1 : 0;
    }
    EXPECT_EQ(overlaps, 1) << "arrival at cycle " << arrival;
    double nearest = 1e9, worst = 0.0;
    for (size_t k = 1; k < poses.size(); ++k) {
      Piece chord;
      chord.from = poses[k - 1];
      chord.to = poses[k];
      nearest = std::min(nearest, chord.distance(BxPose(60, 0, 0, 0, 0, 0, 0, 0, 0)));
      if (k >= 2) {
        for (int i = 0; i < 2; ++i) {
          const double a = (axis(poses[k], i) - 2 * axis(poses[k - 1], i) + axis(poses[k - 2], i)) / 1e-6;
          worst = std::max(worst, std::fabs(a));
        }
      }
    }
    EXPECT_GT(nearest, 1e-3) << "arrival at cycle " << arrival << ": the corner is rounded";
    Piece in, out_line;
    in.to = out_line.from = BxPose(60, 0, 0, 0, 0, 0, 0, 0, 0);
    out_line.to = end;
    double off = 0.0;
    for (const BxPose& p : poses) off = std::max(off, std::min(in.distance(p), out_line.distance(p)));
    EXPECT_LE(off, 0.05 + 1e-6) << "arrival at cycle " << arrival;
    EXPECT_LE(worst, 2000.0 * (1 + 1e-6)) << "arrival at cycle " << arrival;
    EXPECT_NEAR(tp.position().x, end.x, 1e-12);
    EXPECT_NEAR(tp.position().y, end.y, 1e-12);
  }
}

}  // namespace
