#pragma once
// Serialises the thread that runs a program against host threads that read or
// change the interpreter's state (reset, setters, tool table, parameters).
// The running thread holds it for one line at a time and lets waiting host
// threads in between lines. It is re-entrant on the owning thread, because
// scripts run inside a block call the same exported functions, and a
// long wait inside a block (motion, card cycles, operator input) suspends it.

#include <atomic>
#include <mutex>
#include <thread>

class BxStateLock {
 public:
  void lock() {
    const auto me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    if (!mutex_.try_lock()) {  // only a thread that has to wait counts as waiting
      waiters_.fetch_add(1, std::memory_order_relaxed);
      mutex_.lock();
      waiters_.fetch_sub(1, std::memory_order_relaxed);
    }
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }

  void unlock() {
    if (--depth_ > 0) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

  bool held_by_me() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // Another thread waits for the lock.
  bool has_waiters() const { return waiters_.load(std::memory_order_relaxed) > 0; }

  // Called by the running thread between lines, without holding the lock:
  // lets host threads that are already waiting take it first. A thread that
  // holds it (lines a script runs inside a block) has nothing to let go:
  // waiting for the waiters then would wait for ever.
  void let_waiters_in() const {
    if (held_by_me()) return;
    while (waiters_.load(std::memory_order_relaxed) > 0) std::this_thread::yield();
  }

  // Called by the running thread between lines while it holds the lock once:
  // when host threads wait for it, lets them in first and takes it back.
  void yield_to_waiters() {
    if (waiters_.load(std::memory_order_relaxed) == 0 || depth_ != 1) return;
    unlock();
    let_waiters_in();
    lock();
  }

  // Releases every level held by the calling thread; returns the depth to
  // give back to resume(). 0 when the caller did not hold it.
  int suspend() {
    if (!held_by_me()) return 0;
    const int depth = depth_;
    depth_ = 0;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
    return depth;
  }

  void resume(int depth) {
    if (depth == 0) return;
    lock();
    depth_ = depth;
  }

 private:
  std::mutex mutex_;
  // owner_ is compared only against the caller's own id, so relaxed order is
  // enough: a thread can only see its own id there if it stored it itself.
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // guarded by mutex_
  std::atomic<int> waiters_{0};
};

// Holds the state lock for a scope.
class BxStateGuard {
 public:
  explicit BxStateGuard(BxStateLock& lock) : lock_(lock) { lock_.lock(); }
  ~BxStateGuard() { lock_.unlock(); }
  BxStateGuard(const BxStateGuard&) = delete;
  BxStateGuard& operator=(const BxStateGuard&) = delete;

 private:
  BxStateLock& lock_;
};

// Releases the state lock for a scope (a blocking wait inside a block).
class BxStateUnlocked {
 public:
  explicit BxStateUnlocked(BxStateLock& lock) : lock_(lock), depth_(lock.suspend()) {}
  ~BxStateUnlocked() { lock_.resume(depth_); }
  BxStateUnlocked(const BxStateUnlocked&) = delete;
  BxStateUnlocked& operator=(const BxStateUnlocked&) = delete;

 private:
  BxStateLock& lock_;
  int depth_;
};
