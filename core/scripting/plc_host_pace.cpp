// Scans paced by the host's clock. A host that runs its machine in simulated
// time (faster than real time, or slower) wants a scan per period of the
// machine's time, each seeing the machine as it stands then: it moves its
// clock as the machine's time passes and waits while the scans due by then
// run. The scan thread still runs them, as it does on this computer's clock,
// so everything else about a scan (the count hook, late and failed scans,
// stop and unload) is the same in both.

#include "platform/clock.h"
#include "scripting/plc_runtime.h"

void BxPlcRuntime::wait_for_host_time(int64_t& deadline_ns, int period_ms) {
  std::unique_lock<std::mutex> scan(scan_mutex_);
  deadline_ns += static_cast<int64_t>(period_ms) * 1'000'000;
  const int64_t now = host_now_ns_.load();
  if (deadline_ns < now) deadline_ns = now;  // a late scan is not made up by faster ones
  paced_wait_ns_ = deadline_ns;
  scan_cv_.notify_all();
  scan_cv_.wait(scan, [&] { return !running() || host_now_ns_.load() >= deadline_ns; });
  paced_wait_ns_ = kNoPacedWait;
}

void BxPlcRuntime::host_time(int64_t ns) {
  if (on_scan_thread()) return;  // a scan waiting for itself would never end
  std::unique_lock<std::mutex> scan(scan_mutex_);
  if (ns > host_now_ns_.load()) host_now_ns_.store(ns);
  if (!scans_paced_.load()) return;
  const auto waits_for_later = [&] {
    return !running() || (paced_wait_ns_ != kNoPacedWait && paced_wait_ns_ > host_now_ns_.load());
  };
  // Most moves of the clock are short of the next scan: no wake.
  if (waits_for_later()) return;
  scan_cv_.notify_all();
  scan_cv_.wait(scan, waits_for_later);
}

int64_t BxPlcRuntime::scan_clock_ns() const {
  // One past the host's time: a handler's change time 0 means never sampled.
  return scans_paced_.load() ? host_now_ns_.load() + 1 : bx::platform::monotonic_ns();
}
