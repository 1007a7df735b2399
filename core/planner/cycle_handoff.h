#pragma once
// One hand-off slot of a card-run cycle (probe, rigid tap, thread): the
// request the driver copies out, the pending flag, and the promise whose
// shared future the interpreter waits on.
//
// Every promise is fulfilled exactly once: completing takes the promise and
// clears the pending flag in one step under the slot mutex, so a report and an
// abort cannot both fulfil it, and arming a new request first completes a
// still-pending one. The future is shared, so a wait that timed out can wait
// again and a second waiter sees the same result.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

// Longest finite wait; anything longer waits without limit (keeps the
// clock arithmetic inside its range).
constexpr double kBxMaxFiniteWaitMs = 1e12;

// Waits on a shared future for timeout_ms truncated to whole milliseconds;
// 0 or less (or NaN) waits without limit. True when it became ready.
template <typename T>
bool bx_wait_future(const std::shared_future<T>& f, double timeout_ms) {
  if (!(timeout_ms > 0.0) || timeout_ms >= kBxMaxFiniteWaitMs) {
    f.wait();
    return true;
  }
  const auto ms = static_cast<int64_t>(std::trunc(timeout_ms));
  return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

template <typename Request, typename Result>
class BxHandoffSlot {
 public:
  static constexpr bool kHasRequest = !std::is_same_v<Request, std::monostate>;

  // Stores the request and a fresh promise, then sets pending. A previous
  // request still pending is completed with `superseded` first.
  void arm(const Request& request, const Result& superseded) {
    std::promise<Result> old;
    bool had_old = false;
    {
      std::lock_guard lock(mutex_);
      if (pending_.load(std::memory_order_relaxed) && has_promise_) {
        old = std::move(promise_);
        had_old = true;
      }
      request_ = request;
      promise_ = std::promise<Result>();
      future_ = promise_.get_future().share();
      has_promise_ = true;
      claimed_.store(false, std::memory_order_relaxed);
      pending_.store(true, std::memory_order_release);
    }
    if (had_old) old.set_value(superseded);
  }

  // The driver says it reports the pending request itself (on), or no longer
  // will (off). A new request starts unclaimed.
  void set_claimed(bool on) {
    std::lock_guard lock(mutex_);
    claimed_.store(on && pending_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  bool claimed() const { return claimed_.load(std::memory_order_relaxed); }

  bool pending() const { return pending_.load(std::memory_order_acquire); }

  // Size handshake: the buffer's first uint32 is the caller's capacity (0 =
  // the full size); copies that many bytes at most and writes the count back.
  bool take(void* buffer) const {
    if constexpr (!kHasRequest) {
      (void)buffer;
      return false;
    } else {
      if (buffer == nullptr || !pending()) return false;
      uint32_t capacity = 0;
      std::memcpy(&capacity, buffer, sizeof capacity);
      const uint32_t full = static_cast<uint32_t>(sizeof(Request));
      const uint32_t n = capacity == 0 ? full : std::min(capacity, full);
      std::lock_guard lock(mutex_);
      std::memcpy(buffer, &request_, n);
      std::memcpy(buffer, &n, sizeof n);  // the caller's word is at least 4 bytes
      return true;
    }
  }

  // Fulfils the pending promise with result and clears pending; false when
  // nothing was pending.
  bool complete(const Result& result) {
    std::promise<Result> p;
    {
      std::lock_guard lock(mutex_);
      if (!pending_.load(std::memory_order_relaxed) || !has_promise_) return false;
      p = std::move(promise_);
      has_promise_ = false;
      pending_.store(false, std::memory_order_release);
    }
    p.set_value(result);
    return true;
  }

  // complete() for the cycle's thread, which never waits: false with *busy
  // set when another thread holds the slot (try again next cycle).
  bool try_complete(const Result& result, bool* busy) {
    std::promise<Result> p;
    {
      std::unique_lock lock(mutex_, std::try_to_lock);
      *busy = !lock.owns_lock();
      if (*busy || !pending_.load(std::memory_order_relaxed) || !has_promise_) return false;
      p = std::move(promise_);
      has_promise_ = false;
      pending_.store(false, std::memory_order_release);
    }
    p.set_value(result);
    return true;
  }

  // Waits for the current request's result; false when none was ever armed
  // or the time ran out (out untouched then).
  bool wait(Result* out, double timeout_ms) const {
    std::shared_future<Result> f;
    {
      std::lock_guard lock(mutex_);
      f = future_;
    }
    if (!f.valid()) return false;
    if (!bx_wait_future(f, timeout_ms)) return false;
    if (out) *out = f.get();
    return true;
  }

 private:
  // Guards request_, promise_, future_ and has_promise_; pending_ changes
  // only under it. Leaf lock: nothing else is taken while it is held.
  mutable std::mutex mutex_;
  Request request_{};
  std::promise<Result> promise_;
  std::shared_future<Result> future_;
  bool has_promise_ = false;
  std::atomic<bool> pending_{false};
  std::atomic<bool> claimed_{false};  // changes only under mutex_
};
