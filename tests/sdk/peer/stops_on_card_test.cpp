// Stops and E-Stops of a running program through the SDK, read back from
// the vectors the simulated card executed: a stop brings every motor to rest
// along the path within its acceleration, and once the machine rests the
// status names the line of the last move the card ran, from which a run goes
// on where the tool is without cutting a finished move again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "sdk/peer/card_machine.h"

namespace sdktest {
namespace {

using bx::simcard::ExecutedVector;

// The example machine's moving motors: X on 0, Y on 1 and 2 (2 mirrored), Z
// on 3; the motor's counts per mm and its acceleration (mm/s^2).
struct Motor {
  int index;
  double counts_per_mm;
  double accel;
};
constexpr Motor kMotors[] = {{0, 800, 1500}, {1, 800, 1200}, {2, 800, 1200}, {3, 1600, 800}};
constexpr double kServoHz = 1000.0;

struct Point {
  double x = 0, y = 0, z = 0;
};

double distance(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); }

Point card_point(const ExecutedVector& v) {
  return Point{v.position[0] / 800.0, v.position[1] / 800.0, v.position[3] / 1600.0};
}

// One program line's move: a straight move, or a counter-clockwise arc in XY
// about `centre`.
struct Move {
  Point from, to;
  bool arc = false;
  Point centre;
  double radius = 0;
  double length() const { return length_from(from); }
  // The path from p (a point on the move) to its end.
  double length_from(const Point& p) const {
    if (!arc) return distance(p, to);
    const double a = std::atan2(p.y - centre.y, p.x - centre.x);
    const double b = std::atan2(to.y - centre.y, to.x - centre.x);
    double sweep = b - a;
    while (sweep < -1e-9) sweep += 2 * M_PI;
    return sweep * radius;
  }
};

// A program: its text, each line's move (indexed by the line number; lines
// without one hold none), and the modal words a run from one of its lines
// starts with.
struct Program {
  std::vector<std::string> lines;
  std::vector<std::pair<bool, Move>> moves{{false, Move{}}};
  std::string text() const {
    std::string t;
    for (const std::string& l : lines) t += l + "\n";
    return t;
  }
  void add(const std::string& line) {
    lines.push_back(line);
    moves.emplace_back(false, Move{});
  }
  void add(const std::string& line, const Move& m) {
    lines.push_back(line);
    moves.emplace_back(true, m);
  }
  int line_count() const { return static_cast<int>(lines.size()); }
  // What a run from line n to the end has left to cut from p on line n.
  double path_from(int n, const Point& p) const {
    double sum = moves[static_cast<size_t>(n)].second.length_from(p);
    for (size_t i = static_cast<size_t>(n) + 1; i < moves.size(); ++i) {
      if (moves[i].first) sum += moves[i].second.length();
    }
    return sum;
  }
  // The same program from line n on, under the modal words it needs.
  std::string from_line(int n) const {
    std::string t = "G21 G90 G17 F6000\n";
    for (int i = n; i <= line_count(); ++i) t += lines[static_cast<size_t>(i - 1)] + "\n";
    return t;
  }
};

std::string fmt(const char* format, double a, double b, double c = 0) {
  char text[96];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

const char* const kPreamble = "G21 G90 G17 F6000";

// A 3D raster: passes of 40 mm along X in 0.25 mm moves over a wavy
// surface, 0.5 mm apart in Y, at 100 mm/s.
Program raster() {
  Program p;
  p.add(kPreamble);
  p.add("G0 X0 Y0 Z-1");
  Point at{0, 0, -1};
  auto surface = [](double x) { return -1.0 + 0.2 * std::sin(x * 0.5); };
  for (int pass = 0; pass < 8; ++pass) {
    for (int i = 1; i <= 160; ++i) {
      const double x = pass % 2 == 0 ? i * 0.25 : 40.0 - i * 0.25;
      const Point to{x, at.y, surface(x)};
      p.add(fmt("G1 X%.3f Y%.3f Z%.4f", to.x, to.y, to.z), Move{at, to});
      at = to;
    }
    const Point to{at.x, at.y + 0.5, at.z};
    p.add(fmt("G1 X%.3f Y%.3f Z%.4f", to.x, to.y, to.z), Move{at, to});
    at = to;
  }
  return p;
}

// A pocket: rounded rectangles around (60, 60), each 2 mm larger than the
// one before, cut counter-clockwise with 2 mm corner arcs (written with R,
// so that a run from the middle of one keeps its circle).
Program pocket() {
  Program p;
  p.add(kPreamble);
  constexpr double c = 60, r = 2;
  const Point first{c - 4 + r, c - 3, -1};
  p.add(fmt("G0 X%.3f Y%.3f Z%.1f", first.x, first.y, first.z));
  Point at = first;
  auto line = [&](double x, double y) {
    const Point to{x, y, -1};
    p.add(fmt("G1 X%.3f Y%.3f", x, y), Move{at, to});
    at = to;
  };
  auto corner = [&](double x, double y, double cx, double cy) {
    const Point to{x, y, -1};
    Move m{at, to, true, Point{cx, cy, -1}, r};
    p.add(fmt("G3 X%.3f Y%.3f R%.1f", x, y, r), m);
    at = to;
  };
  for (int loop = 0; loop < 6; ++loop) {
    const double w = 4 + 2 * loop, h = 3 + 2 * loop;
    line(c + w - r, c - h);
    corner(c + w, c - h + r, c + w - r, c - h + r);
    line(c + w, c + h - r);
    corner(c + w - r, c + h, c + w - r, c + h - r);
    line(c - w + r, c + h);
    corner(c - w, c + h - r, c - w + r, c + h - r);
    line(c - w, c - h + r);
    corner(c - w + r, c - h, c - w + r, c - h + r);
    if (loop < 5) line(c - (w + 2) + r, c - (h + 2));
  }
  return p;
}

class StopsOnCardTest : public CardMachineTest {
 protected:
  void SetUp() override {
    CardMachineTest::SetUp();
    open();
    ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }));
    enable_and_arm();
  }

  // The vectors the card executed since its count was `from`, with the one
  // before them (the motion they start from); the test fails when the card
  // no longer keeps them all.
  std::vector<ExecutedVector> executed_since(uint64_t from) const {
    std::vector<ExecutedVector> out;
    card_->inspect([&](const bx::simcard::CardCore& c) {
      const auto& e = c.state().motion.executed;
      const uint64_t all = c.state().motion.counters.vectors_executed;
      const uint64_t ran = std::min(all - from + 1, all);
      const auto n = static_cast<std::ptrdiff_t>(std::min<uint64_t>(ran, e.size()));
      EXPECT_EQ(static_cast<uint64_t>(n), ran) << "the card's record no longer reaches back so far";
      out.assign(e.end() - n, e.end());
    });
    return out;
  }
  uint64_t executed_count() const {
    uint64_t n = 0;
    card_->inspect([&](const bx::simcard::CardCore& c) { n = c.state().motion.counters.vectors_executed; });
    return n;
  }
  // Runs the program and waits until the card runs line `at`; the run's id.
  // (The card names the line of the last vector it ran: one of this run
  // only once it ran a vector since.)
  int run_until_line(const Program& p, const std::string& name, int at, uint64_t* started) {
    const std::string path = program(name, p.text());
    const uint64_t before = executed_count();
    *started = before;
    int run = 0;
    EXPECT_EQ(bx_sdk_run_file(m_, path.c_str(), &run), 0) << machine_error(m_);
    EXPECT_TRUE(card_->wait_until(
        [&](const bx::simcard::CardCore& c) {
          return c.state().motion.counters.vectors_executed > before && c.state().executing_line >= at;
        },
        60000))
        << "the card never ran line " << at;
    return run;
  }

  // The last line the run reported through on_line.
  int last_reported_line(int run) const {
    int line = -1;
    for (const auto& [id, l] : events_.lines()) {
      if (id == run) line = l;
    }
    return line;
  }
};

// Every change of a motor's speed from one executed vector to the next, in
// counts per period per period, as a multiple of the motor's acceleration:
// the largest, with where it was, and the most vectors on end above 1.45
// times it. The planner's promise: never above 2, never more than 3 on end
// above 1.45.
struct SpeedChanges {
  double worst = 0;
  int motor = -1;
  uint32_t number = 0;
  int line = 0;
  int longest_above = 0;  // vectors on end above 1.45
};

SpeedChanges speed_changes(const std::vector<ExecutedVector>& v) {
  SpeedChanges out;
  int above[std::size(kMotors)] = {};
  for (size_t i = 2; i < v.size(); ++i) {
    if (v[i].number != v[i - 1].number + 1 || v[i - 1].number != v[i - 2].number + 1) continue;
    for (size_t n = 0; n < std::size(kMotors); ++n) {
      const Motor& m = kMotors[n];
      const auto k = static_cast<size_t>(m.index);
      const double before = v[i - 1].position[k] - v[i - 2].position[k];
      const double after = v[i].position[k] - v[i - 1].position[k];
      const double allowed = m.accel * m.counts_per_mm / (kServoHz * kServoHz);
      // Positions travel in thousandths of a count.
      const double ratio = std::max(0.0, std::fabs(after - before) - 0.002) / allowed;
      if (ratio > out.worst) {
        out.worst = ratio;
        out.motor = m.index;
        out.number = v[i].number;
        out.line = v[i].line;
      }
      above[n] = ratio > 1.45 ? above[n] + 1 : 0;
      out.longest_above = std::max(out.longest_above, above[n]);
    }
  }
  return out;
}

void expect_within_the_promise(const SpeedChanges& c) {
  EXPECT_LE(c.worst, 2.0) << "motor " << c.motor << " at vector " << c.number << " (line " << c.line
                          << ") changed its speed by " << c.worst << " times its acceleration";
  EXPECT_LE(c.longest_above, 3) << "vectors on end above 1.45 times a motor's acceleration";
}

bool moved(const ExecutedVector& a, const ExecutedVector& b) {
  for (const Motor& m : kMotors) {
    if (a.position[static_cast<size_t>(m.index)] != b.position[static_cast<size_t>(m.index)]) return true;
  }
  return false;
}

// The last executed vector that moved a motor.
size_t last_moving(const std::vector<ExecutedVector>& v) {
  for (size_t i = v.size() - 1; i > 0; --i) {
    if (moved(v[i], v[i - 1])) return i;
  }
  return 0;
}

// The line the card rests in: that of the last vector it ran that names one.
// The vectors after the last that moved stand where it left the machine;
// at a line's end one of them may already name the next line.
int resting_line(const std::vector<ExecutedVector>& v) {
  for (size_t i = v.size(); i > last_moving(v); --i) {
    if (v[i - 1].line > 0) return v[i - 1].line;
  }
  return v[last_moving(v)].line;
}

struct StopCase {
  const char* what;
  Program (*make)();
  int pass_line;  // a line the stop comes at, at full speed
};

// A stop in the middle of the raster and of the pocket: no motor's speed
// changes between two periods by more than twice its acceleration (the card
// runs what its FIFO holds, then the planner's ramp to rest); the status and
// the last on_line name the line the card rests in; and a run of
// the program from that line cuts only what was left, from where the tool
// rests.
TEST_F(StopsOnCardTest, AStopComesToRestAlongThePathAndARunFromItsLineGoesOn) {
  const StopCase cases[] = {
      // Third pass, 5 mm in: the ramp ends well before the pass does.
      {"raster", &raster, 2 + 2 * 161 + 20},
      // The third loop's right side.
      {"pocket", &pocket, 2 + 2 * 9 + 3},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Program p = c.make();
    uint64_t started = 0;
    const int run = run_until_line(p, std::string(c.what) + ".ngc", c.pass_line, &started);
    ASSERT_EQ(bx_sdk_stop(m_), 0) << machine_error(m_);
    ASSERT_EQ(events_.wait_run_done(run, std::chrono::seconds(60)), BX_SDK_E_STOPPED);

    const std::vector<ExecutedVector> v = executed_since(started);
    ASSERT_GT(v.size(), 3u);
    const SpeedChanges jump = speed_changes(v);
    expect_within_the_promise(jump);
    const ExecutedVector& rest = v[last_moving(v)];
    const int rest_line = resting_line(v);
    ASSERT_GE(rest_line, c.pass_line) << "the machine rests before the line it was stopped in";
    EXPECT_EQ(status().current_line, rest_line) << "the status names another line than the rest's";
    EXPECT_EQ(last_reported_line(run), rest_line);

    // On from the status's line: everything the run cuts is what was left.
    const int from = status().current_line;
    ASSERT_GT(from, 2);
    const Point at = card_point(rest);
    const double left = p.path_from(rest_line, at);
    const uint64_t before = executed_count();
    const std::string path = program(std::string(c.what) + "-on.ngc", p.from_line(from));
    int again = 0;
    ASSERT_EQ(bx_sdk_run_file(m_, path.c_str(), &again), 0) << machine_error(m_);
    ASSERT_EQ(events_.wait_run_done(again, std::chrono::seconds(60)), 0)
        << ::testing::PrintToString(messages());
    const std::vector<ExecutedVector> w = executed_since(before);
    double cut = 0;
    for (size_t i = 1; i < w.size(); ++i) cut += distance(card_point(w[i - 1]), card_point(w[i]));
    EXPECT_NEAR(cut, left, 0.3 + 0.005 * left)
        << "a run from line " << from << " cut " << cut - left << " mm more than was left";
    std::printf(
        "%s: stopped at line %d, rests in line %d (status %d); largest speed change %.2f times the "
        "acceleration (motor %d), at most %d vectors on end above 1.45; a run from line %d cut %.3f mm of "
        "%.3f left\n",
        c.what, c.pass_line, rest_line, from, jump.worst, jump.motor, jump.longest_above, from, cut, left);
    expect_within_the_promise(speed_changes(w));
  }
}

// A jog and an MDI move stopped at full speed come to rest within every
// motor's acceleration too, and the machine is idle after it.
TEST_F(StopsOnCardTest, AStoppedJogOrMdiMoveComesToRestWithinTheLimits) {
  struct Case {
    const char* what;
    int (*start)(BxSdkMachine*);
  };
  const Case cases[] = {
      {"jog", [](BxSdkMachine* m) { return bx_sdk_jog_start(m, 0, 1, 100.0); }},
      {"MDI", [](BxSdkMachine* m) { return bx_sdk_mdi(m, "G21 G90 G1 X300 F9000"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double at = card_counts(0);
    const double from = std::isnan(at) ? 0.0 : at;  // the motors stand at 0 until the card runs a vector
    const uint64_t before = executed_count();
    ASSERT_EQ(c.start(m_), 0) << machine_error(m_);
    // 20 mm on: at full speed.
    ASSERT_TRUE(card_->wait_until(
        [from](const bx::simcard::CardCore& card) {
          const auto& e = card.state().motion.executed;
          return !e.empty() && e.back().position[0] > from + 20 * 800;
        },
        60000));
    ASSERT_EQ(bx_sdk_stop(m_), 0) << machine_error(m_);
    ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; },
                            std::chrono::seconds(60)));
    const std::vector<ExecutedVector> v = executed_since(before);
    expect_within_the_promise(speed_changes(v));
    const ExecutedVector& rest = v[last_moving(v)];
    EXPECT_NEAR(status().machine_pos[0], rest.position[0] / 800.0, 1e-3);
  }
}

// An E-Stop (the SDK's, and the card's own input) halts the card where it
// is; once the machine rests, the status and the last on_line name the line
// it rests in.
TEST_F(StopsOnCardTest, AfterAnEStopTheStatusNamesTheLineTheDrivesStoppedIn) {
  struct EstopCase {
    const char* what;
    bool card_input;
    int result;
  };
  const EstopCase cases[] = {{"bx_sdk_estop", false, BX_SDK_E_STOPPED},
                             {"the card's E-Stop input", true, BX_SDK_E_FAULT}};
  const Program p = raster();
  for (const EstopCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (status().enabled == 0) enable_and_arm();
    uint64_t started = 0;
    const int run = run_until_line(p, "raster.ngc", 2 + 161 + 40, &started);
    if (c.card_input) {
      card_->set_estop(true);
    } else {
      ASSERT_EQ(bx_sdk_estop(m_), 0) << machine_error(m_);
    }
    ASSERT_EQ(events_.wait_run_done(run, std::chrono::seconds(60)), c.result);
    const std::vector<ExecutedVector> v = executed_since(started);
    ASSERT_GT(v.size(), 3u);
    const int rest_line = resting_line(v);
    EXPECT_EQ(status().current_line, rest_line);
    EXPECT_EQ(last_reported_line(run), rest_line);
    std::printf("%s: the drives stopped in line %d, the status names line %d\n", c.what, rest_line,
                status().current_line);
    if (c.card_input) {
      card_->set_estop(false);
      ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.estop_active == 0; }));
    }
  }
}

}  // namespace
}  // namespace sdktest
