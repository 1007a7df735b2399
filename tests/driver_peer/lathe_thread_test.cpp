// A lathe program through the driver to the simulated card: turning, then a
// two-line G76 thread whose passes the card runs geared to the spindle. After
// each pass the planner takes the card's pose; the motion that follows starts
// there, so no vector the card runs moves a motor further than its axis goes
// in one servo period (a jump back to where the pass began would).

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "sim_card.h"
#include "support/temp_dir.h"

namespace drivertest {
namespace {

using bx::simcard::CardCore;

// The lathe of tests/fixtures/machines. Its link members must all be there
// to be pointed at the card: one left as it is would aim the driver at the
// lathe's own card on the network.
void readLathe(nlohmann::json& machine) {
  std::ifstream in(bxtest::fixture("machines/lathe.json"), std::ios::binary);
  ASSERT_TRUE(in) << "the lathe's machine file cannot be read";
  machine = nlohmann::json::parse(in, nullptr, false, true);  // it carries comments
  ASSERT_FALSE(machine.is_discarded()) << "the lathe's machine file is no JSON";
  ASSERT_TRUE(machine.contains("tarvik") && machine["tarvik"].is_object()) << "the lathe has no tarvik link";
  for (const char* member : {"deviceIp", "adapterIp", "devicePort", "discovery"})
    ASSERT_TRUE(machine["tarvik"].contains(member)) << "the lathe's machine file has no tarvik." << member;
}

class LatheOnCard : public OnSimCard {
 protected:
  void SetUp() override {
    nlohmann::json machine;
    ASSERT_NO_FATAL_FAILURE(readLathe(machine));
    bx::simcard::SimCardConfig card;
    card.board_id = 0x5C55;     // the R56 its I/O is wired to
    card.inputs[1] = 1u << 31;  // input 63 high: the E-Stop button is released
    ASSERT_NO_FATAL_FAILURE(startOnCard(card, [&](uint16_t port) {
      nlohmann::json& tarvik = machine["tarvik"];
      tarvik["deviceIp"] = "127.0.0.1";
      tarvik["adapterIp"] = "";
      tarvik["devicePort"] = port;
      tarvik["detectPeriodMs"] = 300;
      tarvik["discovery"] = false;
      return machine.dump(2) + "\n";
    }));
    ASSERT_TRUE(arm());
  }
};

TEST_F(LatheOnCard, NoVectorAfterAThreadPassJumps) {
  submit(bxtest::read_file(bxtest::fixture("machines/lathe_thread.ngc")));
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
