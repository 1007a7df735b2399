// A motion driver without a card: one thread per planner steps the planner
// every period and reports the commanded motor positions back as if a card
// had reached them at once, and the executing line with them. It offers a
// small I/O device ("DRYRUN": inputs DI.00-DI.07, outputs DO.00-DO.07) that
// the configuration's bindings resolve to, and answers an enable with
// "sys.armed" 1 unless a test withholds it. It publishes nothing else: tests
// write the diagnostics of a real driver through stub_planner().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bx_diag_keys.h"
#include "bxcore/bxcore.h"
#include "stub_recorder.h"

namespace {

std::atomic<bool> g_withhold_armed{false};

// A signal the driver does not return from until the test lets it go: a
// command stuck in the driver with the machine lock held.
struct SignalHold {
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  int code = 0;  // the next signal with this code is held; 0 none
  bool holding = false;
};

SignalHold& signal_hold() {
  static SignalHold h;
  return h;
}

void hold_if_asked(int signal) {
  SignalHold& h = signal_hold();
  std::unique_lock<std::mutex> lock(h.mutex);
  if (h.code == 0 || h.code != signal) return;
  h.code = 0;
  h.holding = true;
  h.changed.notify_all();
  h.changed.wait(lock, [&] { return !h.holding; });
}

class DryRun {
 public:
  explicit DryRun(BxTP* planner) : planner_(planner) {
    const char* path = bxAPI_tp_config_path(planner);
    const double ms = bx_config_get_double(path, "dryrun.periodMs", 1.0);
    period_ = std::chrono::microseconds(static_cast<long>(ms > 0.05 && ms < 1000.0 ? ms * 1000.0 : 1000.0));
    bx_tp_set_cycle_time(planner, std::chrono::duration<double>(period_).count());
    register_device();
    thread_ = std::thread([this] { loop(); });
  }

  ~DryRun() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void enable(bool on) {
    if (on && g_withhold_armed.load()) return;
    bxAPI_io_diag_set(bxAPI_tp_io(planner_), bxdiag::kSysArmed, on ? 1.0 : 0.0);
  }

 private:
  void register_device() {
    BxIO* io = bxAPI_tp_io(planner_);
    const int device = bxAPI_io_register_device(io, "DRYRUN", "Dry-run I/O");
    for (int i = 0; i < 8; ++i) {
      const std::string n = "0" + std::to_string(i);
      bxAPI_io_register_io(io, device, ("DI." + n).c_str(), "Dry-run input", 0, nullptr);
      bxAPI_io_register_io(io, device, ("DO." + n).c_str(), "Dry-run output", 1, nullptr);
    }
    bxAPI_io_resolve_bindings(io);
  }

  void loop() {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      lock.unlock();
      BxMotorOutput out;
      bx_tp_cycle_update(planner_, &out);
      for (int motor = 0; motor < 24; ++motor) bxAPI_set_motor_pos(planner_, motor, out.motor[motor]);
      bxAPI_set_executing_gcode_line(planner_, out.line);
      lock.lock();
      next += period_;
      const auto now = std::chrono::steady_clock::now();
      if (next < now - 10 * period_) next = now;  // a stalled machine catches up in one step
      wake_.wait_until(lock, next, [this] { return stop_; });
    }
  }

  BxTP* planner_;
  std::chrono::microseconds period_{1000};
  std::mutex mutex_;  // guards stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

struct Machines {
  std::mutex mutex;  // guards map
  std::map<BxTP*, std::unique_ptr<DryRun>> map;
};

Machines& machines() {
  static Machines m;
  return m;
}

}  // namespace

extern "C" {

BX_DRIVER_API const char* bx_driver_name(void) { return "Dry-run driver"; }
BX_DRIVER_API const char* bx_driver_version(void) { return "1.0.0"; }

BX_DRIVER_API void bx_driver_start(BxTP* planner) {
  if (planner == nullptr) return;
  stub::note_start(planner);
  Machines& m = machines();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.map.count(planner) == 0) m.map.emplace(planner, std::make_unique<DryRun>(planner));
}

BX_DRIVER_API void bx_driver_stop(void) {
  Machines& m = machines();
  std::map<BxTP*, std::unique_ptr<DryRun>> all;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    all.swap(m.map);
  }
  for (auto& [planner, run] : all) stub::note_stop(planner);
}

BX_DRIVER_API void bx_driver_stop_tp(BxTP* planner) {
  std::unique_ptr<DryRun> run;
  {
    Machines& m = machines();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.map.find(planner);
    if (it == m.map.end()) return;
    run = std::move(it->second);
    m.map.erase(it);
  }
  run.reset();
  stub::note_stop(planner);
}

BX_DRIVER_API void bx_driver_on_signal(int signal, uint64_t arg) {
  Machines& m = machines();
  std::lock_guard<std::mutex> lock(m.mutex);
  for (auto& [planner, run] : m.map) {
    stub::note_signal(planner, signal, arg);
    if (signal == 1) run->enable(arg != 0);
  }
}

BX_DRIVER_API void bx_driver_on_signal_tp(BxTP* planner, int signal, uint64_t arg, int) {
  stub::note_signal(planner, signal, arg);
  hold_if_asked(signal);
  Machines& m = machines();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.map.find(planner);
  if (it != m.map.end() && signal == 1) it->second->enable(arg != 0);
}

}  // extern "C"

// 1: an enable no longer publishes "sys.armed"; 0: it does again.
STUB_API void stub_withhold_armed(int on) { g_withhold_armed.store(on != 0); }

// The next signal with code is held in the driver until stub_release_signal.
STUB_API void stub_hold_signal(int code) {
  SignalHold& h = signal_hold();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.code = code;
}

// 1 while a signal is held.
STUB_API int stub_signal_held(void) {
  SignalHold& h = signal_hold();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.holding ? 1 : 0;
}

STUB_API void stub_release_signal(void) {
  SignalHold& h = signal_hold();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    h.code = 0;
    h.holding = false;
  }
  h.changed.notify_all();
}
