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
//                   (load, start, stop, unload, reload, create registers,
//                   forget machine); guards lua_, interp_, tp_, the handler
//                   list while no scan thread runs, the remembered script and
//                   scan_thread_. The scan thread never takes it, and no
//                   file is read while it is held.
//   scan_mutex_     with scan_cv_: the scan thread's wait; running_ changes
//                   under it so a stop never misses the wait.
//   error_mutex_    guards last_error_; may be held when registers_mutex_
//                   is taken.
//   registers_mutex_  leaf; guards registers_.
// While the scan thread runs it alone uses the Lua state and the handler
// list; every call that touches them stops and joins it first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lua.hpp>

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
  void create_registers(BxTP* tp);
  // The planner or interpreter is about to be destroyed: a runtime using it
  // stops and unloads, and reload refuses until a new load.
  void forget_machine(BxTP* tp, BxInterp* interp);

  std::string last_error() const;
  int error_count() const { return error_count_.load(); }
  int overrun_count() const { return overrun_count_.load(); }
  double last_scan_ms() const { return last_scan_ms_.load(); }
  int period_ms() const { return period_ms_.load(); }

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
  void scan_loop();
  bool scan_once(int period, int* consecutive_errors, int* consecutive_overruns,
                 int64_t* last_overrun_note_ns);
  void publish_registers();
  void set_last_error(const std::string& text);
  void create_registers_locked(BxTP* tp);
  bool on_scan_thread() const;

  mutable std::mutex control_mutex_;
  lua_State* lua_ = nullptr;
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

  std::mutex scan_mutex_;
  std::condition_variable scan_cv_;
  std::atomic<bool> running_{false};
  std::atomic<bool> driver_reconnected_{false};
  std::atomic<int> period_ms_{20};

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
