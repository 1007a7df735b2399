#include "scripting/script_waits.h"

#include <chrono>
#include <future>

#include "planner/planner.h"

namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(10);

}  // namespace

bool wait_motion_or_stop(lua_State* L, BxTP* tp, double timeout_ms) {
  if (tp == nullptr) return true;
  return without_state_lock(L, [&] {
    using Clock = std::chrono::steady_clock;
    const bool limited = timeout_ms > 0.0 && timeout_ms < 1e12;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(limited ? static_cast<int64_t>(timeout_ms) : 0);
    tp->enter_wait();
    const std::shared_future<void> fence = tp->push_fence({});
    bool done = false;
    for (;;) {
      auto slice = kStopPoll;
      if (limited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        if (left < slice) slice = left;
      }
      if (fence.wait_for(slice) == std::future_status::ready) {
        done = true;
        break;
      }
      if (script_stop_requested(L)) break;
    }
    tp->leave_wait();
    return done;
  });
}

bool wait_until_or_stop(lua_State* L, BxTP* tp, const std::function<bool()>& done, double timeout_s) {
  if (tp == nullptr) return false;
  bool stopped = false;
  const bool reached = without_state_lock(L, [&] {
    return tp->wait_until(
        [&] {
          if (done()) return true;
          stopped = script_stop_requested(L);
          return stopped;
        },
        timeout_s);
  });
  return reached && !stopped;
}
