// The card's own cycles and the gantry through the SDK, as an integrator
// commissioning the example machine with a spindle encoder would try them:
// nothing may move faster than its axis allows or where it should not. The
// simulated card counts every vector that steps a motor further than its
// velocity allows in one period.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "card_core.h"
#include "sdk/peer/card_machine.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace sdktest {
namespace {

constexpr uint16_t kThreadJob = 0xC1AB;
constexpr uint16_t kRigidTapStart = 0xC2DC;
constexpr uint16_t kProbeArm = 0xC2B4;
constexpr uint16_t kMotionPacket = 0xB0E3;
constexpr int kProbeInput = 7;  // DI.07, the example's "Probe"

// Spindle 0 with an encoder, so the card runs threads and rigid taps itself.
void encoder_spindle(nlohmann::json& machine) {
  nlohmann::json& spindle = machine["tarvik"]["spindles"][0];
  spindle["outputType"] = "+-10V";
  spindle["minRpm"] = 0;
  spindle["feedback"] = {{"source", "encoder"}, {"countsPerRev", 4096}};
  machine["spindle"]["min_rpm"] = 0;
}

class CardCyclesOnCard : public CardMachineTest {
 protected:
  void open_with(const std::function<void(nlohmann::json&)>& edit) {
    start_card(example_card(), edit);
    open();
    ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }));
    enable_and_arm();
    // The driver's own arm, which homing asks for, may come a little later.
    ASSERT_TRUE(events_.wait_message("machine armed"));
  }
  // Runs a program to its end; its result.
  int run(const std::string& name, const std::string& text) {
    int id = 0;
    const std::string path = program(name, text);
    EXPECT_EQ(bx_sdk_run_file(m_, path.c_str(), &id), 0) << machine_error(m_);
    return events_.wait_run_done(id, std::chrono::seconds(60));
  }
  int mdi(const std::string& line) {
    events_.clear();
    const int rc = bx_sdk_mdi(m_, line.c_str());
    EXPECT_EQ(rc, 0) << line << ": " << machine_error(m_);
    EXPECT_TRUE(events_.wait_state(BX_SDK_STATE_IDLE, std::chrono::seconds(60))) << line;
    return rc;
  }
  bool message_with(const std::string& piece) const {
    for (const auto& [level, text] : events_.messages())
      if (text.find(piece) != std::string::npos) return true;
    return false;
  }
  uint64_t received(uint16_t id) const {
    uint64_t n = 0;
    card_->inspect([&](const bx::simcard::CardCore& c) { n = c.received_of(id); });
    return n;
  }
  // Vectors that stepped a motor beyond its velocity, and the worst of them.
  uint64_t overspeed(std::string* worst = nullptr) const {
    uint64_t n = 0;
    card_->inspect([&](const bx::simcard::CardCore& c) {
      n = c.state().motion.counters.overspeed_steps;
      const bx::simcard::Overspeed& w = c.state().motion.worst_overspeed;
      if (worst != nullptr && w.motor >= 0)
        *worst = "motor " + std::to_string(w.motor) + " stepped " + std::to_string(w.step) +
                 " counts in vector " + std::to_string(w.number) + " (its velocity allows " +
                 std::to_string(w.limit) + ")";
    });
    return n;
  }
  std::vector<double> card_positions() const {
    std::vector<double> p;
    card_->inspect([&](const bx::simcard::CardCore& c) {
      for (int m = 0; m < 6; ++m) p.push_back(c.state().motors[static_cast<size_t>(m)].commanded);
    });
    return p;
  }
  double card_spindle_command() const {
    double rpm = 0;
    card_->inspect([&](const bx::simcard::CardCore& c) { rpm = c.state().motion.spindle_command[0]; });
    return rpm;
  }
};

// Lead (or pitch) times rpm beyond Z's 100 mm/s: refused with its line before
// the card hears of it and before the cycle's first move, the spindle then
// stopped, and the card never steps Z beyond its speed.
TEST_F(CardCyclesOnCard, AThreadOrTapFasterThanItsAxisIsRefusedWithItsLineAndNothingSent) {
  ASSERT_NO_FATAL_FAILURE(open_with(encoder_spindle));
  struct Case {
    const char* name;
    const char* program;
    uint16_t cycle;
    double last_z;
    const char* refusal;
  };
  const Case cases[] = {
      {"thread", "G21 G90\nG0 X10 Y10 Z-10\nM3 S3000\nG4 P1\nG33 Z-140 K10\nG0 Z-10\nM5\n", kThreadJob, -10,
       "Thread refused - too fast for the Z axis: lead 10 mm x S3000 moves Z at 500 mm/s, 1000 mm/s at the "
       "200% spindle override the machine allows, and Z moves at most 100 mm/s. Lower S to 300 or less. "
       "Nothing was sent. (line 5)"},
      {"tap", "G21 G90 G94\nG0 X10 Y10 Z-10\nM3 S3000\nG4 P1\nM29 G84 Z-140 R-12 F9000\nG80\nM5\n",
       kRigidTapStart, -10,
       "Rigid tap refused - too fast for the Z axis: pitch 3 mm x S3000 moves Z at 150 mm/s, 300 mm/s at "
       "the 200% spindle override the machine allows, and Z moves at most 100 mm/s. Lower S to 1000 or "
       "less. Nothing was sent. (line 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    const double z_before = card_counts(3);
    EXPECT_EQ(run(std::string(c.name) + ".ngc", c.program), BX_SDK_E_GCODE);
    EXPECT_TRUE(message_with(c.refusal)) << ::testing::PrintToString(events_.messages());
    EXPECT_EQ(received(c.cycle), 0u) << "the card was asked to run it";
    // Z stayed where the program's own move left it: the tap's rapid to
    // its R plane (-12) is part of the refused cycle.
    EXPECT_EQ(card_counts(3), c.last_z * 1600.0) << "before " << z_before;
    ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }));
    EXPECT_TRUE(wait_status([](const BxSdkStatus& s) { return s.spindle_rpm_cmd == 0.0; }))
        << "the spindle is still commanded at " << status().spindle_rpm_cmd << " rpm";
    EXPECT_TRUE(bxtest::eventually([&] { return card_spindle_command() == 0.0; }))
        << "the card is told to turn the spindle at " << card_spindle_command();
  }
  std::string worst;
  EXPECT_EQ(overspeed(&worst), 0u) << worst;
}

// Y on motors 1 and 2, motor 2 mirrored: after a homing with a home offset,
// after a cancelled homing and after a re-arm, the slave stands where the
// next vector commands it, on its own side of zero.
TEST_F(CardCyclesOnCard, AMirroredGantrySlaveNeverStepsBeyondItsSpeed) {
  ASSERT_NO_FATAL_FAILURE(
      open_with([](nlohmann::json& machine) { machine["axes"][1]["homing"]["offset"] = 5; }));
  auto slave_mirrors_master = [&] {
    const std::vector<double> p = card_positions();
    EXPECT_NEAR(p[2], -p[1], 1.0) << "master " << p[1] << ", slave " << p[2];
  };
  std::string worst;

  // Homing with the offset: the slave followed its master to +5 mm.
  events_.clear();
  ASSERT_EQ(bx_sdk_home(m_, 1), 0) << machine_error(m_);
  ASSERT_TRUE(events_.wait_state(BX_SDK_STATE_HOMING));
  ASSERT_TRUE(events_.wait_state(BX_SDK_STATE_IDLE, std::chrono::seconds(60)));
  ASSERT_EQ(status().referenced_mask & 0x2, 0x2) << ::testing::PrintToString(events_.messages());
  mdi("G0 Y20");
  EXPECT_EQ(overspeed(&worst), 0u) << "after homing: " << worst;
  slave_mirrors_master();

  // A homing cut short while the master seeks a switch it never finds.
  card_->set_home_switch(1, -1e9);
  events_.clear();
  const double master_from = card_positions()[1];
  ASSERT_EQ(bx_sdk_home(m_, 1), 0) << machine_error(m_);
  ASSERT_TRUE(card_->wait_until(
      [&](const bx::simcard::CardCore& c) { return c.state().motors[1].commanded < master_from - 8000; },
      30000));
  ASSERT_EQ(bx_sdk_stop(m_), 0);
  ASSERT_TRUE(
      wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE && s.is_homing == 0; },
                  std::chrono::seconds(60)));
  mdi("G0 Y10");
  EXPECT_EQ(overspeed(&worst), 0u) << "after the cancelled homing: " << worst;
  slave_mirrors_master();

  // Disable and enable: the arming sets the slave from its master.
  int rc = 0;
  ASSERT_TRUE(wait_for([&] { return (rc = bx_sdk_enable(m_, 0)) != BX_SDK_E_BUSY; }));
  ASSERT_EQ(rc, 0) << machine_error(m_);
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.is_armed == 0; }));
  enable_and_arm();
  mdi("G0 Y30");
  EXPECT_EQ(overspeed(&worst), 0u) << "after the re-arm: " << worst;
  slave_mirrors_master();
  EXPECT_NEAR(card_positions()[1], 30 * 800.0, 1.0);
}

// G38.2 with the probe touching, G38.4 with the contact already broken: the
// block fails with the interpreter's text and nothing moves.
TEST_F(CardCyclesOnCard, AProbeAlreadyInTheStateItSeeksDoesNotMove) {
  ASSERT_NO_FATAL_FAILURE(open_with({}));
  mdi("G21 G90 G0 X10 Y10");
  struct Case {
    const char* name;
    bool input_on;
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"g38_2", true, "G21 G90\nG38.2 Z-20 F100\n",
       "Probe already made: the Probe input was on before the probe move started"},
      {"g38_4", false, "G21 G90\nG38.4 Z-20 F100\n",
       "Probe contact already broken: the Probe input was off before the probe-away move started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mdi("G0 Z-5");
    card_->set_input(kProbeInput, c.input_on);
    events_.clear();
    const std::vector<double> before = card_positions();
    const uint64_t arms = received(kProbeArm);
    EXPECT_EQ(run(std::string(c.name) + ".ngc", c.program), BX_SDK_E_GCODE);
    EXPECT_TRUE(message_with(c.message)) << ::testing::PrintToString(events_.messages());
    EXPECT_GT(received(kProbeArm), arms) << "the latch was never asked for";
    EXPECT_EQ(card_positions(), before);
  }
  card_->set_input(kProbeInput, false);
  std::string worst;
  EXPECT_EQ(overspeed(&worst), 0u) << worst;
}

// A stop in the middle of a rigid tap: the spindle stays stopped (with the
// tap in the hole it must not turn again on its own), and a message says so.
TEST_F(CardCyclesOnCard, AStopThatCutsARigidTapShortLeavesTheSpindleStopped) {
  ASSERT_NO_FATAL_FAILURE(open_with(encoder_spindle));
  const std::string path =
      program("tap.ngc", "G21 G90 G94\nG0 X10 Y10 Z0\nM3 S300\nG4 P1\nM29 G84 Z-20 R-2 F300\nG80\nM5\n");
  int id = 0;
  ASSERT_EQ(bx_sdk_run_file(m_, path.c_str(), &id), 0) << machine_error(m_);
  ASSERT_TRUE(card_->wait_until(
      [](const bx::simcard::CardCore& c) {
        return c.state().cycles.tap.phase == bx::simcard::TapState::Phase::kDown &&
               c.state().motors[3].commanded < -3 * 1600.0;
      },
      60000))
      << ::testing::PrintToString(events_.messages());
  ASSERT_EQ(bx_sdk_stop(m_), 0);
  EXPECT_EQ(events_.wait_run_done(id, std::chrono::seconds(60)), BX_SDK_E_STOPPED);
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; },
                          std::chrono::seconds(60)));
  EXPECT_TRUE(events_.wait_message("The stop ended a rigid tap part-way: the spindle is stopped"))
      << ::testing::PrintToString(events_.messages());
  // The planner goes idle and applies its spindle state in the driver's
  // periods after the stop: as many of them as half a second holds, each
  // sending the card its spindle command, and the spindle stays off.
  const uint64_t packets = received(kMotionPacket);
  ASSERT_TRUE(bxtest::eventually([&] { return received(kMotionPacket) >= packets + 50; }));
  EXPECT_EQ(status().spindle_rpm_cmd, 0.0);
  EXPECT_TRUE(bxtest::eventually([&] { return card_spindle_command() == 0.0; }))
      << "the card is told to turn the spindle at " << card_spindle_command();
  EXPECT_TRUE(card_->wait_until(
      [](const bx::simcard::CardCore& c) { return c.state().motion.spindle[0].rpm == 0.0; }, 30000));
}

// A hand-edited copy of the example whose X motor moves 100 mm/s under its
// axis's 250 and whose Z motor 30 under 100: rapids, a fast feed, a move of
// both and jogs at full speed step no motor beyond its own speed, and the axes
// read the motors' speeds as their limits.
TEST_F(CardCyclesOnCard, AMotorSlowerThanItsAxisIsNeverSteppedBeyondItsSpeed) {
  ASSERT_NO_FATAL_FAILURE(open_with([](nlohmann::json& machine) {
    machine["motors"][0]["velocity"] = 100;
    machine["motors"][3]["velocity"] = 30;
  }));
  BxSdkAxisInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(bx_sdk_get_axis_info(m_, 2, &info), 0);
  EXPECT_DOUBLE_EQ(info.max_velocity, 30 * 60.0);
  ASSERT_EQ(bx_sdk_get_axis_info(m_, 0, &info), 0);
  EXPECT_DOUBLE_EQ(info.max_velocity, 100 * 60.0);

  struct Case {
    const char* name;
    std::function<void()> move;
    double x, z;  // where X and Z end, mm
  };
  // A jog at full speed until the card has run its motor past counts: by the
  // card's progress, which a busy computer slows down, not by the clock.
  const auto jog = [&](int axis, int dir, int motor, double counts) {
    ASSERT_EQ(bx_sdk_jog_start(m_, axis, dir, 100.0), 0) << machine_error(m_);
    const bool past = bxtest::eventually([&] { return dir * (card_counts(motor) - counts) > 0; });
    ASSERT_EQ(bx_sdk_jog_stop(m_), 0);
    ASSERT_TRUE(past) << "the jog did not take motor " << motor << " past " << counts << " counts";
    ASSERT_TRUE(events_.wait_state(BX_SDK_STATE_IDLE, std::chrono::seconds(30)));
  };
  const Case cases[] = {
      {"G0 Z-100", [&] { mdi("G21 G90 G0 Z-100"); }, 0, -100},
      {"G1 X400 F15000", [&] { mdi("G1 X400 F15000"); }, 400, -100},
      {"G0 X0 Z0", [&] { mdi("G0 X0 Z0"); }, 0, 0},
      {"a Z jog", [&] { jog(2, -1, 3, -30 * 1600.0); }, 0, NAN},
      {"an X step",
       [&] {
         ASSERT_EQ(bx_sdk_jog_step(m_, 0, 120.0, 100.0), 0) << machine_error(m_);
         ASSERT_TRUE(events_.wait_state(BX_SDK_STATE_IDLE, std::chrono::seconds(30)));
       },
       120, NAN},
  };
  // The card runs behind the planner by what its FIFO holds: it has run the
  // move once its positions stay put.
  const auto card_still = [&] {
    std::vector<double> last = card_positions();
    int same = 0;
    for (int i = 0; i < 300 && same < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::vector<double> now = card_positions();
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return same >= 5;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    c.move();
    ASSERT_TRUE(card_still());
    EXPECT_NEAR(card_counts(0), c.x * 800.0, 1.0);
    if (!std::isnan(c.z)) {
      EXPECT_NEAR(card_counts(3), c.z * 1600.0, 1.0);
    }
    std::string worst;
    EXPECT_EQ(overspeed(&worst), 0u) << worst;
  }
  EXPECT_LT(card_counts(3), -10 * 1600.0) << "the Z jog hardly moved";
}

// The lathe (X in diameters) with X held to 10.52 mm/s: a tapered G76 (I-3,
// a radius) whose flank infeed (A120) shortens each pass until the eighth
// would need X at 10.56 mm/s at the highest spindle override. The whole
// cycle is refused before its first move: no pass is cut, no axis moves, and
// the spindle stops.
TEST_F(CardCyclesOnCard, AThreadCycleWithAPassTooFastMovesNothingAndStopsTheSpindle) {
  ASSERT_NO_FATAL_FAILURE(open_with([](nlohmann::json& machine) {
    std::ifstream in(bxtest::fixture("machines/lathe.json"), std::ios::binary);
    nlohmann::json lathe = nlohmann::json::parse(in, nullptr, false, true);
    ASSERT_FALSE(lathe.is_discarded()) << "the lathe's machine file is no JSON";
    for (const char* member : {"deviceIp", "adapterIp", "devicePort", "discovery"})
      lathe["tarvik"][member] = machine["tarvik"][member];
    lathe["driver"] = machine["driver"];
    lathe["axes"][0]["max_velocity"] = 10.52;
    machine = lathe;
  }));
  ASSERT_EQ(run("turn.ngc", "G21 G18 G90 G40 G97\nG0 X20 Z2\nM3 S600\nG4 P1\n"), 0);
  const std::vector<double> before = card_positions();
  events_.clear();
  EXPECT_EQ(run("thread.ngc", "G21 G18 G90\nM3 S600\nG76 X16 Z-7.5 K1 D0.2 I-3 A120 F1.5\nG0 X40 Z10\nM5\n"),
            BX_SDK_E_GCODE);
  EXPECT_TRUE(message_with("Thread refused - too fast for the X axis"))
      << ::testing::PrintToString(events_.messages());
  EXPECT_EQ(received(kThreadJob), 0u) << "passes were cut";
  EXPECT_EQ(card_positions(), before);
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }));
  EXPECT_TRUE(wait_status([](const BxSdkStatus& s) { return s.spindle_rpm_cmd == 0.0; }))
      << "the spindle is still commanded at " << status().spindle_rpm_cmd << " rpm";
  EXPECT_TRUE(bxtest::eventually([&] { return card_spindle_command() == 0.0; }))
      << "the card is told to turn the spindle at " << card_spindle_command();
}

// Y on motors 1 and 2, motor 2 mirrored, homed by the card with a 10 mm
// search: the slave follows its master in its own direction throughout, so
// the two sides never part.
TEST_F(CardCyclesOnCard, TheCardsHomingOfAMirroredGantryKeepsItsSidesTogether) {
  ASSERT_NO_FATAL_FAILURE(open_with({}));
  mdi("G21 G90 G0 Y20");
  const double master_from = card_positions()[1];
  ASSERT_NEAR(card_positions()[2], -master_from, 1.0);
  card_->set_home_switch(1, master_from - 10 * 800.0);
  // While the card moves the master (its search and back-off; the home
  // offset it gives afterwards renames the counts and moves nothing).
  double worst = 0, master_low = master_from;
  auto watch = [&](const bx::simcard::CardCore& c) {
    using Phase = bx::simcard::HomingRun::Phase;
    const Phase phase = c.state().cycles.homing[1].phase;
    if (phase != Phase::kSeek && phase != Phase::kBackOff) return false;
    const double master = c.state().motors[1].commanded, slave = c.state().motors[2].commanded;
    worst = std::max(worst, std::fabs(master + slave));
    master_low = std::min(master_low, master);
    return false;
  };
  events_.clear();
  ASSERT_EQ(bx_sdk_home(m_, 1), 0) << machine_error(m_);
  ASSERT_TRUE(events_.wait_state(BX_SDK_STATE_HOMING));
  while (state() == BX_SDK_STATE_HOMING) card_->wait_until(watch, 50);
  EXPECT_LT(master_low, master_from - 9 * 800.0) << "the master never searched";
  EXPECT_LE(worst, 1.0) << "the sides parted by " << worst / 800.0 << " mm while the card homed Y";
  ASSERT_EQ(status().referenced_mask & 0x2, 0x2) << ::testing::PrintToString(events_.messages());
  mdi("G0 Y10");
  std::string why;
  EXPECT_EQ(overspeed(&why), 0u) << why;
  EXPECT_NEAR(card_positions()[2], -card_positions()[1], 1.0);
}

// Before the card answers, once it has, and after Y alone is homed: only X, Y
// and Z (the axes the file configures) may read as referenced, and only once
// homed.
TEST_F(CardCyclesOnCard, OnlyConfiguredAxesThatAreHomedReadAsReferenced) {
  start_card(example_card());
  card_->set_muted(true);
  open();
  auto referenced = [&] {
    std::string flags;
    for (int axis = 0; axis < 6; ++axis) {
      BxSdkAxisInfo info{};
      info.size = sizeof info;
      EXPECT_EQ(bx_sdk_get_axis_info(m_, axis, &info), 0);
      flags += info.referenced != 0 ? "XYZABC"[axis] : '-';
    }
    return flags;
  };
  BxSdkStatus s = status();
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(s.referenced_mask, 0) << "before the card answers";
  EXPECT_EQ(referenced(), "------") << "before the card answers";

  card_->set_muted(false);
  ASSERT_TRUE(wait_status([](const BxSdkStatus& st) { return st.state == BX_SDK_STATE_IDLE; },
                          std::chrono::seconds(30)));
  EXPECT_EQ(status().referenced_mask, 0) << "once the card answers";
  EXPECT_EQ(referenced(), "------") << "once the card answers";

  enable_and_arm();
  ASSERT_TRUE(events_.wait_message("machine armed"));
  events_.clear();
  ASSERT_EQ(bx_sdk_home(m_, 1), 0) << machine_error(m_);
  ASSERT_TRUE(events_.wait_state(BX_SDK_STATE_HOMING));
  ASSERT_TRUE(events_.wait_state(BX_SDK_STATE_IDLE, std::chrono::seconds(60)));
  EXPECT_EQ(status().referenced_mask, 0x2) << "Y homed";
  EXPECT_EQ(referenced(), "-Y----") << "Y homed";
}

}  // namespace
}  // namespace sdktest
