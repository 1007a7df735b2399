#pragma once
// The PLC script runtime: one Lua script per process, loaded by the host,
// whose PLC_Script_Init runs at start (and after the motion driver
// reconnected) and whose PLC_Script_Scan runs once per period on a scan thread
// of its own, after the signal handlers registered with bx.on_change,
// bx.on_rising and bx.on_falling. Scans are timed, late and failed scans are
// counted, and the state is published in the core/plc registers.
//
// Threads and locks, outermost first:
//   control_mutex_  serialises the host's calls that change the runtime
//                   (load, start, stop, unload, reload, forget machine);
//                   guards lua_, interp_, tp_, the handler list while no scan
//                   thread runs, the remembered script and scan_thread_. The
//                   scan thread never takes it, and no file is read while it
//                   is held. It is taken only through a ControlClaim, which
//                   first says that a call waits (control_wanted_): script
//                   code that a host call runs under the lock (a load's top
//                   level, PLC_Script_Init at start) is then ended at its next
//                   count check, so no call waits for ever on a script. The
//                   later call wins.
//   scan_mutex_     with scan_cv_: the scan thread's wait; running_ changes
//                   under it so a stop never misses the wait.
//                   Also guards host_now_ns_ and paced_wait_ns_ (host-paced
//                   scans, plc_host_pace.cpp).
//   error_mutex_    guards last_error_; may be held when registers_mutex_
//                   is taken.
//   registers_mutex_  leaf; guards registers_.
// While the scan thread runs it alone uses the Lua state and the handler
// list; every call that touches them stops and joins it first. A scan thread
// that ends because its script ran out of memory closes the state itself.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lua.hpp>

#include "scripting/script_memory.h"

class BxInterp;
class BxTP;
class BxIO;
class BxIOPoint;

// One registration of bx.on_change, bx.on_rising or bx.on_falling.
struct BxSignalHandler {
  enum Kind : int { change = 0, rising = 1, falling = 2 };
  std::string source;  // signal name, or "device/pin" when point is set
  bool point = false;
  int kind = change;
  int function_ref = LUA_NOREF;
  int32_t debounce_ms = 0;
  bool first_sample_taken = false;
  bool accepted_state = false;
  bool raw_state = false;
  int64_t raw_change_ns = 0;  // 0 before the first sample
};

class BxPlcRuntime {
 public:
  static constexpr size_t kMaxHandlers = 128;

  // The one runtime of the process.
  static BxPlcRuntime& instance();
  ~BxPlcRuntime();

  int load_file(BxInterp* interp, BxTP* tp, const char* path, int period_ms);
  int load_source(BxInterp* interp, BxTP* tp, const char* text, size_t length, const char* name,
                  int period_ms);
  int start();
  void stop();
  void unload();
  int reload();
  bool running() const { return running_.load(std::memory_order_acquire); }
  // On the scan thread after a stop: the scan under way is being ended.
  bool abandoning_scan() const;
  void driver_reconnected();
  // Host-paced scans (plc_host_pace.cpp): with on, the next start paces the
  // scans, and dates the handlers' samples, on the host's clock, which moves
  // only by host_time; off, on this computer's.
  void pace_by_host(bool on) { pace_by_host_.store(on); }
  // Moves the host's clock to ns (never back) and returns once every scan due
  // by then ran and the scan thread waits for a later one, or the loop ended.
  void host_time(int64_t ns);
  uint64_t scan_count() const { return scan_count_.load(); }
  void create_registers(BxTP* tp);
  // The planner or interpreter is about to be destroyed: a runtime using it
  // stops and unloads, and reload refuses until a new load.
  void forget_machine(BxTP* tp, BxInterp* interp);

  std::string last_error() const;
  int error_count() const { return error_count_.load(); }
  int overrun_count() const { return overrun_count_.load(); }
  double last_scan_ms() const { return last_scan_ms_.load(); }
  int period_ms() const { return period_ms_.load(); }
  // What the next load's state may hold (lower only in tests).
  void set_memory_limit(size_t bytes) { memory_limit_.store(bytes); }

  // The count hook's question, on the thread that runs the script.
  enum class HookVerdict {
    go_on,
    scan_stopped,  // the PLC was stopped during a scan
    host_stopped,  // another host call waits for the control lock
    late,          // the running scan made the late-scan rule disable the PLC
  };
  // Counts the running scan late when it is, then answers; notes why a
  // script it ends was ended.
  HookVerdict hook_verdict();
  // Without counting anything: the script on the calling thread is being
  // ended (stopped, disabled late, or another host call waits for control).
  bool script_must_end() const;

  // Signal handlers (plc_handlers.cpp). add_handler runs on the thread that
  // runs the script; false with the refusal text when refused.
  bool add_handler(lua_State* L, BxSignalHandler handler, std::string* refusal);
  bool evaluate_handlers();
  void drop_handlers();

 private:
  BxPlcRuntime() = default;

  void reset(BxInterp* interp, BxTP* tp, int period_ms);
  int load(BxInterp* interp, BxTP* tp, const std::string& content, const std::string& name,
           const std::string* folder);
  // A script file as read before control_mutex_ is taken.
  struct ScriptText {
    bool read = false;
    std::string text;
    std::string error;  // "cannot open <path>" and why, when not read
  };
  static ScriptText read_script(const char* path);
  int load_file_locked(BxInterp* interp, BxTP* tp, const char* path, int period_ms, const ScriptText& script);
  int reload_locked(const ScriptText& script);
  int load_source_locked(BxInterp* interp, BxTP* tp, const char* text, size_t length, const char* name,
                         int period_ms);
  int start_locked();
  void stop_locked();
  void close_state();
  bool call_global(const char* name);
  // After a protected call of the script: true when it succeeded; otherwise
  // reports the failure as what's ("<what> failed: <message>") unless a stop
  // or the late-scan rule ended it.
  bool finish_call(lua_State* L, int status, const std::string& what);
  void scan_loop();
  bool scan_once(int period, int* consecutive_errors);
  // The scan thread's wait for the host's clock to reach the next deadline
  // (moved a period on, or to now when that lies behind).
  void wait_for_host_time(int64_t& deadline_ns, int period_ms);
  // Now on the clock the scans are paced on, for the handlers' debounce.
  int64_t scan_clock_ns() const;
  // From the count hook: the running scan (begun at scan_started_ns_) counts
  // late once more when this is a later period than it was last counted in.
  // True when the PLC is disabled for it.
  bool count_late_scans(int64_t now_ns);
  // One late scan of that length: counters, the note, the late-scan rule.
  bool count_late_scan(int64_t elapsed_ns, int64_t now_ns);
  // The worst scan time, and the last one when the scan has finished; the
  // time in ms.
  double note_scan_time(int64_t elapsed_ns, bool finished);
  // The answer of hook_verdict and script_must_end, with no side effect.
  HookVerdict verdict() const;
  // After a script ran out of memory: no script is left loaded.
  void unload_spent_script();
  void publish_registers();
  void set_last_error(const std::string& text);
  void create_registers_locked(BxTP* tp);
  bool on_scan_thread() const;

  class ControlClaim;
  mutable std::mutex control_mutex_;
  std::atomic<int> control_wanted_{0};  // host calls waiting for control_mutex_
  lua_State* lua_ = nullptr;
  std::string script_name_;  // of the loaded script
  BxInterp* interp_ = nullptr;
  BxTP* tp_ = nullptr;
  std::vector<BxSignalHandler> handlers_;
  std::thread scan_thread_;
  std::atomic<std::thread::id> scan_thread_id_{};

  // What reload loads again.
  std::string remembered_path_;
  std::string remembered_source_;
  bool has_remembered_source_ = false;
  std::string remembered_name_;
  bool machine_gone_ = false;
  // interp_ and tp_ for forget_machine, which must not wait on a script of
  // another machine.
  std::atomic<BxInterp*> machine_interp_{nullptr};
  std::atomic<BxTP*> machine_tp_{nullptr};
  std::atomic<size_t> memory_limit_{kBxScriptMemoryLimit};

  // Of the thread that runs the script now: why the count hook ended it, and
  // whether it ran out of memory.
  enum class EndCause { none, stopped, late };
  EndCause end_cause_ = EndCause::none;
  bool ran_out_ = false;

  // The scan thread's own: the scan under way and the late-scan rule.
  int64_t scan_started_ns_ = 0;  // 0 between scans
  int scan_period_ = 0;
  int scan_late_seen_ = 0;  // the latest period this scan was counted late in (0: none)
  int consecutive_overruns_ = 0;
  int64_t last_overrun_note_ns_ = 0;
  bool late_disabled_ = false;

  std::mutex scan_mutex_;
  std::condition_variable scan_cv_;
  std::atomic<bool> running_{false};
  std::atomic<bool> driver_reconnected_{false};
  std::atomic<int> period_ms_{20};
  // Host-paced scans: asked for, and taken by the running loop at its start.
  std::atomic<bool> pace_by_host_{false};
  std::atomic<bool> scans_paced_{false};
  static constexpr int64_t kNoPacedWait = -1;
  std::atomic<int64_t> host_now_ns_{0};   // written under scan_mutex_
  int64_t paced_wait_ns_ = kNoPacedWait;  // the deadline the scan thread waits for

  std::atomic<uint64_t> scan_count_{0};
  std::atomic<int> error_count_{0};
  std::atomic<int> overrun_count_{0};
  std::atomic<double> last_scan_ms_{0.0};
  std::atomic<double> worst_scan_ms_{0.0};

  mutable std::mutex error_mutex_;
  std::string last_error_;  // at most 511 bytes

  // The core/plc registers, replaced by create_registers while the scan
  // thread may publish.
  struct Registers {
    BxIO* io = nullptr;
    BxTP* owner = nullptr;
    BxIOPoint* running = nullptr;
    BxIOPoint* scan_ms = nullptr;
    BxIOPoint* scan_max_ms = nullptr;
    BxIOPoint* period_ms = nullptr;
    BxIOPoint* errors = nullptr;
    BxIOPoint* overruns = nullptr;
    BxIOPoint* last_error = nullptr;
  };
  mutable std::mutex registers_mutex_;  // leaf; guards registers_
  Registers registers_;
};

// Debounce and edge detection of one sample taken at now_ns (monotonic);
// true when the handler fires.
bool bx_accept_handler_sample(BxSignalHandler& handler, bool value, int64_t now_ns);

// The scan period of the process's PLC runtime in ms.
int bx_plc_period_ms();
