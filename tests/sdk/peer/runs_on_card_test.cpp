// Runs through the SDK to the simulated card: the example part as a file run
// (line progress, one run end, the card's motors where the planner ended) and
// a program's lines as a file and as a stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "sdk/machine.h"
#include "sdk/peer/card_machine.h"

namespace sdktest {
namespace {

using RunsOnCard = CardMachineTest;

// The example machine: X on motor 0, Y on motors 1 and 2 (2 reversed), Z on
// motor 3.
struct MotorOfAxis {
  int motor, axis;
  double counts_per_unit;
};
constexpr MotorOfAxis kMotors[] = {{0, 0, 800}, {1, 1, 800}, {2, 1, -800}, {3, 2, 1600}};

double axis_of(const BxPose& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

int last_line_of(const std::string& path, const std::string& statement) {
  std::ifstream in(path);
  std::string line;
  int n = 0, found = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.rfind(statement, 0) == 0) found = n;
  }
  return found;
}

// A run ends once the driver's position has stopped within the settle
// tolerance of the planner's; the card may still run its last vectors then
// (on a busy machine it reports them late). So the card's end position is
// waited for, then held exactly against the planner's end.
void expect_card_at_planner_end(BxSdkMachine* m, const std::function<double(int)>& card_counts) {
  const BxPose end = bxAPI_tp_position(m->planner);
  const auto at_end = [&](const MotorOfAxis& k) {
    return std::fabs(card_counts(k.motor) - axis_of(end, k.axis) * k.counts_per_unit) <= 1.0;
  };
  wait_for([&] { return std::all_of(std::begin(kMotors), std::end(kMotors), at_end); });
  for (const MotorOfAxis& k : kMotors) {
    EXPECT_NEAR(card_counts(k.motor), axis_of(end, k.axis) * k.counts_per_unit, 1.0)
        << "motor " << k.motor << " against axis " << k.axis;
  }
}

TEST_F(RunsOnCard, TheExamplePartRunsToItsEnd) {
  // The card runs its servo clock four times as fast as the planner's period:
  // the same vectors, a quarter of the 73 s. A deeper FIFO target covers the
  // faster draining between two stream periods.
  start_card(example_card(4.0),
             [](nlohmann::json& machine) { machine["tarvik"]["fifoTargetVectors"] = 400; });
  open();
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }));
  enable_and_arm();

  const std::string part = std::string(BX_EXAMPLES_DIR) + "/part.ngc";
  int run = 0;
  ASSERT_EQ(bx_sdk_run_file(m_, part.c_str(), &run), 0) << machine_error(m_);
  ASSERT_EQ(events_.wait_run_done(run, std::chrono::seconds(240)), 0) << ::testing::PrintToString(messages());

  int previous = 0, reports = 0;
  for (const auto& [id, line] : events_.lines()) {
    if (id != run) continue;
    EXPECT_GT(line, previous) << "line progress went back";
    previous = line;
    ++reports;
  }
  EXPECT_GT(reports, 5);
  EXPECT_EQ(previous, last_line_of(part, "M30"));
  int done = 0;
  for (const auto& d : events_.runs_done()) done += d.run_id == run;
  EXPECT_EQ(done, 1);
  EXPECT_EQ(status().state, BX_SDK_STATE_IDLE);
  expect_card_at_planner_end(m_, [&](int motor) { return card_counts(motor); });
}

constexpr const char* kSquare =
    "G21 G90 G17\n"
    "G0 X20 Y20\n"
    "G1 X40 F3000\n"
    "G1 Y40\n"
    "G1 X20\n"
    "G1 Y20\n"
    "G0 X5 Y7\n";

TEST_F(RunsOnCard, TheSameLinesAsAFileAndAsAStream) {
  open();
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }));
  enable_and_arm();

  const std::string path = program("square.ngc", kSquare);
  int file_run = 0;
  ASSERT_EQ(bx_sdk_run_file(m_, path.c_str(), &file_run), 0) << machine_error(m_);
  ASSERT_EQ(events_.wait_run_done(file_run, std::chrono::seconds(60)), 0);
  EXPECT_EQ(status().current_line, 7);
  wait_for([&] { return card_counts(0) == 5 * 800.0 && card_counts(1) == 7 * 800.0; });
  EXPECT_EQ(card_counts(0), 5 * 800.0);
  EXPECT_EQ(card_counts(1), 7 * 800.0);

  ASSERT_EQ(bx_sdk_mdi(m_, "G0 X0 Y0"), 0) << machine_error(m_);
  ASSERT_TRUE(
      wait_status([&](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE && card_counts(0) == 0; }));

  int stream_run = 0;
  ASSERT_EQ(bx_sdk_stream_begin(m_, &stream_run), 0) << machine_error(m_);
  EXPECT_EQ(stream_run, file_run + 1);
  ASSERT_EQ(bx_sdk_send(m_, kSquare), 7) << machine_error(m_);
  ASSERT_EQ(bx_sdk_stream_end(m_), 0);
  ASSERT_EQ(events_.wait_run_done(stream_run, std::chrono::seconds(60)), 0)
      << ::testing::PrintToString(messages());
  BxSdkStatus s = status();
  EXPECT_EQ(s.run_result, 0);
  EXPECT_EQ(s.run_ended, 1);
  EXPECT_EQ(s.lines_sent, 7);
  EXPECT_EQ(s.current_line, s.lines_sent);
  EXPECT_NEAR(s.machine_pos[0], 5.0, 0.05);  // within the settle tolerance when the run ends
  EXPECT_NEAR(s.machine_pos[1], 7.0, 0.05);
  wait_status([&](const BxSdkStatus& now) {
    s = now;
    return std::fabs(now.machine_pos[0] - 5.0) <= 0.001 && std::fabs(now.machine_pos[1] - 7.0) <= 0.001;
  });
  EXPECT_NEAR(s.machine_pos[0], 5.0, 0.001);
  EXPECT_NEAR(s.machine_pos[1], 7.0, 0.001);
  expect_card_at_planner_end(m_, [&](int motor) { return card_counts(motor); });
}

}  // namespace
}  // namespace sdktest
