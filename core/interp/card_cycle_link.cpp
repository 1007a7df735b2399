// Planner operations of the card-run cycles and process directives.

#include "interp/card_cycle_link.h"

#include <string>

#include "io/io_catalogue.h"
#include "planner/planner.h"

namespace bx::interp {

namespace {

// Slice of a cycle wait between two looks at the stop conditions.
constexpr double kWaitSliceMs = 20.0;
// A result that is no longer pending has been handed over, or is being: the
// thread completing it clears the flag before it sets the value, and may be
// held up in between on a busy machine.
constexpr double kHandoverMs = 5000.0;

// wait(out, ms) is one of the planner's waits and pending() its pending
// flag. On a stop the result is "not done" at the planner's position, as an
// abort of the planner would have given it.
template <typename Result, typename Wait, typename Pending>
bool wait_cycle(BxTP* planner, Result* out, const std::function<bool()>& stop, Wait wait, Pending pending) {
  if (planner == nullptr) return false;
  for (;;) {
    if (wait(out, kWaitSliceMs)) return true;
    // Not pending after a timed-out slice: either nothing was ever armed
    // (the wait returns false at once), or the result is being handed over.
    if (!pending()) return wait(out, kHandoverMs);
    if (planner->is_aborting() || (stop && stop())) {
      if (out != nullptr) {
        *out = Result{};
        out->pose = planner->position();
      }
      return true;
    }
  }
}

}  // namespace

uint32_t planner_spindle_caps(BxTP* planner) { return planner != nullptr ? planner->spindle_caps() : 0; }

bool planner_signal_bound(BxTP* planner, std::string_view name) {
  if (planner == nullptr || planner->io() == nullptr) return false;
  return planner->io()->signal_index(name) >= 0;
}

void planner_process_fence(BxTP* planner, int channel, bool on) {
  if (planner != nullptr) planner->process_fence(channel, on);
}

bool planner_wait_probe(BxTP* planner, BxProbeResult* out, const std::function<bool()>& stop) {
  return wait_cycle(
      planner, out, stop, [&](BxProbeResult* r, double ms) { return planner->wait_probe(r, ms); },
      [&] { return planner->probe_pending(); });
}

bool planner_wait_rigid_tap(BxTP* planner, BxRigidTapResult* out, const std::function<bool()>& stop) {
  return wait_cycle(
      planner, out, stop, [&](BxRigidTapResult* r, double ms) { return planner->wait_rigid_tap(r, ms); },
      [&] { return planner->rigid_tap_pending(); });
}

bool planner_wait_thread(BxTP* planner, BxThreadResult* out, const std::function<bool()>& stop) {
  return wait_cycle(
      planner, out, stop, [&](BxThreadResult* r, double ms) { return planner->wait_thread(r, ms); },
      [&] { return planner->thread_pending(); });
}

}  // namespace bx::interp
