// Jogs, steps and hand-wheel counts watched from outside the planner: each
// cycle's commanded position is differentiated, so the checks share nothing
// with the jog's own arithmetic (only the distance a hand-wheel call accepted
// is read back, from the pending distance). Sequences are written as the operator's calls
// by cycle: "0 S X +1 1" (jog_start: axis, direction, fraction), "300 I X
// 0.001 1" (jog_step: axis, distance, fraction), "5 M Z 40 0.01 1"
// (mpg_counts: axis, counts, units per count, fraction), "800 X" (jog_stop)
// and "50 H 1" (feed hold on, 0 off).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "planner/planner.h"

namespace {

constexpr char kLetters[] = "XYZABCUVW";

// Axes that differ by two orders of magnitude, with soft limits close enough
// for a jog to reach them.
struct AxisLimits {
  int axis;
  double velocity, accel, lo, hi;
};
constexpr AxisLimits kAxes[] = {
    {0, 250.0, 1500.0, -60.0, 60.0},
    {2, 10.0, 80.0, -5.0, 5.0},
    {3, 180.0, 720.0, -90.0, 90.0},
};
constexpr int kAxisCount = 3;

struct JogEvent {
  long cycle = 0;
  char op = 'X';
  int axis = 0;
  double arg = 0.0;  // S: direction, I: distance, M: counts, H: on
  double per_count = 0.0;
  double fraction = 1.0;
};

std::string describe(const std::vector<JogEvent>& events) {
  std::ostringstream out;
  out.precision(9);
  for (const JogEvent& e : events) {
    if (&e != &events.front()) out << "; ";
    out << e.cycle << ' ' << e.op;
    if (e.op == 'X') continue;
    if (e.op == 'H') {
      out << ' ' << e.arg;
      continue;
    }
    out << ' ' << kLetters[e.axis] << ' ' << e.arg;
    if (e.op == 'M') out << ' ' << e.per_count;
    out << ' ' << e.fraction;
  }
  return out.str();
}

std::vector<JogEvent> parse(const std::string& text) {
  std::vector<JogEvent> events;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ';')) {
    std::istringstream f(item);
    JogEvent e;
    f >> e.cycle >> e.op;
    if (e.op == 'H') {
      f >> e.arg;
    } else if (e.op != 'X') {
      char letter = 0;
      f >> letter >> e.arg;
      e.axis = static_cast<int>(std::string(kLetters).find(letter));
      if (e.op == 'M') f >> e.per_count;
      f >> e.fraction;
    }
    EXPECT_FALSE(f.fail()) << "bad event '" << item << "'";
    events.push_back(e);
  }
  return events;
}

// Plays a sequence on the machine above and checks every cycle; fault() is
// the first broken rule, empty when all held. What the axes must do:
// - speed within the axis limit, change of speed within accel_factor times
//   the axis acceleration, never beyond a soft limit;
// - a step or hand-wheel count given while the axis is at rest or already
//   on its way to a target moves that target by the accepted distance; given
//   while a continuous jog (or its braking) still moves the axis, it counts
//   from where the axis comes to rest; the axis arrives on the target at rest
//   and runs past it only when it was too close to stop when the target moved;
// - the jog stays active while an axis has a target not reached, a pending
//   distance or a continuous request.
class JogRun {
 public:
  // on_motors: the limits are the motors' (one per axis), the axes' own
  // settings four times higher.
  JogRun(double cycle, bool soft_limits, double accel_factor, bool on_motors = false)
      : g_(cycle), limits_(soft_limits), accel_factor_(accel_factor), tp_(config()) {
    tp_.set_cycle_time(cycle);
    tp_.set_soft_limits_enabled(soft_limits);
    const double own = on_motors ? 4.0 : 1.0;
    for (const AxisLimits& l : kAxes) {
      BxAxisConfig c;
      c.axis_idx = l.axis;
      c.max_velocity = own * l.velocity;
      c.max_accel = own * l.accel;
      c.min_limit = l.lo;
      c.max_limit = l.hi;
      tp_.add_axis_config(c);
      if (!on_motors) continue;
      BxMotorMap m{l.axis, l.axis};
      m.velocity = l.velocity;
      m.acceleration = l.accel;
      tp_.add_motor_map(m);
    }
  }

  // Plays the events, then cycles until the jog ends (or a fault).
  void play(const std::vector<JogEvent>& events) {
    size_t next = 0;
    const long budget = static_cast<long>(30.0 / g_);
    for (long cycle = 0; cycle < budget && fault_.empty(); ++cycle) {
      while (next < events.size() && events[next].cycle <= cycle) apply(events[next++]);
      if (next == events.size() && !tp_.is_jogging() && quiet_ >= 3) return;
      step(cycle);
    }
    if (fault_.empty()) fail("the jog never ended");
  }

  const std::string& fault() const { return fault_; }
  double position(int axis) const { return pose_axis(tp_.position(), axis); }

 private:
  struct Model {
    double last = 0.0, last_v = 0.0;
    bool moved = false;  // in the last cycle
    bool continuous = false;
    bool known = false;  // target holds where the axis must come to rest
    double target = 0.0;
    bool may_pass = false;       // the target moved too close ahead of the axis to stop on
    bool awaiting_rest = false;  // from_rest counts from the coming rest
    double from_rest = 0.0;
  };

  static BxTPConfig config() {
    BxTPConfig c;
    c.max_velocity = 100.0;
    c.max_accel = 1000.0;
    return c;
  }

  static int side(double d) { return d > 1e-9 ? 1 : d < -1e-9 ? -1 : 0; }

  void fail(const std::string& what) {
    if (fault_.empty()) fault_ = what;
  }

  void add_distance(Model& m, const AxisLimits& l, double d) {
    m.continuous = false;
    if (m.known) {
      m.target += d;
      // Stopping from v takes v^2 / 2A, plus a cycle or two of travel.
      const double ahead = (m.target - m.last) * (m.last_v > 0.0 ? 1.0 : -1.0);
      const double stop =
          m.last_v * m.last_v / (2.0 * l.accel) + 2.0 * std::fabs(m.last_v) * g_ + l.accel * g_ * g_;
      m.may_pass = m.may_pass || (ahead > 0.0 && ahead < stop);
    } else if (m.awaiting_rest) {
      m.from_rest += d;
    } else if (!m.moved) {
      m.known = true;
      m.may_pass = false;
      m.target = position(l.axis) + d;
    } else {
      m.awaiting_rest = true;
      m.from_rest = d;
    }
  }

  void apply(const JogEvent& e) {
    Model* m = nullptr;
    const AxisLimits* l = nullptr;
    for (int k = 0; k < kAxisCount; ++k) {
      if (kAxes[k].axis != e.axis) continue;
      m = &model_[k];
      l = &kAxes[k];
    }
    switch (e.op) {
      case 'S':
        if (tp_.jog_start(e.axis, static_cast<int>(e.arg), e.fraction) && m) {
          m->continuous = e.fraction > 0.0;
          m->known = m->awaiting_rest = false;
        }
        break;
      case 'I':
        if (tp_.jog_step(e.axis, e.arg, e.fraction) && m) add_distance(*m, *l, e.arg);
        break;
      case 'M': {
        const double before = tp_.mpg_pending(e.axis);
        if (tp_.mpg_counts(e.axis, static_cast<int>(e.arg), e.per_count, e.fraction) && m)
          add_distance(*m, *l, tp_.mpg_pending(e.axis) - before);
        break;
      }
      case 'H':
        tp_.set_feedhold(e.arg != 0.0);
        break;
      default:
        tp_.jog_stop();
        for (int k = 0; k < kAxisCount; ++k) {
          Model& a = model_[k];
          a.continuous = a.awaiting_rest = false;
          a.known = a.known && !a.moved && position(kAxes[k].axis) == a.target;
        }
        break;
    }
  }

  void step(long cycle) {
    BxMotorOutput out;
    tp_.cycle_update(out);
    bool any = false;
    char text[200];
    for (int k = 0; k < kAxisCount && fault_.empty(); ++k) {
      const AxisLimits& l = kAxes[k];
      Model& m = model_[k];
      const char letter = kLetters[l.axis];
      const double pos = position(l.axis);
      const double v = (pos - m.last) / g_;
      const double a = (v - m.last_v) / g_;
      if (std::fabs(v) > l.velocity * (1.0 + 1e-9)) {
        std::snprintf(text, sizeof text, "cycle %ld: %c runs at %.6g, above %g", cycle, letter, v,
                      l.velocity);
        fail(text);
      } else if (std::fabs(a) > accel_factor_ * l.accel * (1.0 + 1e-6)) {
        std::snprintf(text, sizeof text, "cycle %ld: %c goes from %.6g to %.6g: %.6g/s^2, %.3gx its limit",
                      cycle, letter, m.last_v, v, a, std::fabs(a) / l.accel);
        fail(text);
      } else if (limits_ && (pos < l.lo - 1e-9 || pos > l.hi + 1e-9)) {
        std::snprintf(text, sizeof text, "cycle %ld: %c at %.9g beyond [%g, %g]", cycle, letter, pos, l.lo,
                      l.hi);
        fail(text);
      }
      if (m.known && side(m.target - m.last) * side(m.target - pos) < 0) {
        if (!m.may_pass) {
          std::snprintf(text, sizeof text, "cycle %ld: %c runs past its target %.9g to %.9g", cycle, letter,
                        m.target, pos);
          fail(text);
        }
        m.may_pass = false;
      }
      m.moved = pos != m.last;
      any = any || m.moved;
      m.last = pos;
      m.last_v = v;
      if (limits_ && (pos <= l.lo + 1e-6 || pos >= l.hi - 1e-6)) {
        // A limit ends whatever the axis was doing there.
        m.continuous = m.known = m.awaiting_rest = false;
      }
      if (m.awaiting_rest && !m.moved) {
        m.awaiting_rest = false;
        m.known = true;
        m.may_pass = false;
        m.target = pos + m.from_rest;
      }
      if (tp_.is_jogging()) continue;
      if (m.continuous) {
        std::snprintf(text, sizeof text, "cycle %ld: the jog ended with %c still asked to run", cycle,
                      letter);
        fail(text);
      } else if (m.awaiting_rest || (m.known && std::fabs(pos - m.target) > 1e-9)) {
        std::snprintf(text, sizeof text, "cycle %ld: the jog ended with %c at %.12g, its target %.12g", cycle,
                      letter, pos, m.awaiting_rest ? pos + m.from_rest : m.target);
        fail(text);
      } else if (tp_.mpg_pending(l.axis) != 0.0) {
        std::snprintf(text, sizeof text, "cycle %ld: the jog ended with %.9g pending on %c", cycle,
                      tp_.mpg_pending(l.axis), letter);
        fail(text);
      }
    }
    quiet_ = any ? 0 : quiet_ + 1;
  }

  double g_;
  bool limits_;
  double accel_factor_;
  BxTP tp_;
  Model model_[kAxisCount];
  int quiet_ = 0;
  std::string fault_;
};

struct JogCase {
  const char* name;
  double cycle;
  bool soft_limits;
  const char* events;
  const char* ends;  // "X 0.1": where an axis must end; "" when the run's checks suffice
};

// Without soft limits no axis may exceed its acceleration at all; the limit
// brake may take up to twice it, as the random runs below allow.
const JogCase kCases[] = {
    {"continuous jog turned into a step", 0.001, false, "0 S X +1 1; 300 I X 0.001 1", ""},
    {"the same at 0.25 ms", 0.00025, false, "0 S X +1 1; 1200 I X 0.001 1", ""},
    {"continuous jog turned back by a step", 0.001, false, "0 S X +1 1; 300 I X -3 1", ""},
    {"continuous Z jog turned into a count", 0.001, false, "0 S Z +1 1; 300 M Z 1 0.01 1", ""},
    {"a step while a stopped jog brakes", 0.001, false, "0 S A -1 1; 400 X; 410 I A 2 0.5", ""},
    {"a long step", 0.001, false, "0 I X 100 1", "X 100"},
    {"a long step at 0.25 ms", 0.00025, false, "0 I X 100 1", "X 100"},
    {"a Z step", 0.001, false, "0 I Z -4 1", "Z -4"},
    {"hand-wheel burst", 0.001, false, "0 M X 400 0.01 1; 20 M X 300 0.01 1; 40 M X 200 0.01 1", "X 9"},
    {"hand-wheel reversed at speed", 0.001, false, "0 M X 500 0.01 1; 100 M X -800 0.01 1", "X -3"},
    {"counts faster than the axis follows", 0.00025, false,
     "0 M A 1000 0.1 1; 8 M A 1000 0.1 1; 16 M A -400 0.1 1; 400 M A 1000 0.1 0.3", ""},
    {"a reversal during the speed-up", 0.001, false, "0 S X +1 1; 100 S X -1 1; 800 X", ""},
    {"a cancelled step", 0.001, false, "0 I X 50 1; 100 I X -49.9 1", "X 0.1"},
    {"a cancelled step at 0.25 ms", 0.00025, false, "0 I Z 3 1; 400 I Z -2.5 1", "Z 0.5"},
    {"a step of a micrometre", 0.001, false, "0 I X 0.000001 1; 5 I Z -0.000001 0.1", "X 0.000001"},
    {"start, reverse at speed, stop", 0.001, false, "0 S X +1 1; 300 S X -1 1; 900 X", ""},
    {"speed changes and two axes", 0.001, false, "0 S A +1 1; 50 S Z -1 0.5; 400 S A +1 0.2; 800 X", ""},
    {"feed hold during a step", 0.001, false, "0 I X 40 1; 100 H 1; 400 H 0", "X 40"},
    {"continuous jog into a soft limit", 0.001, true, "0 S X +1 1", "X 60"},
    {"a step beyond a soft limit", 0.00025, true, "0 I Z 8 1", "Z 5"},
    {"jog on against a limit reached", 0.001, true, "0 S Z -1 1; 2000 S Z -1 1", "Z -5"},
};

TEST(JogLimitsTest, ScriptedSequencesStayWithinTheAxesLimits) {
  for (const JogCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<JogEvent> events = parse(c.events);
    JogRun run(c.cycle, c.soft_limits, c.soft_limits ? 2.0 : 1.0);
    run.play(events);
    EXPECT_EQ(run.fault(), "") << describe(events) << " at " << c.cycle * 1000 << " ms";
    if (*c.ends == '\0') continue;
    char letter = 0;
    double where = 0.0;
    std::istringstream(c.ends) >> letter >> where;
    const int axis = static_cast<int>(std::string(kLetters).find(letter));
    EXPECT_NEAR(run.position(axis), where, 1e-9) << describe(events);
  }
}

// The same with the limits set on the motors, the axes' own far higher.
TEST(JogLimitsTest, ScriptedSequencesStayWithinTheMotorsLimits) {
  for (const JogCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<JogEvent> events = parse(c.events);
    JogRun run(c.cycle, c.soft_limits, c.soft_limits ? 2.0 : 1.0, true);
    run.play(events);
    EXPECT_EQ(run.fault(), "") << describe(events) << " at " << c.cycle * 1000 << " ms";
  }
}

// A random operator: continuous jogs started, reversed and stopped, steps from
// a micrometre to most of the travel, and bursts of hand-wheel counts that
// may turn back, on all three axes at once.
std::vector<JogEvent> random_sequence(std::mt19937& rng, double g) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto pick = [&](int n) { return static_cast<int>(unit(rng) * n) % n; };
  constexpr double kTravel[] = {50.0, 4.0, 80.0};
  std::vector<JogEvent> events;
  bool continuous[kAxisCount] = {};
  double t = 0.0;
  const int count = 2 + pick(6);
  for (int i = 0; i < count; ++i) {
    t += unit(rng) < 0.2 ? 0.0 : 0.4 * unit(rng);
    const int k = pick(kAxisCount);
    JogEvent e;
    e.cycle = std::lround(t / g);
    e.axis = kAxes[k].axis;
    e.fraction = 0.05 + 0.95 * unit(rng);
    const double r = unit(rng);
    if (r < 0.25) {
      e.op = 'S';
      e.arg = unit(rng) < 0.5 ? -1 : 1;
      continuous[k] = true;
    } else if (r < 0.55) {
      e.op = 'I';
      e.arg = (unit(rng) < 0.5 ? -1 : 1) * kTravel[k] * std::pow(10.0, -7.0 * unit(rng));
      continuous[k] = false;
    } else if (r < 0.9) {
      e.op = 'M';
      e.per_count = kTravel[k] * std::pow(10.0, -2.0 - 2.0 * unit(rng));
      const int burst = 1 + pick(6);
      int sign = unit(rng) < 0.5 ? -1 : 1;
      for (int n = 0; n < burst; ++n) {
        e.arg = sign * (1 + pick(300));
        events.push_back(e);
        e.cycle += std::lround((0.001 + 0.02 * unit(rng)) / g);
        if (unit(rng) < 0.3) sign = -sign;
      }
      t = e.cycle * g;
      continuous[k] = false;
      continue;
    } else {
      e.op = 'X';
      for (bool& c : continuous) c = false;
    }
    events.push_back(e);
  }
  // End every continuous jog on its own axis (a jog at speed 0).
  for (int k = 0; k < kAxisCount; ++k) {
    if (!continuous[k]) continue;
    t += 0.5 * unit(rng);
    JogEvent e;
    e.cycle = std::lround(t / g);
    e.op = 'S';
    e.axis = kAxes[k].axis;
    e.arg = 1;
    e.fraction = 0.0;
    events.push_back(e);
  }
  return events;
}

TEST(JogLimitsTest, RandomJogsStepsAndHandWheelStayWithinTheAxesLimits) {
  constexpr double kCycles[] = {0.001, 0.00025};
  for (const double g : kCycles) {
    for (const bool limits : {false, true}) {
      for (uint32_t seed = 1; seed <= 50; ++seed) {
        std::mt19937 rng(seed);
        const std::vector<JogEvent> events = random_sequence(rng, g);
        JogRun run(g, limits, 2.0);
        run.play(events);
        ASSERT_EQ(run.fault(), "") << "seed " << seed << ", " << g * 1000 << " ms, soft limits "
                                   << (limits ? "on" : "off") << ": " << describe(events);
      }
    }
  }
}

}  // namespace
