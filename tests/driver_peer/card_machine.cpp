#include "driver_peer/card_machine.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

#include "bx_diag_keys.h"
#include "bxcore/config.h"
#include "link/card_protocol.h"

namespace drivertest {

using bx::simcard::CardCore;
using bx::simcard::LateTicks;
using bx::simcard::SimCard;

namespace {

constexpr int64_t kHeldUpWindowNs = 200'000'000;
constexpr int64_t kLostTimeWindowNs = 1'000'000'000;
constexpr int64_t kCardStallWindowNs = 1'500'000'000;

// The latest the card's worker ran a tick whose time lies within the
// window before the moment (ns since the card started).
int64_t cardLateBefore(const std::vector<LateTicks>& late, double tickNs, int64_t cardNs) {
  int64_t most = 0;
  for (const LateTicks& run : late) {
    const double from = static_cast<double>(run.first_tick) * tickNs;
    const double to = static_cast<double>(run.last_tick) * tickNs;
    if (to >= static_cast<double>(cardNs - kCardStallWindowNs) && from <= static_cast<double>(cardNs))
      most = std::max(most, run.max_late_ns);
  }
  return most;
}

bool heldUpBefore(const CardCore& card, const std::vector<LateTicks>& late, int64_t cardNs, int64_t periodNs,
                  int64_t heldUpNs) {
  const auto& journal = card.journal();
  // The card's own worker held up: it runs the ticks it missed faster than
  // the host streams, so its FIFO can run dry however well the host keeps up,
  // and while its statuses are silent the host's count of what it ran stays
  // short by the stall. A datagram it took in long after it arrived shows how
  // far behind it was.
  const double tickNs = card.seconds_per_tick() * 1e9;
  for (const auto& e : journal) {
    const double ranTo = static_cast<double>(e.tick + 1) * tickNs;
    if (ranTo >= static_cast<double>(cardNs - kCardStallWindowNs) && ranTo <= static_cast<double>(cardNs) &&
        static_cast<double>(e.time_ns) - ranTo > static_cast<double>(heldUpNs))
      return true;
  }
  // What the card's worker reports of its own lateness, and the host's
  // below: the stream keeps its margin against periods up to heldUpNs apart
  // with a card on time; the card's lateness and the host's eat the same margin.
  const int64_t margin = heldUpNs - periodNs;
  const int64_t cardLate = cardLateBefore(late, tickNs, cardNs);
  if (cardLate > margin) return true;
  if (journal.empty() || journal.front().time_ns > cardNs - kHeldUpWindowNs) return false;
  std::vector<int64_t> arrivals;
  for (const auto& e : journal) {
    const uint32_t id = e.id_word & 0xFFFF;
    if (id == bxtarvik::msg::MOTION_PACKET || id == bxtarvik::msg::MOTION_PACKET_V0)
      arrivals.push_back(e.time_ns);
  }
  std::sort(arrivals.begin(), arrivals.end());
  // Where the card runs more in a period than one packet holds, a period
  // sends its packets back to back: the first of them starts the period.
  std::vector<int64_t> periods;
  for (const int64_t t : arrivals)
    if (periods.empty() || t - periods.back() > periodNs / 4) periods.push_back(t);
  arrivals = periods;
  // The last arrival before the window opens, those inside it, and the moment itself.
  int64_t previous = -1;
  int64_t hostLate = 0;  // the most a period came after its time
  size_t upTo = 0;       // arrivals at or before the moment
  for (const int64_t t : arrivals) {
    if (t > cardNs) break;
    if (t >= cardNs - kHeldUpWindowNs && previous >= 0) {
      if (t - previous > heldUpNs) return true;
      hostLate = std::max(hostLate, t - previous - periodNs);
    }
    previous = t;
    ++upTo;
  }
  if (previous < 0 || cardNs - previous > heldUpNs) return true;
  hostLate = std::max(hostLate, cardNs - previous - periodNs);
  if (cardLate + hostLate > margin) return true;
  // A stream period that starts late is not made up: periods a little late
  // add up to lost time that the count of vectors the card ran meanwhile
  // leaves out.
  for (size_t after = 0; after < upTo; ++after) {
    const int64_t since = arrivals[upTo - 1 - after];
    if (cardNs - since > kLostTimeWindowNs) break;
    if (cardNs - since - static_cast<int64_t>(after) * periodNs >= heldUpNs) return true;
  }
  return false;
}

}  // namespace

void OnSimCard::startCard(const bx::simcard::SimCardConfig& config) {
  machine_.reset();
  card_ = std::make_unique<SimCard>(config);
  ASSERT_TRUE(card_->start()) << card_->error();
}

void OnSimCard::startMachine(const std::string& profile) {
  machine_ = std::make_unique<Machine>(profile, linkedApi());
  machine_->start();
}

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
          const auto& executed = c.state().motion.executed;
          there = !executed.empty() && executed.back().position[0] == motor0Counts;
        });
        return there && bxAPI_tp_is_done(machine_->tp());
      },
      seconds);
}

std::vector<SeenPacket> OnSimCard::packets() {
  std::vector<SeenPacket> out;
  card_->inspect([&](const CardCore& c) {
    for (const auto& e : c.journal()) {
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
  return static_cast<int64_t>(std::clamp(std::isnan(ms) ? 4.0 : ms, 4.0, 14.3) * 1e6);
}

bool OnSimCard::hostHeldUpBefore(int64_t cardNs) {
  bool held = false;
  const int64_t period = streamPeriodNs();
  const std::vector<LateTicks> late = card_->late_ticks();
  card_->inspect([&](const CardCore& c) { held = heldUpBefore(c, late, cardNs, period, kLateMotionNs); });
  return held;
}

int OnSimCard::underrunsWhileTheHostKeptUp(int64_t heldUpNs) {
  // The card's lateness is read after the underruns, so it reaches past each.
  std::deque<int64_t> ticks;
  card_->inspect([&](const CardCore& c) { ticks = c.state().motion.underrun_ticks; });
  const std::vector<LateTicks> late = card_->late_ticks();
  int n = 0;
  const int64_t period = streamPeriodNs();
  card_->inspect([&](const CardCore& c) {
    const double tickNs = 1e9 / c.config().servo_hz;
    for (const int64_t tick : ticks)
      n += !heldUpBefore(c, late, static_cast<int64_t>(static_cast<double>(tick) * tickNs), period, heldUpNs);
  });
  return n;
}

}  // namespace drivertest
