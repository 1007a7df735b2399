// The stream where packets are lost on the way and where a status overtakes
// the first packets of an arm: the card's FIFO never overflows, every vector
// it runs follows the one before, and a run either reaches its end or stops
// with a fault that names why.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "link/card_protocol.h"
#include "sim_card.h"
#include "stream/fifo_pacing.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bx::simcard::CardCore;

std::string rateProfile(uint16_t port, int rate, const char* pollMs, const std::string& tarvikExtra = "") {
  return profileText("\"devicePort\": " + std::to_string(port) +
                     ", \"servoRateHz\": " + std::to_string(rate) + ", \"fifoPollMs\": " + pollMs +
                     ", \"detectPeriodMs\": 300, \"linkTimeoutMs\": 2000" + tarvikExtra + ", " + millAxes());
}

class StreamLoss : public OnSimCard {
 protected:
  void startAt(int rate, const char* pollMs) {
    bx::simcard::SimCardConfig config;
    config.servo_hz = rate;
    startOnCard(config, [&](uint16_t port) { return rateProfile(port, rate, pollMs); });
  }
  // The card's executed vectors, as far as it keeps them, each the one after
  // the one before.
  void expectRunInOrder() {
    const bx::simcard::MotionCounters m = motion();
    EXPECT_EQ(m.vectors_overflowed, 0u) << "vectors the card's FIFO could not take";
    EXPECT_EQ(m.order_breaks, 0u) << "executed vector numbers that jumped";
    card_->inspect([&](const CardCore& c) {
      const auto& executed = c.state().motion.executed;
      for (size_t i = 1; i < executed.size(); ++i)
        if (executed[i].number != executed[i - 1].number + 1) {
          ADD_FAILURE() << "vector " << executed[i].number << " ran after " << executed[i - 1].number;
          break;
        }
    });
  }
};

struct LossCase {
  int rate;
  const char* pollMs;
  int lost;  // motion packets lost in a row
};

class LostPackets : public StreamLoss, public ::testing::WithParamInterface<LossCase> {};

// A run of motion packets lost mid-move: the stream never sends more than the
// card's FIFO holds beside what it has not run, so what comes again fits; the
// card pauses, never jumps. The card reports the vector it ran last, so the
// stream sees what never arrived and sends it again: the run reaches its end
// with every vector run in order and no fault.
TEST_P(LostPackets, CostAPauseNeverAJump) {
  const LossCase c = GetParam();
#if defined(__SANITIZE_THREAD__)
  if (c.rate > 10000)
    GTEST_SKIP() << "the simulated card and the stream do not keep 20 kHz under ThreadSanitizer";
#endif
  ASSERT_NO_FATAL_FAILURE(startAt(c.rate, c.pollMs));
  ASSERT_TRUE(arm());
  submit("G1 X60 F2400");  // 1.5 s
  ASSERT_TRUE(
      waitFor([&] { return motion().vectors_executed > static_cast<uint64_t>(c.rate) * 3 / 10; }, 30));
  bx::simcard::LinkRule lose;
  lose.kind = bx::simcard::LinkRule::Kind::kLoss;
  lose.id = static_cast<int>(msg::MOTION_PACKET & 0xFFFF);
  lose.remaining = c.lost;
  card_->add_link_rule(lose);
  auto faulted = [&] { return machine_->diag(bxdiag::kSysFault) == 1; };
  ASSERT_TRUE(waitFor([&] { return faulted() || cardReaches(60000.0, 0.01); }, 60))
      << machine_->diagText(bxdiag::kSysFaultCause);
  EXPECT_EQ(card_->link_counters().dropped[0], static_cast<uint64_t>(c.lost));
  ASSERT_FALSE(faulted()) << machine_->diagText(bxdiag::kSysFaultCause);
  const auto sent = static_cast<uint64_t>(machine_->diag(bxdiag::kMotionVectorsSent));
  EXPECT_TRUE(waitFor([&] { return motion().vectors_executed >= sent; }, 30)) << "every vector sent ran";
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0) << machine_->diagText(bxdiag::kSysFaultCause);
  expectRunInOrder();
}

INSTANTIATE_TEST_SUITE_P(Drop, LostPackets,
                         ::testing::Values(LossCase{1000, "10", 60}, LossCase{1000, "10", 70},
                                           LossCase{20000, "14.3", 3}, LossCase{20000, "14.3", 10},
                                           LossCase{20000, "4", 3}, LossCase{20000, "4", 10}),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                           std::string poll = info.param.pollMs;
                           std::replace(poll.begin(), poll.end(), '.', '_');
                           return std::to_string(info.param.rate) + "Hz_" + poll + "ms_" +
                                  std::to_string(info.param.lost) + "lost";
                         });

struct ArmCase {
  int rate;
  const char* pollMs;
};

class ArmFill : public StreamLoss, public ::testing::WithParamInterface<ArmCase> {};

// Right after an arm a status the card sent before the first packets reached
// it reports an empty FIFO: the stream counts what it sent as still on its
// way, so the card never holds more than the stream keeps queued.
TEST_P(ArmFill, AStatusThatOvertookTheFirstPacketsDoesNotDoubleTheFill) {
  const ArmCase c = GetParam();
#if defined(__SANITIZE_THREAD__)
  if (c.rate > 10000)
    GTEST_SKIP() << "the simulated card and the stream do not keep 20 kHz under ThreadSanitizer";
#endif
  ASSERT_NO_FATAL_FAILURE(startAt(c.rate, c.pollMs));
  const double pollMs = std::stod(c.pollMs);
  const double most = bxtarvik::mostQueued(1.0 / c.rate, pollMs, 100);
  for (int arm_ = 0; arm_ < 3; ++arm_) {
    SCOPED_TRACE("arm " + std::to_string(arm_ + 1));
    card_->modify([](CardCore& card) { card.state().motion.fifo_levels.clear(); });
    ASSERT_TRUE(arm());
    int64_t armTick = 0;
    card_->inspect([&](const CardCore& card) { armTick = card.tick(); });
    const uint64_t queuedBefore = motion().vectors_queued;
    ASSERT_TRUE(waitFor([&] { return motion().vectors_queued > queuedBefore; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The stream counts the card's run by the time that passed: where the
    // card's worker fell behind, it holds what it has not run yet besides.
    int64_t behindNs = 0;
    for (const bx::simcard::LateTicks& run : card_->late_ticks())
      if (run.last_tick >= armTick) behindNs = std::max(behindNs, run.max_late_ns);
    const int behind = static_cast<int>(static_cast<double>(behindNs) * c.rate / 1e9);
    int highest = 0;
    std::string levels;
    card_->inspect([&](const CardCore& card) {
      for (int32_t level : card.state().motion.fifo_levels) {
        highest = std::max(highest, level);
        if (levels.size() < 200) levels += std::to_string(level) + " ";
      }
    });
    // A status that comes late on a loaded machine lets the stream count a
    // few periods' run that the card has not made yet, so the card may hold a
    // little more than the stream means to keep queued; the fault was the
    // whole fill sent twice (255 where 151 are kept at 100 Hz).
    EXPECT_LE(highest, static_cast<int>(most * 1.25) + behind)
        << "the card's FIFO held far more than the stream keeps queued (" << most << ", the card's worker "
        << behind << " ticks behind at most): " << levels;
    EXPECT_EQ(motion().vectors_overflowed, 0u);
    signal(BX_DRIVER_SIGNAL_ENABLE, 0);
    ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysArmed) == 0; }));
  }
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0) << machine_->diagText(bxdiag::kSysFaultCause);
}

INSTANTIATE_TEST_SUITE_P(Rates, ArmFill,
                         ::testing::Values(ArmCase{16000, "14.3"}, ArmCase{20000, "14.3"},
                                           ArmCase{100, "10"}),
                         [](const ::testing::TestParamInfo<ArmCase>& info) {
                           std::string poll = info.param.pollMs;
                           std::replace(poll.begin(), poll.end(), '.', '_');
                           return std::to_string(info.param.rate) + "Hz_" + poll + "ms";
                         });

// The card asks again for a packet the ring no longer holds. Where its
// status carries the number of the vector it ran last, the ring pushed out
// only packets the card ran: the request is an old one, and the run goes on.
// Where it carries none, the motion of that packet may never have arrived:
// the stream stops taking motion and the program stops with the cause named.
TEST_F(StreamLoss, AResendOfAPacketNoLongerHeldStopsTheProgramOnlyWhereMotionIsLost) {
  for (const bool numbered : {true, false}) {
    SCOPED_TRACE(numbered ? "numbered statuses" : "statuses without the vector number");
    ASSERT_NO_FATAL_FAILURE(startAt(1000, "10"));
    if (!numbered) card_->set_reported_status_bytes(200);
    ASSERT_TRUE(arm());
    submit("G1 X60 F600");  // 6 s: well past the ring's 256 packets
    ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kTxGcodePackets) > 300; }, 30));
    card_->modify([](CardCore& card) {
      uint8_t m[12];
      putU32(m, FRAME_MAGIC);
      putU32(m + 4, msg::MOTION_PACKET | REPLY_BIT | ERROR_BIT);  // a refusal
      putU32(m + 8, 0x50000000u | 3u);                            // resend from sequence 3
      card.send_to_host(m, sizeof m);
    });
    const double sentBefore = machine_->diag(bxdiag::kMotionVectorsSent);
    if (numbered) {
      ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kConnResends) >= 1; }));
      const double sentAtRequest = machine_->diag(bxdiag::kMotionVectorsSent);
      EXPECT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kMotionVectorsSent) > sentAtRequest; }))
          << "the stream went on";
      EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0) << machine_->diagText(bxdiag::kSysFaultCause);
      bxAPI_tp_abort(machine_->tp());
    } else {
      ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysFault) == 1; }));
      EXPECT_EQ(machine_->diag(bxdiag::kSysFaultCode), 27012);
      EXPECT_EQ(machine_->diagText(bxdiag::kSysFaultCause),
                "the controller asked again for motion packet 3, which is no longer held: the motion it "
                "carried can never reach the controller, so the program cannot go on");
      const double sentAtFault = machine_->diag(bxdiag::kMotionVectorsSent);
      EXPECT_LE(sentAtFault - sentBefore, 2 * 128) << "motion taken after the request";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(machine_->diag(bxdiag::kMotionVectorsSent), sentAtFault) << "no motion after the fault";
      EXPECT_TRUE(bxAPI_tp_is_done(machine_->tp()));
    }
  }
}

}  // namespace
}  // namespace drivertest
