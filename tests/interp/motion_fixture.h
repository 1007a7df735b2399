#pragma once
// Blocks run one by one through the executor into a recording sink, with the
// moves picked out of the sink's calls; optionally a planner attached for
// axis limits, referenced flags and notices.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "interp_fixture.h"
#include "planner/planner.h"

namespace bxtest {

class MotionTest : public InterpTest {
 protected:
  explicit MotionTest(BxInterpConfig config = BxInterpConfig()) : InterpTest(config) {}
  ~MotionTest() override {
    if (planner_) interp_.stop();
  }

  BxMaybeError run(const std::string& text) { return interp_.execute_block(parse(text)); }

  // Runs each line and fails the test at the first error.
  void run_ok(std::initializer_list<std::string> lines) {
    for (const std::string& line : lines) {
      const BxMaybeError err = run(line);
      ASSERT_FALSE(err) << line << ": " << err->message;
    }
  }

  // straight_move and arc_move calls, in order.
  std::vector<SinkCall> moves() const {
    std::vector<SinkCall> out;
    for (const SinkCall& c : sink_.calls()) {
      if (c.op == "straight_move" || c.op == "arc_move") out.push_back(c);
    }
    return out;
  }

  // Attaches a planner (axis limits, referenced flags, notices); the
  // interpreter keeps it after its worker is stopped again.
  BxTP& attach_planner(double max_velocity = 100.0, double max_accel = 1000.0) {
    BxTPConfig config;
    config.max_velocity = max_velocity;
    config.max_accel = max_accel;
    planner_ = std::make_unique<BxTP>(config);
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

inline double x_of(const SinkCall& c) { return c.numbers[0]; }
inline double y_of(const SinkCall& c) { return c.numbers[1]; }
inline double z_of(const SinkCall& c) { return c.numbers[2]; }
// straight_move: numbers 9 feed, 10 rapid; arc_move: 9..11 centre offset,
// 12 ccw, 13 plane, 14 feed.
inline bool is_rapid(const SinkCall& c) { return c.op == "straight_move" && c.numbers[10] == 1.0; }

}  // namespace bxtest
