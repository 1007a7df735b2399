#pragma once
// The record behind one BxSdkMachine handle: the core objects it owns, the
// driver module it loaded, the machine's state, its message queue and last
// error, and its run and stream bookkeeping.
//
// Lock order (never the reverse; see also process_state.h):
//   machine_mutex -> run_mutex -> message_mutex
//   machine_mutex -> message_mutex, last_error_mutex
//   machine_mutex -> estop_mutex (the E-Stop takes estop_mutex alone first)
//   run_mutex is never held across a call into bxcore that may wait.
// The clock's waits: the watcher sleeps with clock.waitUntilNs on
// watcher_sleep_mutex (which guards nothing else and is taken with no other
// lock held); a stop waits for the line in flight with clock.waitUntilNs on
// run_mutex (machine_mutex held, as above).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "brennix_sdk.h"
#include "bxcore/bxcore.h"
#include "platform/clock.h"
#include "platform/dynamic_library.h"
#include "sdk/driver_binding.h"
#include "sdk/events.h"

using BxSdkMachineMutex = std::recursive_mutex;

namespace bx::sdk {
// The interface's axes, in order.
inline constexpr char kAxisLetters[] = "XYZABC";
}  // namespace bx::sdk

// Times below are nanoseconds on the machine's clock.
struct BxSdkMachine {
  explicit BxSdkMachine(bx::platform::Clock& machine_clock) : clock(machine_clock) {}

  // Every deadline, wait and sleep of the machine goes by this clock.
  bx::platform::Clock& clock;

  // ---- identity and core objects ----
  std::string config_path;            // as given to bx_sdk_open; the loaders read it
  std::string target_ip;              // "" for the first controller found
  std::string effective_config_path;  // the per-board copy, or config_path; the planner gets it
  BxTP* planner = nullptr;            // owned
  BxInterp* interp = nullptr;         // owned
  BxTPConfig tp_config;
  // Kernel id of the core thread whose texts go to this machine; 0 while none
  // is bound. Cleared whenever the interpreter's worker is restarted.
  std::atomic<uint32_t> bound_thread_id{0};

  // ---- driver binding ----
  bx::platform::DynamicLibrary driver_module;
  BxSdkDriverEntryPoints driver;
  std::string driver_name;
  std::string driver_version;

  // ---- machine lock, state and watcher ----
  BxSdkMachineMutex machine_mutex;  // every command, each watcher tick
  std::thread watcher;
  std::atomic<bool> watcher_stop{false};
  std::mutex watcher_sleep_mutex;  // guards nothing but the wait below
  std::condition_variable watcher_wake;

  // Under machine_mutex:
  int state = BX_SDK_STATE_IDLE;
  bool enabled = false;
  bool armed_key_seen = false;
  bool armed_since_enable = false;  // "sys.armed" read non-zero since the last enable
  int64_t arm_deadline{};
  int64_t enable_settle_until{};
  bool fault_latched = false;
  unsigned last_estop_id = 0;
  double log_seq = 0.0;
  bool was_busy = false;
  int grace_ticks = 0;
  bool homing = false;
  bool jogging = false;
  bool mdi_pending = false;
  bool settling = false;
  int64_t settle_start{};
  int64_t settle_still_since{};  // when settle_pos was last seen to change
  double settle_pos[6] = {};
  bool stop_settle_pending = false;
  bool stop_settle_have_pos = false;
  int stop_code = 0;
  int64_t stop_time{};
  int64_t stop_still_since{};  // when stop_settle_pos was last seen to change
  double stop_settle_pos[6] = {};
  // The stop left the planner running the machine down along its path: it
  // rests where the planner's motion ends.
  bool stop_rests_at_planner = false;
  std::string last_controller_error;
  int64_t last_controller_error_time{};
  double feed_override = 1.0;
  double rapid_override = 1.0;
  double power_override = 1.0;
  BxSdkCallbacks callbacks{};
  void* user = nullptr;
  int last_line_reported = 0;

  // ---- the E-Stop's first half, which takes no machine lock ----
  std::mutex estop_mutex;                       // guards estop_path_open; held while that half runs
  bool estop_path_open = true;                  // false once teardown began: planner and driver are going
  std::atomic<bool> drives_enabled{false};      // enabled, as the last enable or disable left it
  std::atomic<int> estops_pending{0};           // E-Stops whose locked half has not run yet
  std::atomic<int> estops_owed{0};              // of those, the ones the next lock holder finishes
  std::atomic<bool> closing_drives_off{false};  // a close switched the drives off: none may be enabled
  // The interpreter's stop an E-Stop runs beside itself, as a script in one
  // long library call holds it up: joined by the E-Stop's locked half, by the
  // next E-Stop that needs one once it is done, and by the close.
  std::mutex interp_stopper_mutex;  // guards the two below
  std::thread interp_stopper;
  std::shared_ptr<std::atomic<bool>> interp_stopper_done;  // of that thread

  // ---- messages and last error ----
  std::mutex message_mutex;  // guards messages
  BxSdkMessageRing messages;
  std::mutex last_error_mutex;  // guards last_error
  std::string last_error;

  // ---- runs and streaming (under run_mutex) ----
  std::mutex run_mutex;
  std::condition_variable feeder_wake;
  std::condition_variable line_finished;
  std::deque<std::string> stream_lines;
  bool feeder_stop = false;
  bool feeder_paused = false;
  bool line_in_flight = false;
  bool stream_open = false;
  bool run_open = false;
  bool run_is_file = false;
  bool run_ended = false;
  int run_id = 0;
  int lines_sent = 0;
  int lines_finished = 0;
  int run_result = 0;
  int lines_done = 0;
  std::thread feeder;

  // ---- registry (under the registry mutex; see machine_handles.h) ----
  bool closing = false;       // a close has begun: no call but an E-Stop may begin on the handle
  int calls_in_progress = 0;  // calls that hold the handle
  int estops_in_close = 0;    // of those, E-Stops that began after the close (not waited for)
  bool released = false;      // closed: the last call to return frees the handle

  // Driver signal to this machine's planner; nothing when no entry is bound.
  void send_driver_signal(int signal, uint64_t arg);
  // The core objects and the driver released, in the order the driver
  // expects (abort, disable, stop, then interpreter and planner). Takes no
  // SDK lock.
  void teardown();
};
