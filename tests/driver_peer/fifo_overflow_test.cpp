// A card whose motion FIFO cannot take what the stream sends loses vectors,
// and what it runs next starts where they would have ended. The program must
// stop at the card's report, before the card reaches the gap, with the cause
// and the remedy named.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "sim_card.h"

namespace drivertest {
namespace {

using bx::simcard::CardCore;

class CardFifo : public OnSimCard {};

// At 100 Hz the stream keeps more than a second of motion on the card; the
// FIFO shrunk below that mid-move takes no more vectors for about a second,
// far longer than the report of its overflow needs to reach the driver.
TEST_F(CardFifo, AnOverflowStopsTheProgramBeforeTheCardRunsAcrossTheLostVectors) {
  bx::simcard::SimCardConfig config;
  config.servo_hz = 100;
  ASSERT_NO_FATAL_FAILURE(startOnCard(config, [](uint16_t port) {
    return profileText("\"devicePort\": " + std::to_string(port) +
                       ", \"servoRateHz\": 100, \"fifoPollMs\": 10, \"detectPeriodMs\": 300, "
                       "\"linkTimeoutMs\": 2000, " +
                       millAxes());
  }));
  ASSERT_TRUE(arm());
  submit("G1 X200 F1200");  // 10 s, 0.2 mm a vector
  ASSERT_TRUE(waitFor([&] { return motion().vectors_executed > 100; }, 30));
  card_->modify([](CardCore& c) { c.config().fifo_capacity = 10; });

  auto faulted = [&] { return machine_->diag(bxdiag::kSysFault) == 1; };
  ASSERT_TRUE(waitFor([&] { return faulted() || cardReaches(200000.0, 0.01); }, 60))
      << "neither a fault nor the end of the program";
  ASSERT_TRUE(faulted()) << "the program ran to its end over the lost vectors";
  EXPECT_EQ(machine_->diag(bxdiag::kSysFaultCode), 29007);
  const std::string cause = machine_->diagText(bxdiag::kSysFaultCause);
  EXPECT_NE(cause.find("motion FIFO overflow"), std::string::npos) << cause;
  EXPECT_NE(cause.find("lower tarvik.fifoTargetVectors"), std::string::npos) << cause;
  EXPECT_TRUE(waitFor([&] { return bxAPI_tp_is_done(machine_->tp()); })) << "the program stopped";
  const double sentAtFault = machine_->diag(bxdiag::kMotionVectorsSent);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(machine_->diag(bxdiag::kMotionVectorsSent), sentAtFault) << "no motion after the fault";

  const bx::simcard::MotionCounters m = motion();
  EXPECT_GT(m.vectors_overflowed, 0u);
  EXPECT_EQ(m.order_breaks, 0u) << "executed vector numbers that jumped";
  card_->inspect([&](const CardCore& c) {
    const bx::simcard::AxisRecord& axis = c.state().motors[0].axis;
    EXPECT_TRUE(axis.present && axis.velocity > 0) << "the card checks X's steps";
    const bx::simcard::Overspeed& worst = c.state().motion.worst_overspeed;
    EXPECT_EQ(m.overspeed_steps, 0u) << "vector " << worst.number << " moved motor " << worst.motor << " "
                                     << worst.step << " counts (" << worst.limit << " allowed)";
    EXPECT_LT(c.state().motors[0].commanded, 200000.0) << "the card ran the program out";
  });
}

}  // namespace
}  // namespace drivertest
