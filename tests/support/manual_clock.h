#pragma once
// A clock the test moves. Time stands still until the test advances it, so a
// timing rule is checked at its edge (nothing at 249 ms, the resend at
// 250 ms) whatever the machine's load.
//
// Two ways to sleep:
// - Jump (the default): the code under test runs on the thread that made the
//   clock, so a sleep or a wait there that is not satisfied moves time to its
//   deadline. Any other thread (one the code under test started on its own)
//   sleeps as under Block, so it never moves the test's time.
// - Block: every sleep returns once the test has advanced time to its
//   deadline, and a wait also when its condition holds.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace bxtest {

class ManualClock final : public bx::platform::Clock {
 public:
  enum class Sleep { Jump, Block };

  explicit ManualClock(int64_t startNs = 1'000'000'000, Sleep sleep = Sleep::Jump);

  int64_t nowNs() override { return now_.load(); }
  int64_t threadCpuNs() override { return cpu_.load(); }
  void sleepUntilNs(int64_t deadlineNs) override;
  bool waitUntilNs(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, int64_t deadlineNs,
                   const std::function<bool()>& ready) override;

  void advanceNs(int64_t ns);
  void advanceMs(int64_t ms) { advanceNs(ms * 1'000'000); }
  // Time never goes back: an earlier value is refused.
  void setNs(int64_t ns);
  void setThreadCpuNs(int64_t ns) { cpu_ = ns; }
  // Sleeps and waits that have begun and not yet returned (Block).
  int sleepers() const { return sleepers_.load(); }

 private:
  // Moves time to ns unless it is already past it.
  void jumpTo(int64_t ns);
  // Whether a sleep on the calling thread moves time.
  bool jumps() const { return sleep_ == Sleep::Jump && std::this_thread::get_id() == owner_; }

  const Sleep sleep_;
  const std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<int64_t> now_;
  std::atomic<int64_t> cpu_{0};
  std::atomic<int> sleepers_{0};
  std::mutex mutex_;
  std::condition_variable moved_;
};

}  // namespace bxtest
