#include "pace_report.h"

#include <algorithm>

#include "wire.h"

namespace bx::simcard {
namespace {

constexpr int64_t kHeldUpWindowNs = 200'000'000;
constexpr int64_t kLostTimeWindowNs = 1'000'000'000;
constexpr int64_t kCardStallWindowNs = 1'500'000'000;

// The latest the card's worker ran a tick whose time lies within the
// window before the moment (ns since the card started).
int64_t card_late_before(const std::vector<LateTicks>& late, double tick_ns, int64_t card_ns) {
  int64_t most = 0;
  for (const LateTicks& run : late) {
    const double from = static_cast<double>(run.first_tick) * tick_ns;
    const double to = static_cast<double>(run.last_tick) * tick_ns;
    if (to >= static_cast<double>(card_ns - kCardStallWindowNs) && from <= static_cast<double>(card_ns))
      most = std::max(most, run.max_late_ns);
  }
  return most;
}

}  // namespace

bool held_up_before(const CardCore& card, const std::vector<LateTicks>& late, int64_t card_ns,
                    int64_t period_ns, int64_t held_up_ns) {
  const auto& journal = card.journal();
  // The card's own worker held up: it runs the ticks it missed faster than
  // the host streams, so its FIFO can run dry however well the host keeps up,
  // and while its statuses are silent the host's count of what it ran stays
  // short by the stall. A datagram it took in long after it arrived shows how
  // far behind it was.
  const double tick_ns = card.seconds_per_tick() * 1e9;
  for (const auto& e : journal) {
    const double ran_to = static_cast<double>(e.tick + 1) * tick_ns;
    if (ran_to >= static_cast<double>(card_ns - kCardStallWindowNs) &&
        ran_to <= static_cast<double>(card_ns) &&
        static_cast<double>(e.time_ns) - ran_to > static_cast<double>(held_up_ns))
      return true;
  }
  // What the card's worker reports of its own lateness, and the host's
  // below: the stream keeps its margin against periods up to held_up_ns apart
  // with a card on time; the card's lateness and the host's eat the same margin.
  const int64_t margin = held_up_ns - period_ns;
  const int64_t card_late = card_late_before(late, tick_ns, card_ns);
  if (card_late > margin) return true;
  if (journal.empty() || journal.front().time_ns > card_ns - kHeldUpWindowNs) return false;
  std::vector<int64_t> arrivals;
  for (const auto& e : journal) {
    const uint32_t id = e.id_word & 0xFFFF;
    if (id == msg::kMotionPacket || id == msg::kMotionPacketV0) arrivals.push_back(e.time_ns);
  }
  std::sort(arrivals.begin(), arrivals.end());
  // Where the card runs more in a period than one packet holds, a period
  // sends its packets back to back: the first of them starts the period.
  std::vector<int64_t> periods;
  for (const int64_t t : arrivals)
    if (periods.empty() || t - periods.back() > period_ns / 4) periods.push_back(t);
  arrivals = periods;
  // The last arrival before the window opens, those inside it, and the moment itself.
  int64_t previous = -1;
  int64_t host_late = 0;  // the most a period came after its time
  size_t up_to = 0;       // arrivals at or before the moment
  for (const int64_t t : arrivals) {
    if (t > card_ns) break;
    if (t >= card_ns - kHeldUpWindowNs && previous >= 0) {
      if (t - previous > held_up_ns) return true;
      host_late = std::max(host_late, t - previous - period_ns);
    }
    previous = t;
    ++up_to;
  }
  if (previous < 0 || card_ns - previous > held_up_ns) return true;
  host_late = std::max(host_late, card_ns - previous - period_ns);
  if (card_late + host_late > margin) return true;
  // A stream period that starts late is not made up: periods a little late
  // add up to lost time that the count of vectors the card ran meanwhile
  // leaves out.
  for (size_t after = 0; after < up_to; ++after) {
    const int64_t since = arrivals[up_to - 1 - after];
    if (card_ns - since > kLostTimeWindowNs) break;
    if (card_ns - since - static_cast<int64_t>(after) * period_ns >= held_up_ns) return true;
  }
  return false;
}

}  // namespace bx::simcard
