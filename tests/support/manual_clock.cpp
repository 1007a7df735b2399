/*
 * Time is an atomic, but moves are made under mutex_ and announced through moved_, which blocked
 * sleeps wait on. The owner of a jumping clock moves time itself instead of sleeping. Blocked
 * waits poll, since they also depend on the caller's condition variable.
 */
#include "support/manual_clock.h"

#include <chrono>
#include <stdexcept>

namespace bxtest {

ManualClock::ManualClock(int64_t startNs, Sleep sleep) : sleep_(sleep), now_(startNs) {}

void ManualClock::advanceNs(int64_t ns) {
  if (ns < 0) throw std::invalid_argument("ManualClock: time never goes back");
  {
    // Under the lock, so a move cannot fall between a sleeper's check of the time and its wait,
    // where the notice would be lost.
    std::lock_guard<std::mutex> guard(mutex_);
    now_ += ns;
  }
  moved_.notify_all();
}

void ManualClock::setNs(int64_t ns) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (ns < now_.load()) throw std::invalid_argument("ManualClock: time never goes back");
    now_ = ns;
  }
  moved_.notify_all();
}

void ManualClock::jumpTo(int64_t ns) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (now_.load() < ns) now_ = ns;
  }
  moved_.notify_all();
}

void ManualClock::sleepUntilNs(int64_t deadlineNs) {
  if (jumps()) {
    jumpTo(deadlineNs);
    return;
  }
  // Counted before the lock is taken; a move made in between is still seen by the first check.
  ++sleepers_;
  std::unique_lock<std::mutex> lock(mutex_);
  moved_.wait(lock, [&] { return now_.load() >= deadlineNs; });
  --sleepers_;
}

bool ManualClock::waitUntilNs(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                              int64_t deadlineNs, const std::function<bool()>& ready) {
  if (ready()) return true;
  if (jumps()) {
    jumpTo(deadlineNs);
    return ready();
  }
  // The waker notifies `wake`, the test moves this clock: look at both in
  // short real slices (the slice only bounds how soon a move is seen).
  ++sleepers_;
  while (!ready() && now_.load() < deadlineNs) wake.wait_for(lock, std::chrono::milliseconds(1));
  --sleepers_;
  return ready();
}

}  // namespace bxtest
