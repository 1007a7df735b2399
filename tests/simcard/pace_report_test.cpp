// The card's report of its own pace: how long its FIFO stood dry after an
// underrun, and whether a moment of its time came while its worker or the
// host was held up, tick by tick on a card driven by hand (1 kHz, statuses
// and the host's period 10 ms).

#include <gtest/gtest.h>

#include <vector>

#include "card_client.h"
#include "card_core.h"
#include "no_outbox.h"
#include "pace_report.h"
#include "packet_builder.h"

namespace bx::simcard {
namespace {

constexpr uint32_t kSession = 0x1235;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kPeriodNs = 10 * kMs;

class PacedCard {
 public:
  PacedCard() : card_(config(), &outbox_) {
    register_all_areas(card_);
    deliver(simtest::set_session_id(kSession, 10), 0);
    deliver(simtest::enable_drive(true, kSession, 0x7), 0);
  }

  // A packet of count vectors, each moving slot 0 by step, that reached the
  // card at the given time (ms since it started) and is taken in now.
  void packet(int64_t atMs, int count, int64_t step = 10) {
    simtest::PacketSpec s;
    s.axes = 3;
    s.sequence = sequence_++;
    s.vectors = simtest::ramp(3, next_, count, position_, step);
    next_ += static_cast<uint32_t>(count);
    position_ += step * count;
    deliver(simtest::motion_packet(s), atMs * kMs);
  }
  // Ticks until the card's time reaches ms.
  void runTo(int64_t ms) {
    while (card_.tick() < ms) card_.run_tick();
  }
  const CardCore& core() const { return card_; }

 private:
  static SimCardConfig config() {
    SimCardConfig c;
    c.motors = 3;
    return c;
  }
  void deliver(const simtest::Bytes& bytes, int64_t arrivedNs) {
    Datagram d;
    d.data = bytes.data();
    d.size = bytes.size();
    d.arrived_ns = arrivedNs;
    card_.receive(d, arrivedNs);
  }

  NoOutbox outbox_;
  CardCore card_;
  uint16_t sequence_ = 0;
  uint32_t next_ = 1;
  int64_t position_ = 0;
};

// Dry ticks count from the underrun to the next vector, the underrun's own
// tick included; still vectors and a FIFO that never ran dry add none.
TEST(SimCardPace, DryTicksRunFromAnUnderrunToTheNextVector) {
  PacedCard card;
  card.packet(0, 20);
  card.runTo(30);  // 20 run, dry from tick 21
  EXPECT_EQ(card.core().state().motion.counters.underruns, 1u);
  EXPECT_EQ(card.core().state().motion.counters.dry_ticks, 10u);
  card.packet(30, 5);
  card.runTo(35);
  EXPECT_EQ(card.core().state().motion.counters.dry_ticks, 10u);
  card.runTo(38);  // dry again from tick 36
  EXPECT_EQ(card.core().state().motion.counters.underruns, 2u);
  EXPECT_EQ(card.core().state().motion.counters.dry_ticks, 13u);
  card.packet(38, 5, 0);  // still vectors: running dry after them is no underrun
  card.runTo(60);
  EXPECT_EQ(card.core().state().motion.counters.underruns, 2u);
  EXPECT_EQ(card.core().state().motion.counters.dry_ticks, 13u);
}

// A moment the host's packets came on time to a card that kept its pace says
// something of the stream; one the host or the card's worker was held up
// before, with 50 ms of margin less a period, says nothing.
TEST(SimCardPace, AMomentIsHeldUpWhereTheHostOrTheCardWasBehind) {
  struct Packet {
    int64_t reachedMs;  // at the card's socket
    int64_t takenMs;    // taken in at this tick
  };
  const auto every = [](int64_t fromMs, int64_t toMs, int64_t stepMs) {
    std::vector<Packet> p;
    for (int64_t t = fromMs; t <= toMs; t += stepMs) p.push_back({t, t});
    return p;
  };
  // Packets that came while the worker stood still, all taken in at one tick.
  const auto takenAt = [](int64_t fromMs, int64_t toMs, int64_t stepMs, int64_t tick) {
    std::vector<Packet> p;
    for (int64_t t = fromMs; t <= toMs; t += stepMs) p.push_back({t, tick});
    return p;
  };
  const auto join = [](std::vector<Packet> a, const std::vector<Packet>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* what;
    std::vector<Packet> packets;
    std::vector<LateTicks> late;
    int64_t atMs;
    bool heldUp;
  } cases[] = {
      {"every period on time", every(0, 500, 10), {}, 505, false},
      {"no packet for 80 ms within the 200 ms before",
       join(every(0, 400, 10), every(480, 500, 10)),
       {},
       505,
       true},
      {"the last packet 60 ms before", every(0, 400, 10), {}, 460, true},
      {"the worker 45 ms late within the 1.5 s before", every(0, 500, 10), {{300, 310, 45 * kMs}}, 505, true},
      {"the worker 45 ms late 1.6 s before", every(0, 2000, 10), {{300, 310, 45 * kMs}}, 1950, false},
      {"the worker 30 ms late", every(0, 500, 10), {{300, 310, 30 * kMs}}, 505, false},
      {"the worker 30 ms late and a period 15 ms late",
       join(every(0, 400, 10), every(425, 505, 10)),
       {{300, 310, 30 * kMs}},
       506,
       true},
      {"periods 2 ms late each lose 50 ms within the second", every(0, 1200, 12), {}, 1201, true},
      {"the worker stood still 80 ms and took in what came meanwhile",
       join(join(every(0, 220, 10), takenAt(230, 300, 10, 221)), every(310, 500, 10)),
       {},
       505,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PacedCard card;
    for (const Packet& p : c.packets) {
      card.runTo(p.takenMs);
      card.packet(p.reachedMs, 1, 0);
    }
    card.runTo(c.atMs);
    EXPECT_EQ(held_up_before(card.core(), c.late, c.atMs * kMs, kPeriodNs, kLateMotionNs), c.heldUp);
  }
}

}  // namespace
}  // namespace bx::simcard
