// The producer side of the command queue: pushing with back-pressure, fences
// and the waits built on them. The consumer (the cycle's planning step) takes
// commands with a try-lock and wakes producers as space frees up.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "planner/planner.h"
#include "platform/clock.h"

namespace {

// Time of a move from `from` to `to` at feed (units per minute), by its XYZ
// chord; inverse time gives it directly.
double move_seconds(const BxPose& from, const BxPose& to, double feed, double inverse_time) {
  if (inverse_time > 0.0) return 60.0 / inverse_time;
  const double d = std::sqrt((to.x - from.x) * (to.x - from.x) + (to.y - from.y) * (to.y - from.y) +
                             (to.z - from.z) * (to.z - from.z));
  return feed > 0.0 && std::isfinite(d) ? d / (feed / 60.0) : 0.0;
}

}  // namespace

// The motion a command holds, from where the command queued before it ends.
// After the machine was moved elsewhere (an abort, a probe) the first guess
// may be off; it only decides when the producer waits.
void BxTP::measure_queued_locked(BxTPCommand& command) {
  if (const auto* c = std::get_if<BxTPLineCommand>(&command.body)) {
    command.seconds = move_seconds(queued_end_, c->target, c->feed, c->path.inverse_time);
    queued_end_ = c->target;
  } else if (const auto* c = std::get_if<BxTPArcCommand>(&command.body)) {
    command.seconds = move_seconds(queued_end_, c->end, c->feed, c->path.inverse_time);
    queued_end_ = c->end;
  } else if (const auto* c = std::get_if<BxTPProbeCommand>(&command.body)) {
    command.seconds = move_seconds(queued_end_, c->target, c->feed, 0.0);
    queued_end_ = c->target;
  } else if (const auto* c = std::get_if<BxTPDwellCommand>(&command.body)) {
    command.seconds = std::isfinite(c->seconds) ? std::max(0.0, c->seconds) : 0.0;
  }
}

void BxTP::take_queued_locked(double seconds) {
  queued_seconds_ = queue_.empty() ? 0.0 : std::max(0.0, queued_seconds_ - seconds);
}

bool BxTP::queue_has_room_locked() const {
  return queue_.size() < static_cast<size_t>(queue_depth_) || queued_seconds_ < kMinQueuedSeconds;
}

bool BxTP::push_command(BxTPCommand&& command) {
  {
    std::unique_lock lock(queue_mutex_);
    queue_space_.wait(lock, [&] { return queue_has_room_locked() || done_.load() || aborting_.load(); });
    if (!aborting_.load()) {
      // A done planner still takes commands past the depth (the producer is
      // released, not refused); the ring's capacity is the hard bound.
      while (queue_.full() && !aborting_.load()) {
        queue_space_.wait(lock);
      }
      if (!aborting_.load()) {
        measure_queued_locked(command);
        queued_seconds_ += command.seconds;
        queue_.push_back(std::move(command));
        queue_empty_.store(false, std::memory_order_release);
        return true;
      }
    }
  }
  complete_discarded(command);
  return false;
}

// A command dropped by an abort still owes its waiters an answer.
void BxTP::complete_discarded(BxTPCommand& command) {
  switch (command.kind()) {
    case kCmdFence:
      std::get<BxTPFenceCommand>(command.body).promise.set_value();
      break;
    case kCmdProbe:
      probe_slot_.complete(BxProbeResult{false, position()});
      break;
    case kCmdRigidTap:
      tap_slot_.complete(BxRigidTapResult{false, 0, position()});
      break;
    case kCmdThread:
      thread_slot_.complete(BxThreadResult{false, 0, position()});
      break;
    default:
      break;
  }
}

void BxTP::discard_queue_locked() {
  while (!queue_.empty()) {
    BxTPCommand& c = queue_.front();
    if (c.kind() == kCmdFence) std::get<BxTPFenceCommand>(c.body).promise.set_value();
    queue_.pop_front();
  }
  queued_seconds_ = 0.0;
  queue_empty_.store(true, std::memory_order_release);
}

std::shared_future<void> BxTP::push_fence(std::function<void()> action) {
  BxTPFenceCommand fence;
  fence.action = std::move(action);
  std::shared_future<void> done = fence.promise.get_future().share();
  push_command(BxTPCommand{std::move(fence)});
  return done;
}

// The handler belongs to the cycle, which calls it from fence actions with
// exec_mutex_ held; replacing it waits for a running cycle to finish.
void BxTP::set_process_handler(std::function<void(int, bool)> handler) {
  std::lock_guard exec(exec_mutex_);
  process_handler_ = std::move(handler);
}

void BxTP::process_fence(int channel, bool on) {
  push_fence([this, channel, on] {
    if (process_handler_) process_handler_(channel, on);
  }).wait();
}

size_t BxTP::queued_commands() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

bool BxTP::queue_takes_command() const {
  std::lock_guard lock(queue_mutex_);
  return (queue_has_room_locked() && !queue_.full()) || done_.load() || aborting_.load();
}

bool BxTP::wait_motion(double timeout_ms, const std::function<bool()>& stopped) {
  enter_wait();
  const std::shared_future<void> fence = push_fence({});
  bool done = false;
  if (!stopped) {
    done = bx_wait_future(fence, timeout_ms);
  } else {
    using Clock = std::chrono::steady_clock;
    constexpr auto kStopPoll = std::chrono::milliseconds(10);
    const bool limited = timeout_ms > 0.0 && timeout_ms < kBxMaxFiniteWaitMs;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(limited ? static_cast<int64_t>(std::trunc(timeout_ms)) : 0);
    for (;;) {
      auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kStopPoll);
      if (limited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        slice = std::min(slice, left);
      }
      if (fence.wait_for(slice) == std::future_status::ready) {
        done = true;
        break;
      }
      if (stopped()) break;
    }
  }
  leave_wait();
  return done;
}

void BxTP::enter_wait() {
  total_waits_.fetch_add(1, std::memory_order_relaxed);
  open_waits_.fetch_add(1, std::memory_order_relaxed);
}

void BxTP::leave_wait() { open_waits_.fetch_sub(1, std::memory_order_relaxed); }

bool BxTP::wait_until(const std::function<bool()>& predicate, double timeout_s) {
  const double start = bx::platform::monotonic_seconds();
  for (;;) {
    if (predicate && predicate()) return true;
    if (aborting_.load(std::memory_order_acquire)) return false;
    if (timeout_s > 0.0 && bx::platform::monotonic_seconds() - start >= timeout_s) return false;
    bx::platform::sleep_until_ns(bx::platform::monotonic_ns() + 1'000'000);
  }
}
