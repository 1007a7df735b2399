#include "scripting/plc_runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "io/io_catalogue.h"
#include "planner/planner.h"
#include "platform/clock.h"
#include "platform/regular_file.h"
#include "scripting/bx_module.h"
#include "scripting/script_context.h"
#include "scripting/script_files.h"
#include "scripting/script_memory.h"
#include "scripting/script_trace.h"
#include "scripting/text_format.h"

namespace {

constexpr size_t kLastErrorMax = 511;
constexpr size_t kMaxScriptBytes = size_t{16} << 20;
constexpr int kDisableAfterErrors = 10;
constexpr int kDisableAfterOverruns = 50;
constexpr int64_t kOverrunNoteEveryNs = 5'000'000'000;

constexpr const char* kHostStopText = "stopped part-way: the PLC was stopped, unloaded or loaded again";

// Every piece of the PLC's Lua runs under this count hook: a scan ends once
// the PLC is stopped or the late-scan rule disables it, script code run on a
// host thread ends once another host call waits for control, and a script
// past its memory limit fails. The hook raises only after every C++ object
// of the question is gone.
void plc_hook(lua_State* L, lua_Debug* ar) {
  switch (BxPlcRuntime::instance().hook_verdict()) {
    case BxPlcRuntime::HookVerdict::go_on:
      break;
    case BxPlcRuntime::HookVerdict::scan_stopped:
      raise_in_hook(L, ar, "the PLC was stopped during this scan");
    case BxPlcRuntime::HookVerdict::host_stopped:
      raise_in_hook(L, ar, kHostStopText);
    case BxPlcRuntime::HookVerdict::late:
      raise_in_hook(L, ar, "the scan overran its period too often");
  }
  check_script_memory(L, ar);
}

// The whole periods a scan of this length has taken past its own: 0 while
// it is within its period.
int late_periods(int64_t elapsed_ns, int period_ms) {
  const int64_t period_ns = static_cast<int64_t>(period_ms) * 1'000'000;
  if (period_ns <= 0 || elapsed_ns <= period_ns) return 0;
  const int64_t whole = elapsed_ns / period_ns;
  return whole > INT32_MAX ? INT32_MAX : static_cast<int>(whole);
}

int clamp_period(int period_ms) {
  if (period_ms <= 0) return 20;
  if (period_ms < 5) return 5;
  if (period_ms > 1000) return 1000;
  return period_ms;
}

}  // namespace

// A host call that changes the runtime: says that it waits before it takes
// the control lock, so script code that another host call runs under the
// lock ends at its next count check (see the lock notes in the header).
class BxPlcRuntime::ControlClaim {
 public:
  explicit ControlClaim(BxPlcRuntime& runtime) : runtime_(runtime) {
    runtime_.control_wanted_.fetch_add(1);
    try {
      runtime_.control_mutex_.lock();
    } catch (...) {
      runtime_.control_wanted_.fetch_sub(1);
      throw;
    }
    runtime_.control_wanted_.fetch_sub(1);
  }
  ~ControlClaim() { runtime_.control_mutex_.unlock(); }
  ControlClaim(const ControlClaim&) = delete;
  ControlClaim& operator=(const ControlClaim&) = delete;

 private:
  BxPlcRuntime& runtime_;
};

BxPlcRuntime& BxPlcRuntime::instance() {
  // The trace slots are made first so they outlive the runtime, whose
  // destructor stops a scan thread that may still report.
  bx_trace_init();
  static BxPlcRuntime runtime;
  return runtime;
}

BxPlcRuntime::~BxPlcRuntime() {
  ControlClaim claim(*this);
  stop_locked();
  drop_handlers();
  close_state();
}

int bx_plc_period_ms() { return BxPlcRuntime::instance().period_ms(); }

bool BxPlcRuntime::abandoning_scan() const { return !running() && on_scan_thread(); }

bool BxPlcRuntime::on_scan_thread() const { return scan_thread_id_.load() == std::this_thread::get_id(); }

// ---- errors and registers ----

void BxPlcRuntime::set_last_error(const std::string& text) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  last_error_ = text.substr(0, kLastErrorMax);
  std::lock_guard<std::mutex> registers(registers_mutex_);
  if (registers_.io != nullptr && registers_.last_error != nullptr) {
    registers_.io->write_text(registers_.last_error, last_error_);
  }
}

std::string BxPlcRuntime::last_error() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return last_error_;
}

void BxPlcRuntime::publish_registers() {
  std::lock_guard<std::mutex> lock(registers_mutex_);
  const Registers& r = registers_;
  if (r.running != nullptr) r.running->write(running() ? 1.0 : 0.0);
  if (r.scan_ms != nullptr) r.scan_ms->write(last_scan_ms_.load());
  if (r.scan_max_ms != nullptr) r.scan_max_ms->write(worst_scan_ms_.load());
  if (r.period_ms != nullptr) r.period_ms->write(period_ms_.load());
  if (r.errors != nullptr) r.errors->write(error_count_.load());
  if (r.overruns != nullptr) r.overruns->write(overrun_count_.load());
}

void BxPlcRuntime::create_registers(BxTP* tp) {
  // Without the control lock: making registers never waits on a script.
  create_registers_locked(tp);
}

void BxPlcRuntime::create_registers_locked(BxTP* tp) {
  BxIO* io = tp != nullptr ? tp->io() : nullptr;
  if (io == nullptr) return;
  auto make = [io](const char* path, const char* description) {
    return io->reg_by_id(io->reg_create(path, description, false));
  };
  Registers next;
  next.io = io;
  next.owner = tp;
  next.running = make("core/plc/Running", "PLC scanning (1/0)");
  next.scan_ms = make("core/plc/ScanMs", "Last scan duration (ms)");
  next.scan_max_ms = make("core/plc/ScanMaxMs", "Worst scan since load (ms)");
  next.period_ms = make("core/plc/PeriodMs", "Configured scan period (ms)");
  next.errors = make("core/plc/Errors", "Scan faults since load");
  next.overruns = make("core/plc/Overruns", "Late scans since load");
  next.last_error = make("core/plc/LastError", "Most recent PLC failure");
  {
    std::lock_guard<std::mutex> registers(registers_mutex_);
    registers_ = next;
  }
  publish_registers();
  if (next.last_error != nullptr) io->write_text(next.last_error, "");
}

// ---- load ----

void BxPlcRuntime::close_state() {
  close_script_state(lua_);
  lua_ = nullptr;
}

void BxPlcRuntime::reset(BxInterp* interp, BxTP* tp, int period_ms) {
  stop_locked();
  drop_handlers();
  close_state();
  scan_count_.store(0);
  error_count_.store(0);
  overrun_count_.store(0);
  last_scan_ms_.store(0.0);
  worst_scan_ms_.store(0.0);
  {
    // Registers of another machine's catalogue are not ours to write any more.
    std::lock_guard<std::mutex> registers(registers_mutex_);
    if (registers_.owner != tp) registers_ = Registers();
  }
  create_registers_locked(tp);
  set_last_error("");
  interp_ = interp;
  tp_ = tp;
  machine_interp_.store(interp);
  machine_tp_.store(tp);
  machine_gone_ = false;
  period_ms_.store(clamp_period(period_ms));
  publish_registers();
}

BxPlcRuntime::ScriptText BxPlcRuntime::read_script(const char* path) {
  ScriptText script;
  if (path == nullptr || path[0] == '\0') return script;
  const bx::platform::FileRead read = bx::platform::read_regular_file(path, script.text, kMaxScriptBytes);
  script.read = read.ok();
  const std::string why = read.why();
  if (!script.read) script.error = std::string("cannot open ") + path + (why.empty() ? "" : " (" + why + ")");
  return script;
}

int BxPlcRuntime::load_file(BxInterp* interp, BxTP* tp, const char* path, int period_ms) {
  // Read before the lock is taken: a slow file never holds up a stop, a
  // reload or a machine that closes.
  const ScriptText script = read_script(path);
  ControlClaim claim(*this);
  return load_file_locked(interp, tp, path, period_ms, script);
}

int BxPlcRuntime::load_file_locked(BxInterp* interp, BxTP* tp, const char* path, int period_ms,
                                   const ScriptText& script) {
  reset(interp, tp, period_ms);
  if (path == nullptr || path[0] == '\0') {
    set_last_error("no PLC script path given");
    return 0;
  }
  remembered_path_ = path;
  remembered_source_.clear();
  has_remembered_source_ = false;
  if (!script.read) {
    set_last_error(script.error);
    return 0;
  }
  const std::string folder = folder_of(path);
  return load(interp, tp, script.text, path, &folder);
}

int BxPlcRuntime::load_source(BxInterp* interp, BxTP* tp, const char* text, size_t length, const char* name,
                              int period_ms) {
  ControlClaim claim(*this);
  return load_source_locked(interp, tp, text, length, name, period_ms);
}

int BxPlcRuntime::load_source_locked(BxInterp* interp, BxTP* tp, const char* text, size_t length,
                                     const char* name, int period_ms) {
  reset(interp, tp, period_ms);
  if (text == nullptr) {
    set_last_error("no PLC script source given");
    return 0;
  }
  remembered_path_.clear();
  // The text may be the remembered one itself (reload): copy before assigning.
  std::string source(text, length);
  remembered_source_ = std::move(source);
  has_remembered_source_ = true;
  remembered_name_ = name != nullptr && name[0] != '\0' ? name : "plc.lua";
  const std::string content = remembered_source_;
  const std::string script_name = remembered_name_;
  return load(interp, tp, content, script_name, nullptr);
}

int BxPlcRuntime::load(BxInterp* interp, BxTP* tp, const std::string& content, const std::string& name,
                       const std::string* folder) {
  lua_State* L = new_script_state(memory_limit_.load());
  if (L == nullptr) {
    set_last_error("out of memory creating the PLC Lua state");
    return 0;
  }
  luaL_openlibs(L);
  lua_pushnil(L);
  lua_setglobal(L, "debug");
  if (folder != nullptr) {
    set_module_paths(L, {*folder, modules_dir_for(*folder)});
  } else {
    set_module_paths(L, {});
  }
  read_files_through_platform(L);
  keep_stops_uncaught(L);
  keep_finalizers_out(L);
  set_script_context(L, interp, tp, BxScriptKind::plc);
  open_bx_module(L, true);
  lua_sethook(L, plc_hook, LUA_MASKCOUNT, kBxHookInstructions);
  lua_ = L;
  script_name_ = name;

  auto refuse = [this](const std::string& error, const std::string& message) {
    set_last_error(error);
    plc_trace(message, true);
    drop_handlers();
    close_state();
    return 0;
  };
  const std::string chunk_name = "@" + name;
  if (luaL_loadbufferx(L, content.data(), content.size(), chunk_name.c_str(), nullptr) != LUA_OK) {
    const std::string message = lua_error_text(L, "unknown Lua error");
    lua_pop(L, 1);
    return refuse(message, "cannot load " + name + ": " + message);
  }
  end_cause_ = EndCause::none;
  const int status = lua_pcall(L, 0, 0, 0);
  (void)take_script_memory_failure(L, status);  // a failed load closes the state anyway
  // Also after a top level that returned: a host call that asked for control
  // while it sat in one long library call was never seen by the count hook.
  if (status == LUA_OK && !on_scan_thread() && script_must_end()) {
    const std::string message = name + ": " + kHostStopText;
    return refuse(message, name + " did not finish loading: " + message);
  }
  if (status != LUA_OK) {
    const std::string message = script_error_text(L, status, name, "unknown Lua error");
    lua_pop(L, 1);
    if (end_cause_ == EndCause::stopped) return refuse(message, name + " did not finish loading: " + message);
    return refuse(message, name + " failed to run: " + message);
  }
  lua_getglobal(L, "PLC_Script_Scan");
  const bool has_scan = lua_isfunction(L, -1);
  lua_pop(L, 1);
  if (!has_scan) {
    const std::string text = name + " defines no PLC_Script_Scan() function";
    return refuse(text, text);
  }
  return 1;
}

int BxPlcRuntime::reload() {
  std::string path;
  {
    ControlClaim claim(*this);
    path = remembered_path_;
  }
  for (;;) {
    // The file is read with the lock released; a load that came meanwhile
    // changes what is reloaded.
    const ScriptText script = read_script(path.c_str());
    ControlClaim claim(*this);
    if (remembered_path_ == path) return reload_locked(script);
    path = remembered_path_;
  }
}

int BxPlcRuntime::reload_locked(const ScriptText& script) {
  if (machine_gone_) {
    set_last_error("the machine of the PLC script was closed — load the script again");
    return 0;
  }
  if (!remembered_path_.empty()) {
    const std::string path = remembered_path_;
    if (load_file_locked(interp_, tp_, path.c_str(), period_ms_.load(), script) == 0) return 0;
    return start_locked();
  }
  if (has_remembered_source_) {
    const std::string source = remembered_source_;
    const std::string name = remembered_name_;
    if (load_source_locked(interp_, tp_, source.data(), source.size(), name.c_str(), period_ms_.load()) ==
        0) {
      return 0;
    }
    return start_locked();
  }
  set_last_error("no PLC script to reload");
  return 0;
}

void BxPlcRuntime::unload() {
  if (on_scan_thread()) {
    stop();  // the state is in use by this very thread: only ask the loop to end
    return;
  }
  ControlClaim claim(*this);
  stop_locked();
  drop_handlers();
  close_state();
}

void BxPlcRuntime::forget_machine(BxTP* tp, BxInterp* interp) {
  // Another machine's script, still loading or starting, is left alone.
  if ((tp != nullptr && tp == machine_tp_.load()) ||
      (interp != nullptr && interp == machine_interp_.load())) {
    ControlClaim claim(*this);
    const bool ours = (tp != nullptr && tp == tp_) || (interp != nullptr && interp == interp_);
    if (ours) {
      stop_locked();
      drop_handlers();
      close_state();
      interp_ = nullptr;
      tp_ = nullptr;
      machine_interp_.store(nullptr);
      machine_tp_.store(nullptr);
      machine_gone_ = true;
    }
  }
  std::lock_guard<std::mutex> registers(registers_mutex_);
  if (tp != nullptr && registers_.owner == tp) registers_ = Registers();
}

// ---- start, stop, scan ----

BxPlcRuntime::HookVerdict BxPlcRuntime::verdict() const {
  if (on_scan_thread()) {
    if (!running()) return HookVerdict::scan_stopped;
    return late_disabled_ ? HookVerdict::late : HookVerdict::go_on;
  }
  return control_wanted_.load() > 0 ? HookVerdict::host_stopped : HookVerdict::go_on;
}

BxPlcRuntime::HookVerdict BxPlcRuntime::hook_verdict() {
  if (on_scan_thread() && running() && !late_disabled_ && scan_started_ns_ != 0) {
    try {
      (void)count_late_scans(bx::platform::monotonic_ns());
    } catch (...) {
      // No memory for the report: the count is taken again at the next check.
    }
  }
  const HookVerdict v = verdict();
  if (v == HookVerdict::late) {
    end_cause_ = EndCause::late;
  } else if (v != HookVerdict::go_on) {
    end_cause_ = EndCause::stopped;
  }
  return v;
}

bool BxPlcRuntime::script_must_end() const { return verdict() != HookVerdict::go_on; }

bool BxPlcRuntime::call_global(const char* name) {
  lua_State* L = lua_;
  lua_getglobal(L, name);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return true;
  }
  end_cause_ = EndCause::none;
  return finish_call(L, lua_pcall(L, 0, 0, 0), std::string(name) + "()");
}

bool BxPlcRuntime::finish_call(lua_State* L, int status, const std::string& what) {
  const bool ran_out = take_script_memory_failure(L, status);
  // As at load: script code run on a host thread that returned while another
  // host call asked for control ends as stopped (a scan ends by its loop).
  if (status == LUA_OK && !on_scan_thread() && script_must_end()) {
    const std::string message = script_name_ + ": " + kHostStopText;
    set_last_error(message);
    plc_trace(what + " did not finish: " + message, true);
    return false;
  }
  if (status == LUA_OK) return true;
  const std::string message = script_error_text(L, status, script_name_, "unknown Lua error");
  lua_pop(L, 1);
  // Ended by the late-scan rule: reported there.
  if (end_cause_ == EndCause::late) return false;
  // Ended by a stop during a scan: not a fault of the script.
  if (abandoning_scan() || (end_cause_ == EndCause::stopped && on_scan_thread())) return false;
  if (end_cause_ == EndCause::stopped) {
    set_last_error(message);
    plc_trace(what + " did not finish: " + message, true);
    return false;
  }
  if (ran_out) ran_out_ = true;
  set_last_error(message);
  plc_trace(what + " failed: " + message, true);
  return false;
}

void BxPlcRuntime::unload_spent_script() {
  ran_out_ = false;
  plc_trace("unloaded — the script ran out of memory; fix it and load it again", true);
  drop_handlers();
  close_state();
}

int BxPlcRuntime::start() {
  if (on_scan_thread()) return running() ? 1 : 0;
  ControlClaim claim(*this);
  return start_locked();
}

int BxPlcRuntime::start_locked() {
  if (running()) return 1;
  // A loop that ended by itself; it may have closed the state.
  if (scan_thread_.joinable()) scan_thread_.join();
  if (lua_ == nullptr) {
    set_last_error("no PLC script loaded");
    return 0;
  }
  driver_reconnected_.store(false);
  drop_handlers();
  ran_out_ = false;
  if (!call_global("PLC_Script_Init")) {
    if (ran_out_) unload_spent_script();
    return 0;
  }
  {
    std::lock_guard<std::mutex> scan(scan_mutex_);
    running_.store(true, std::memory_order_release);
    scans_paced_.store(pace_by_host_.load());
    paced_wait_ns_ = kNoPacedWait;
  }
  publish_registers();
  try {
    scan_thread_ = std::thread([this] { scan_loop(); });
  } catch (const std::system_error& e) {
    running_.store(false, std::memory_order_release);
    set_last_error(std::string("cannot start the PLC scan thread: ") + e.what());
    publish_registers();
    return 0;
  }
  return 1;
}

void BxPlcRuntime::stop() {
  if (on_scan_thread()) {
    // A join from the scan thread itself cannot be: end the loop, and let the
    // next start or stop from a host thread join it.
    std::lock_guard<std::mutex> scan(scan_mutex_);
    running_.store(false, std::memory_order_release);
    scan_cv_.notify_all();
    return;
  }
  ControlClaim claim(*this);
  stop_locked();
}

void BxPlcRuntime::stop_locked() {
  {
    std::lock_guard<std::mutex> scan(scan_mutex_);
    running_.store(false, std::memory_order_release);
  }
  scan_cv_.notify_all();
  if (scan_thread_.joinable()) scan_thread_.join();
  publish_registers();
}

void BxPlcRuntime::driver_reconnected() {
  driver_reconnected_.store(true);
  std::lock_guard<std::mutex> scan(scan_mutex_);
  scan_cv_.notify_all();
}

void BxPlcRuntime::scan_loop() {
  scan_thread_id_.store(std::this_thread::get_id());
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now();
  int consecutive_errors = 0;
  consecutive_overruns_ = 0;
  late_disabled_ = false;
  ran_out_ = false;
  last_overrun_note_ns_ = bx::platform::monotonic_ns() - 60'000'000'000;
  const bool paced = scans_paced_.load();
  int64_t host_deadline = host_now_ns_.load();
  while (running()) {
    const int period = period_ms_.load();
    if (driver_reconnected_.exchange(false)) {
      plc_trace("driver reconnected — re-running PLC_Script_Init()", false);
      drop_handlers();
      if (!call_global("PLC_Script_Init")) {
        if (running()) plc_trace("disabled — PLC_Script_Init() failed after reconnect", true);
        break;
      }
    }
    if (!scan_once(period, &consecutive_errors)) break;
    if (paced) {
      wait_for_host_time(host_deadline, period);
      continue;
    }
    deadline += std::chrono::milliseconds(period);
    const auto now = Clock::now();
    if (deadline < now) deadline = now;  // a late scan is not made up by faster ones
    std::unique_lock<std::mutex> scan(scan_mutex_);
    scan_cv_.wait_until(scan, deadline, [&] { return !running() || Clock::now() >= deadline; });
  }
  // Closed here, while this thread still owns the state: what a runaway
  // script held is released at once, not at the host's next call.
  if (ran_out_) unload_spent_script();
  {
    std::lock_guard<std::mutex> scan(scan_mutex_);
    running_.store(false, std::memory_order_release);
  }
  scan_cv_.notify_all();  // a host waiting for its scans
  publish_registers();
  scan_thread_id_.store(std::thread::id());
}

double BxPlcRuntime::note_scan_time(int64_t elapsed_ns, bool finished) {
  const double ms = static_cast<double>(elapsed_ns) / 1'000'000.0;
  // The last scan is the last one that ended: a scan still running counts
  // only towards the worst.
  if (finished) last_scan_ms_.store(ms);
  if (ms > worst_scan_ms_.load()) worst_scan_ms_.store(ms);
  return ms;
}

bool BxPlcRuntime::count_late_scans(int64_t now_ns) {
  const int64_t elapsed = now_ns - scan_started_ns_;
  const int period_index = late_periods(elapsed, scan_period_);
  if (period_index <= scan_late_seen_) return false;
  // One for this period only: a scan that waited many periods in a bx call
  // (or one library call) and is back in Lua is one late scan, not one per
  // period it waited.
  scan_late_seen_ = period_index;
  return count_late_scan(elapsed, now_ns);
}

bool BxPlcRuntime::count_late_scan(int64_t elapsed_ns, int64_t now_ns) {
  overrun_count_.fetch_add(1);
  ++consecutive_overruns_;
  const double duration = note_scan_time(elapsed_ns, false);
  if (now_ns - last_overrun_note_ns_ > kOverrunNoteEveryNs) {
    plc_trace("scan overran its period — " + bx_fixed(duration, 1) + " ms of a " +
                  std::to_string(scan_period_) + " ms budget (" + std::to_string(consecutive_overruns_) +
                  " in a row). The PLC is now running slower than configured.",
              true);
    last_overrun_note_ns_ = now_ns;
  }
  if (consecutive_overruns_ >= kDisableAfterOverruns) {
    const std::string text = "disabled — " + std::to_string(consecutive_overruns_) +
                             " consecutive scans overran the " + std::to_string(scan_period_) +
                             " ms period (last " + bx_fixed(duration, 1) +
                             " ms). The script cannot finish in time; shorten it or raise the period.";
    plc_trace(text, true);
    set_last_error(text);
    late_disabled_ = true;
  }
  publish_registers();
  return late_disabled_;
}

// One scan: handlers, PLC_Script_Scan, timing and the disabling rules. False
// when the runtime disables itself. A scan still running Lua past its period
// is counted late by the count hook while it runs, once for each period in
// which the hook finds it so.
bool BxPlcRuntime::scan_once(int period, int* consecutive_errors) {
  scan_count_.fetch_add(1);
  scan_period_ = period;
  scan_late_seen_ = 0;
  const int64_t t0 = bx::platform::monotonic_ns();
  scan_started_ns_ = t0;
  const bool handlers_ok = evaluate_handlers();
  const bool scan_ok = late_disabled_ || call_global("PLC_Script_Scan");
  const int64_t t1 = bx::platform::monotonic_ns();
  scan_started_ns_ = 0;
  if (!running()) return false;  // stopped during the scan: nothing to count
  if (late_disabled_) return false;
  (void)note_scan_time(t1 - t0, true);

  // A late scan the hook did not count while it ran is counted once here.
  if (late_periods(t1 - t0, period) == 0) {
    consecutive_overruns_ = 0;
  } else if (scan_late_seen_ == 0 && count_late_scan(t1 - t0, t1)) {
    return false;
  }

  if (handlers_ok && scan_ok) {
    *consecutive_errors = 0;
  } else {
    error_count_.fetch_add(1);
    if (ran_out_) {
      // The memory stays held while the script is loaded: no second try.
      publish_registers();
      return false;
    }
    if (++*consecutive_errors >= kDisableAfterErrors) {
      plc_trace("disabled after 10 consecutive scan errors — fix the script and reload the profile", true);
      publish_registers();
      return false;
    }
  }
  publish_registers();
  return true;
}
