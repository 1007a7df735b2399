// The stream on a link with a long round trip (the same delay each way,
// nothing lost) against the simulated card: once the first round trip is
// over the card never runs dry while the host keeps up, and nothing on its
// way to the card is sent again.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "sim_card.h"

namespace drivertest {
namespace {

struct DelayedLink {
  int rate;
  int delayMs;  // each way
};

class LongLinkStream : public OnSimCard, public ::testing::WithParamInterface<DelayedLink> {};

TEST_P(LongLinkStream, KeepsTheCardFedAndSendsNothingTwice) {
  const DelayedLink c = GetParam();
  bx::simcard::SimCardConfig config;
  config.servo_hz = c.rate;
  ASSERT_NO_FATAL_FAILURE(startOnCard(config, [&](uint16_t port) {
    return profileText(
        "\"devicePort\": " + std::to_string(port) + ", \"servoRateHz\": " + std::to_string(c.rate) +
        ", \"fifoPollMs\": 10, \"detectPeriodMs\": 300, \"linkTimeoutMs\": 2000, " + millAxes());
  }));
  for (const auto direction : {bx::simcard::Direction::kToCard, bx::simcard::Direction::kFromCard}) {
    bx::simcard::LinkRule late;
    late.kind = bx::simcard::LinkRule::Kind::kDelay;
    late.direction = direction;
    late.delay_ms = c.delayMs;
    card_->add_link_rule(late);
  }
  ASSERT_TRUE(arm());  // its answer takes the round trip
  // The first round trips are over once the card has run a second of standing vectors.
  ASSERT_TRUE(waitFor([&] { return motion().vectors_executed > static_cast<uint64_t>(c.rate); }, 30));
  submit("G1 X60 F2400");  // 1.5 s
  ASSERT_TRUE(cardReaches(60000.0, 60)) << machine_->diagText(bxdiag::kSysFaultCause);
  const auto sent = static_cast<uint64_t>(machine_->diag(bxdiag::kMotionVectorsSent));
  ASSERT_TRUE(waitFor([&] { return motion().vectors_executed >= sent; }, 30));
  const bx::simcard::MotionCounters m = motion();
  // A period that came half a period late or more may leave the card dry by
  // the busy machine's doing.
  EXPECT_EQ(underrunsWhileTheHostKeptUp(streamPeriodNs() * 3 / 2), 0) << m.underruns << " underruns in all";
  EXPECT_EQ(machine_->diag(bxdiag::kMotionVectorsResent), 0) << "vectors sent again, none lost";
  EXPECT_EQ(m.duplicates, 0u) << "packets the card got twice";
  EXPECT_EQ(m.resend_requests, 0u);
  EXPECT_EQ(m.vectors_overflowed, 0u);
  EXPECT_EQ(m.order_breaks, 0u);
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0) << machine_->diagText(bxdiag::kSysFaultCause);
}

INSTANTIATE_TEST_SUITE_P(Delays, LongLinkStream,
                         ::testing::Values(DelayedLink{8000, 50}, DelayedLink{1000, 200}),
                         [](const ::testing::TestParamInfo<DelayedLink>& info) {
                           return std::to_string(info.param.rate) + "Hz_" +
                                  std::to_string(info.param.delayMs) + "msEachWay";
                         });

}  // namespace
}  // namespace drivertest
