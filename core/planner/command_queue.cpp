// The producer side of the command queue: pushing with back-pressure, fences
// and the waits built on them. The consumer (the cycle's planning step) takes
// commands with a try-lock and wakes producers as space frees up.

#include <thread>

#include "planner/planner.h"
#include "platform/clock.h"

bool BxTP::push_command(BxTPCommand&& command) {
  {
    std::unique_lock lock(queue_mutex_);
    queue_space_.wait(lock, [&] {
      return queue_.size() < static_cast<size_t>(queue_depth_) || done_.load() || aborting_.load();
    });
    if (!aborting_.load()) {
      // A done planner still takes commands past the depth (the producer is
      // released, not refused); the ring's capacity is the hard bound.
      while (queue_.full() && !aborting_.load()) {
        queue_space_.wait(lock);
      }
      if (!aborting_.load()) {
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

bool BxTP::wait_motion(double timeout_ms) {
  enter_wait();
  const bool done = bx_wait_future(push_fence({}), timeout_ms);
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
