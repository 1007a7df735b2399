/*
 * Runs a simulated card and a machine on the linked driver for the tests, and reads back what the
 * card saw. The card starts first, since the machine's profile needs its port; the test then arms,
 * submits lines and waits for the card to reach a position. Card state is read and changed through
 * inspect and modify, with results copied out for use afterwards. At the end the machine goes
 * before the card, and violations the card recorded fail the test.
 */
#include "driver_peer/card_machine.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "bx_diag_keys.h"
#include "bxcore/config.h"
#include "link/card_protocol.h"
#include "pace_report.h"

namespace drivertest {

using bx::simcard::CardCore;
using bx::simcard::LateTicks;
using bx::simcard::SimCard;

// A machine left from an earlier start goes first, as it would be talking to the card being
// replaced. The old card is destroyed by the assignment, before the new one starts.
void OnSimCard::startCard(const bx::simcard::SimCardConfig& config) {
  machine_.reset();
  card_ = std::make_unique<SimCard>(config);
  ASSERT_TRUE(card_->start()) << card_->error();
}

void OnSimCard::startMachine(const std::string& profile) {
  machine_ = std::make_unique<Machine>(profile, linkedApi());
  machine_->start();
}

// The profile comes from a function because the port is known once the card runs. Returns when the
// driver reports its connection, or fails the test after 10 seconds.
void OnSimCard::startOnCard(const bx::simcard::SimCardConfig& config,
                            const std::function<std::string(uint16_t port)>& profileFor) {
  ASSERT_NO_FATAL_FAILURE(startCard(config));
  ASSERT_NO_FATAL_FAILURE(startMachine(profileFor(card_->port())));
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kConnState) == 1; }, 10));
}

void expectNoCardViolations(const bx::simcard::SimCard& card) {
  std::map<std::string, uint64_t> texts;
  card.inspect([&](const CardCore& c) { texts = c.violation_texts(); });
  for (const auto& [text, n] : texts) ADD_FAILURE() << "card saw a violation " << n << "x: " << text;
}

// The machine is shut down before the violations are read, so that its last packets are judged
// too.
void OnSimCard::TearDown() {
  if (machine_) machine_->shutdown();
  if (card_) {
    expectNoCardViolations(*card_);
  }
  machine_.reset();
  card_.reset();
}

void OnSimCard::signal(int code, uint64_t arg) { bx_driver_on_signal_tp(machine_->tp(), code, arg, 0); }

bool OnSimCard::arm() {
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  return waitFor([&] { return machine_->diag(bxdiag::kSysArmed) == 1; }, 10);
}

void OnSimCard::submit(const std::string& line) { bxAPI_submit_line(machine_->interp(), line); }

void OnSimCard::clearJournal() {
  card_->modify([](CardCore& c) { c.clear_journal(); });
}

uint64_t OnSimCard::receivedCount(uint16_t id) {
  uint64_t n = 0;
  card_->inspect([&](const CardCore& c) { n = c.received_of(id); });
  return n;
}

std::vector<uint8_t> OnSimCard::flash() {
  std::vector<uint8_t> out;
  card_->inspect([&](const CardCore& c) { out = c.state().boot.flash; });
  return out;
}

bx::simcard::MotionCounters OnSimCard::motion() {
  bx::simcard::MotionCounters k;
  card_->inspect([&](const CardCore& c) { k = c.state().motion.counters; });
  return k;
}

bool OnSimCard::cardReaches(double motor0Counts, double seconds) {
  return waitFor(
      [&] {
        bool there = false;
        card_->inspect([&](const CardCore& c) {
          // The last executed vector must match the target exactly, so the target has to be where
          // the motion ends. No executed vectors counts as not there.
          const auto& executed = c.state().motion.executed;
          there = !executed.empty() && executed.back().position[0] == motor0Counts;
        });
        // The planner must be done as well, since motor 0 may stand at the target while other
        // motion is still to come.
        return there && bxAPI_tp_is_done(machine_->tp());
      },
      seconds);
}

std::vector<SeenPacket> OnSimCard::packets() {
  std::vector<SeenPacket> out;
  card_->inspect([&](const CardCore& c) {
    for (const auto& e : c.journal()) {
      // The low 16 bits hold the base id; flag bits above them must not hide a packet. Violations
      // found by this decode are dropped, as TearDown reports the card's own.
      const uint32_t id = e.id_word & 0xFFFF;
      if (id != bxtarvik::msg::MOTION_PACKET && id != bxtarvik::msg::MOTION_PACKET_V0) continue;
      SeenPacket p;
      p.bytes = e.bytes;
      p.cardNs = e.time_ns;
      std::vector<std::string> violations;
      bx::simcard::decode_motion_packet(e.bytes.data(), e.bytes.size(), 6, &p.decoded, &violations);
      out.push_back(std::move(p));
    }
  });
  return out;
}

int64_t OnSimCard::streamPeriodNs() const {
  // As the driver bounds it.
  const double ms = bx_config_get_double(machine_->profile().c_str(), "tarvik.fifoPollMs", 10.0);
  // NaN is replaced first, because clamp would pass it on to the integer cast. So 10 gives
  // 10,000,000 ns, 2 is raised to 4,000,000 and 20 is cut to 14,300,000.
  return static_cast<int64_t>(std::clamp(std::isnan(ms) ? 4.0 : ms, 4.0, 14.3) * 1e6);
}

bool OnSimCard::hostHeldUpBefore(int64_t cardNs) {
  bool held = false;
  const int64_t period = streamPeriodNs();
  const std::vector<LateTicks> late = card_->late_ticks();
  card_->inspect(
      [&](const CardCore& c) { held = bx::simcard::held_up_before(c, late, cardNs, period, kLateMotionNs); });
  return held;
}

// Dry runs during a host stall are taken off: 3 in total with 1 while held up leaves 2.
int OnSimCard::underrunsWhileTheHostKeptUp(int64_t heldUpNs) {
  const bx::simcard::DryRuns dry = card_->dry_runs(streamPeriodNs(), heldUpNs);
  return static_cast<int>(dry.all - dry.while_held_up);
}

}  // namespace drivertest
