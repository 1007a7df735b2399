#pragma once
// Blocks through the executor into a recording sink, the machine actions
// written out one per line ("G0 X10 Y5 Z50", "G1 Z-10 F100", "dwell 0.5",
// "spindle 500 1", ...), so a cycle's expansion reads as a short program.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "interp_fixture.h"
#include "planner/planner.h"

namespace bxtest {

inline std::string number_text(double v) {
  if (std::fabs(v) < 5e-10) v = 0.0;
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s.precision(6);
  s << v;
  return s.str();
}

// The machine actions among the sink's calls.
inline std::vector<std::string> actions(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const SinkCall& c : sink.calls()) {
    const auto& n = c.numbers;
    if (c.op == "straight_move") {
      std::string t = n[10] != 0.0 ? "G0" : "G1";
      for (int a = 0; a < kBxAxisCount; ++a) {
        if (a > 2 && n[a] == 0.0) continue;
        t += std::string(" ") + "XYZABCUVW"[a] + number_text(n[a]);
      }
      if (n[10] == 0.0) t += " F" + number_text(n[9]);
      out.push_back(t);
    } else if (c.op == "dwell") {
      out.push_back("dwell " + number_text(n[0]));
    } else if (c.op == "set_spindle") {
      out.push_back("spindle " + number_text(n[1]) + " " + number_text(n[2]));
    } else if (c.op == "spindle_orient") {
      out.push_back("orient");
    } else if (c.op == "rigid_tap") {
      out.push_back("rigid_tap");
    } else if (c.op == "thread_cycle") {
      out.push_back("thread_cycle");
    } else if (c.op == "probe_move") {
      out.push_back("probe");
    }
  }
  return out;
}

class CycleTest : public InterpTest {
 protected:
  explicit CycleTest(BxInterpConfig config = BxInterpConfig()) : InterpTest(config) {}

  BxMaybeError run(const std::string& text) { return interp_.execute_block(parse(text)); }

  // The error a line must end with; the test fails when it runs clean.
  BxError error_of(const std::string& line) {
    const BxMaybeError err = run(line);
    EXPECT_TRUE(err) << line;
    return err ? *err : BxError();
  }

  // Runs each line, failing the test at the first error; then forgets what
  // the sink saw, so actions() holds only what follows.
  void setup(std::initializer_list<std::string> lines) {
    for (const std::string& line : lines) {
      const BxMaybeError err = run(line);
      ASSERT_FALSE(err) << line << ": " << err->message;
    }
    sink_.clear();
  }

  std::vector<std::string> actions_of(const std::string& line) {
    sink_.clear();
    const BxMaybeError err = run(line);
    EXPECT_FALSE(err) << line << ": " << (err ? err->message : "");
    return actions(sink_);
  }

  // A planner with those spindle capability bits, attached without a worker
  // (its queue is never run: the card-run cycles are not answered).
  BxTP& attach_planner(uint32_t caps) {
    BxTPConfig config;
    config.max_velocity = 100.0;
    config.max_accel = 1000.0;
    config.lookahead_segments = 1024;
    planner_ = std::make_unique<BxTP>(config);
    planner_->set_spindle_caps(caps);
    EXPECT_TRUE(interp_.start(planner_.get()));
    interp_.stop();
    return *planner_;
  }

  std::vector<std::string> notices() {
    std::vector<std::string> out;
    std::string text;
    while (planner_ && planner_->take_notice(&text)) out.push_back(text);
    return out;
  }

  std::unique_ptr<BxTP> planner_;
};

using Lines = std::vector<std::string>;

}  // namespace bxtest
