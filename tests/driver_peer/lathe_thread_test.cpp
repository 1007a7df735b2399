// A lathe program through the driver to the simulated card: turning, then a
// two-line G76 thread whose passes the card runs geared to the spindle. After
// each pass the planner takes the card's pose; the motion that follows starts
// there, so no vector the card runs moves a motor further than its axis goes
// in one servo period (a jump back to where the pass began would).

#include <gtest/gtest.h>

#include <string>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "sim_card.h"
#include "support/temp_dir.h"

namespace drivertest {
namespace {

using bx::simcard::CardCore;

// The lathe of tests/fixtures/machines, its link pointed at the card.
std::string latheProfile(uint16_t port) {
  std::string text = bxtest::read_file(bxtest::fixture("machines/lathe.json"));
  const auto set = [&](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the lathe's machine file has no " << from;
      return;
    }
    text.replace(at, from.size(), to);
  };
  set("\"deviceIp\": \"10.0.0.20\"", "\"deviceIp\": \"127.0.0.1\"");
  set("\"adapterIp\": \"10.0.0.1\"", "\"adapterIp\": \"\"");
  set("\"devicePort\": 62095", "\"devicePort\": " + std::to_string(port) + ", \"detectPeriodMs\": 300");
  set("\"discovery\": true", "\"discovery\": false");
  return text;
}

class LatheOnCard : public OnSimCard {
 protected:
  void SetUp() override {
    bx::simcard::SimCardConfig card;
    card.board_id = 0x5C55;     // the R56 its I/O is wired to
    card.inputs[1] = 1u << 31;  // input 63 high: the E-Stop button is released
    ASSERT_NO_FATAL_FAILURE(startOnCard(card, latheProfile));
    ASSERT_TRUE(arm());
  }
};

TEST_F(LatheOnCard, NoVectorAfterAThreadPassJumps) {
  submit(
      "G21 G18 G90 G40 G97\n"
      "M3 S1200\n"
      "G0 X30 Z2\n"
      "G1 Z-12 F300\n"
      "G0 X32\n"
      "G0 Z2\n"
      "M3 S600\n"
      "G76 P010060 Q50 R0.02\n"
      "G76 X28.16 Z-10 P920 Q460 F1.5\n"
      "G0 X40 Z10\n"
      "M5");
  // The pass depths 0.46, 0.65, 0.80, 0.90 and the finish pass at 0.92.
  auto passesDone = [&] {
    uint64_t done = 0;
    card_->inspect([&](const CardCore& c) { done = c.state().cycles.thread.done; });
    return done;
  };
  ASSERT_TRUE(waitFor([&] { return passesDone() == 5 && cardReaches(20000.0); }, 120))
      << passesDone() << " passes; " << machine_->diagText(bxdiag::kSysFaultCause);
  EXPECT_FALSE(bxAPI_interp_has_error(machine_->interp()))
      << bxAPI_interp_last_error(machine_->interp()).message;
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0) << machine_->diagText(bxdiag::kSysFaultCause);
  const bx::simcard::MotionCounters m = motion();
  EXPECT_EQ(m.order_breaks, 0u);
  EXPECT_GT(m.cycle_ticks, 0u) << "the passes ran on the card";
  // The card checks each vector's step from where the motor stood before it
  // (after a pass: where the pass left it) against the motor's velocity:
  // X (a radius) 100 mm/s, Z 150, 1000 counts a millimetre.
  card_->inspect([&](const CardCore& c) {
    for (int motor : {0, 1}) {
      const bx::simcard::AxisRecord& axis = c.state().motors[static_cast<size_t>(motor)].axis;
      EXPECT_TRUE(axis.present && axis.velocity > 0 && axis.scale > 0) << "motor " << motor;
    }
    const bx::simcard::Overspeed& worst = c.state().motion.worst_overspeed;
    EXPECT_EQ(m.overspeed_steps, 0u) << "vector " << worst.number << " moved motor " << worst.motor << " "
                                     << worst.step << " counts (" << worst.limit << " allowed)";
  });
}

}  // namespace
}  // namespace drivertest
