// Opening and closing machines. An open builds everything one machine needs in
// a fixed order (core version, file version, per-board copy, planner,
// interpreter, script engine, hooks, driver, threads); any failure takes back
// what was built, so a failed open leaves no handle, module, hook or thread
// behind. A close stops the machine and takes it apart in the order the
// driver expects.

#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "bx_diag_keys.h"
#include "platform/dynamic_library.h"
#include "platform/regular_file.h"
#include "sdk/api_edge.h"
#include "sdk/board_files.h"
#include "sdk/commands.h"
#include "sdk/core_hooks.h"
#include "sdk/diagnostics.h"
#include "sdk/errors.h"
#include "sdk/machine.h"
#include "sdk/machine_handles.h"
#include "sdk/machine_open.h"
#include "sdk/messages.h"
#include "sdk/process_state.h"
#include "sdk/text_checks.h"
#include "sdk/threads.h"

namespace fs = std::filesystem;

namespace bx::sdk {
namespace {

constexpr const char* kSdkVersion = "1.3.0";
constexpr const char* kNeededCore = "0.18.0";
constexpr std::array<int, 3> kNeededCoreVersion{0, 18, 0};

// The address an open reserved until its machine is registered (which drops
// the reservation) or the open fails.
class IpReservation {
 public:
  explicit IpReservation(std::string ip) : ip_(std::move(ip)) {}
  ~IpReservation() {
    if (ip_.empty()) return;
    MachineRegistry& r = machine_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = std::find(r.reserved_ips.begin(), r.reserved_ips.end(), ip_);
    if (it != r.reserved_ips.end()) r.reserved_ips.erase(it);
  }
  IpReservation(const IpReservation&) = delete;
  IpReservation& operator=(const IpReservation&) = delete;

 private:
  std::string ip_;
};

// False when another open handle has, or an open under way reserved, ip.
bool reserve_ip(const std::string& ip) {
  MachineRegistry& r = machine_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const BxSdkMachine* m : r.machines) {
    if (m->target_ip == ip) return false;
  }
  if (std::find(r.reserved_ips.begin(), r.reserved_ips.end(), ip) != r.reserved_ips.end()) return false;
  r.reserved_ips.push_back(ip);
  return true;
}

void unregister_machine(BxSdkMachine* m) {
  MachineRegistry& r = machine_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = std::find(r.machines.begin(), r.machines.end(), m);
  if (it != r.machines.end()) r.machines.erase(it);
}

// "Macros" beside the file; "macros" when only that one exists.
std::string macro_folder(const std::string& config_path) {
  const std::string folder = config_folder(config_path);
  std::error_code ec;
  if (!fs::is_directory(folder + "/Macros", ec) && fs::is_directory(folder + "/macros", ec))
    return folder + "/macros";
  return folder + "/Macros";
}

std::string unreadable_config_text(const std::string& path) {
  return "The config file cannot be read, is not valid JSON, or has no \"tp\" section: " + path;
}

// Steps 5 to 8 of the open: the file, the core and the file's version.
int check_file_and_core(BxSdkMachine* m) {
  // Only a regular file: a pipe would hold the open until a writer came, a
  // device would be read without end. A file this process may not read
  // passes here and is called unreadable below.
  const auto refusal = bx::platform::check_regular_file(m->config_path);
  const bool missing =
      refusal == bx::platform::FileRefusal::kCannotOpen && !bx::platform::file_stamp(m->config_path).ok;
  if (missing || refusal == bx::platform::FileRefusal::kDirectory ||
      refusal == bx::platform::FileRefusal::kNotRegular) {
    const std::string why = bx::platform::file_refusal_text(refusal);
    return set_last_error(m, BX_SDK_E_CONFIG,
                          "Config file not found: " + m->config_path + (why.empty() ? "" : " (" + why + ")"));
  }
  const char* core = bxAPI_version();
  const std::string core_text = core != nullptr ? core : "(unknown)";
  const auto have = parse_version(core_text);
  if (!have || (*have)[0] != kNeededCoreVersion[0] || version_older(*have, kNeededCoreVersion)) {
    return set_last_error(m, BX_SDK_E_CORE,
                          "libbxcore.so is version " + core_text + ", this SDK needs " + kNeededCore +
                              " or a newer " + std::to_string(kNeededCoreVersion[0]) +
                              ".x. Use the libbxcore.so from the same SDK package.");
  }
  // Read and parsed before config_mutex is taken, so a slow file holds up
  // no other open or configuration call; the loaders below find it parsed.
  const int version = bx_config_file_version(m->config_path);
  // A file that does not read as a document is no newer version: it is
  // unreadable, and says so.
  if (version == 0) return set_last_error(m, BX_SDK_E_CONFIG, unreadable_config_text(m->config_path));
  if (!bx_config_version_supported(m->config_path)) {
    return set_last_error(m, BX_SDK_E_CONFIG,
                          "The config file is from a newer version (config_version " +
                              std::to_string(version) + ") than this motion core understands.");
  }
  return BX_SDK_OK;
}

// Steps 10 to 15: planner and interpreter from the file, under config_mutex.
int create_core_objects(BxSdkMachine* m) {
  std::lock_guard<std::recursive_mutex> config(config_mutex());
  const std::string& path = m->config_path;
  if (!bxAPI_tp_config_load_json(path, &m->tp_config)) {
    return set_last_error(m, BX_SDK_E_CONFIG, unreadable_config_text(path));
  }
  m->planner = bxAPI_tp_create(m->tp_config);
  if (m->planner == nullptr)
    return set_last_error(m, BX_SDK_E_CORE, "The motion planner could not be created.");

  // The driver reads its settings from the per-board copy; the core's own
  // sections come from the file as given.
  bxAPI_tp_set_config_path(m->planner, m->effective_config_path.c_str());
  bxAPI_tp_load_motor_map_json(path, m->planner);
  bxAPI_tp_load_axis_config_json(path, m->planner);
  bxAPI_tp_load_aux_motors_json(path, m->planner);
  bxAPI_tp_load_io_bindings_json(path, m->planner);

  for (int axis = 0; axis < 2; ++axis) {
    if (!bx_tp_axis_has_limits(m->planner, axis)) {
      return set_last_error(
          m, BX_SDK_E_CONFIG,
          std::string("Axis ") + kAxisLetters[axis] +
              " has no motor speed and acceleration in the config: set \"velocity\" (mm/s) and "
              "\"acceleration\" (mm/s^2) on its motor.");
    }
  }

  BxInterpConfig interp_config;
  bxAPI_interp_config_load_json(path, &interp_config);
  BxResult<BxInterp*> made = bxAPI_create(interp_config, bx_tp_as_sink(m->planner));
  if (!made.ok()) {
    return set_last_error(m, BX_SDK_E_CORE,
                          "The G-code interpreter could not be created: " + made.error().message);
  }
  m->interp = made.value();
  bxAPI_interp_load_soft_limits_json(path, m->interp);
  return BX_SDK_OK;
}

// Steps 6 to 23 of the open, on a machine that is not registered yet.
int build_machine(BxSdkMachine* m, bool watcher_thread) {
  if (int rc = check_file_and_core(m); rc != BX_SDK_OK) return rc;
  if (int rc = make_board_config_copy(m); rc != BX_SDK_OK) return rc;
  if (int rc = create_core_objects(m); rc != BX_SDK_OK) return rc;

  bxAPI_init_lua_mcodes(m->interp, m->planner, macro_folder(m->config_path).c_str(), false);
  install_hooks_and_register(m);
  bxAPI_interp_start(m->interp, m->planner);
  if (int rc = load_motion_driver(m); rc != BX_SDK_OK) return rc;

  // The driver has set the planner up for its card; the core's probe and
  // spindle registers come after it.
  bx_create_core_registers(m->planner);
  bxAPI_tp_set_feedhold(m->planner, false);
  apply_overrides(m);
  bxAPI_set_executing_gcode_line(m->planner, 0);
  m->state = diag_has(m, bxdiag::kConnState) && diag_value(m, bxdiag::kConnState) == 0.0
                 ? BX_SDK_STATE_DISCONNECTED
                 : BX_SDK_STATE_IDLE;
  if (m->effective_config_path != m->config_path) {
    push_message(m, BX_SDK_MSG_INFO,
                 "Controller " + m->target_ip + ": its log is in " + config_folder(m->effective_config_path) +
                     "/logs");
  }
  start_machine_threads(m, watcher_thread);
  return BX_SDK_OK;
}

// Takes back a partly built machine; the sentence moves to the calling
// thread. No thread of the machine runs yet.
int fail_open(std::unique_ptr<BxSdkMachine> m, int code) {
  std::string text = last_error_text(m.get());
  unregister_machine(m.get());
  m->teardown();
  remove_hooks_if_unused();
  m.reset();
  return set_last_error(nullptr, code, std::move(text));
}

}  // namespace

int open_machine(const char* config_path, const char* target_ip, const OpenOptions& options,
                 BxSdkMachine** out) {
  if (out != nullptr) *out = nullptr;
  if (config_path == nullptr || *config_path == '\0' || out == nullptr) {
    return set_last_error(nullptr, BX_SDK_E_ARG, "bx_sdk_open: config_path and out are required.");
  }
  const std::string ip = target_ip != nullptr ? target_ip : "";
  if (!ip.empty() && !is_ip_text(ip)) {
    return set_last_error(
        nullptr, BX_SDK_E_ARG,
        "bx_sdk_open: \"" + ip +
            "\" is not an IP address like 192.168.1.20 (pass NULL for the first controller found).");
  }
  if (!ip.empty() && !reserve_ip(ip)) {
    return set_last_error(
        nullptr, BX_SDK_E_BUSY,
        "The controller at " + ip + " is already open in this program: one connection per controller.");
  }
  IpReservation reservation(ip);

  auto m = std::make_unique<BxSdkMachine>(options.clock);
  m->config_path = config_path;
  m->target_ip = ip;
  int rc;
  try {
    rc = build_machine(m.get(), options.watcher_thread);
  } catch (const std::exception& e) {
    rc = set_last_error(m.get(), BX_SDK_E_CORE, std::string("bx_sdk_open failed: ") + e.what());
  }
  if (rc != BX_SDK_OK) return fail_open(std::move(m), rc);
  *out = m.release();
  return BX_SDK_OK;
}

namespace {

// The innermost use the calling thread holds.
thread_local MachineUse* t_innermost_use = nullptr;

// Freed now, or by the last call still inside it (on the closing thread, or
// an E-Stop that came during the close).
void free_when_unused(BxSdkMachine* m) {
  MachineRegistry& r = machine_registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (m->calls_in_progress > 0) {
      m->released = true;
      return;
    }
  }
  delete m;
}

void close_machine(BxSdkMachine* m) {
  {
    MachineRegistry& r = machine_registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto it = std::find(r.machines.begin(), r.machines.end(), m);
    if (it == r.machines.end() || m->closing) return;
    // Joining the watcher from its own thread would never return.
    if (m->watcher.joinable() && m->watcher.get_id() == std::this_thread::get_id()) {
      set_last_error(
          nullptr, BX_SDK_E_STATE,
          "bx_sdk_close: called from a callback on this machine's watcher thread - close the machine "
          "from another thread.");
      return;
    }
    m->closing = true;
  }
  // The drives go off before the close waits for anything: a call still
  // running, or a callback that takes its time, keeps nothing moving. Only
  // this close tears the planner and the driver down.
  m->closing_drives_off.store(true);
  switch_drives_off(m);
  {
    MachineRegistry& r = machine_registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    // The calls of other threads finish first; this thread's own (a close
    // from a callback) return after the close.
    const int own = MachineUse::held_here(m);
    r.calls_done.wait(lock, [&] { return m->calls_in_progress - m->estops_in_close == own; });
  }
  stop_machine_for_close(m);
  unregister_machine(m);
  m->teardown();
  remove_hooks_if_unused();
  free_when_unused(m);
}

}  // namespace

MachineUse::MachineUse(BxSdkMachine* m, WhileClosing closing) noexcept {
  if (m == nullptr) return;
  try {
    MachineRegistry& r = machine_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Only the pointer is compared: a handle that is not open may be freed.
    if (std::find(r.machines.begin(), r.machines.end(), m) == r.machines.end()) return;
    if (m->closing) {
      if (closing != kEvenWhileClosing) return;
      in_close_ = true;
      ++m->estops_in_close;
    }
    ++m->calls_in_progress;
  } catch (...) {
    return;
  }
  machine_ = m;
  outer_ = t_innermost_use;
  t_innermost_use = this;
}

MachineUse::~MachineUse() {
  if (machine_ == nullptr) return;
  t_innermost_use = outer_;
  bool free_now = false;
  {
    MachineRegistry& r = machine_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    --machine_->calls_in_progress;
    if (in_close_) --machine_->estops_in_close;
    if (machine_->released) {
      free_now = machine_->calls_in_progress == 0;
    } else if (machine_->closing) {
      r.calls_done.notify_all();
    }
  }
  if (free_now) delete machine_;
}

int MachineUse::held_here(const BxSdkMachine* m) {
  int n = 0;
  for (const MachineUse* use = t_innermost_use; use != nullptr; use = use->outer_) {
    if (use->machine_ == m) ++n;
  }
  return n;
}

int refuse_handle_not_open(const char* function) {
  return set_last_error(
      nullptr, BX_SDK_E_STATE,
      std::string(function) + ": this machine is not open - it was closed, or its close is under way.");
}

int refuse_null_machine(const char* function) {
  return set_last_error(
      nullptr, BX_SDK_E_ARG,
      std::string(function) + ": the machine handle is NULL - pass the one bx_sdk_open gave.");
}

}  // namespace bx::sdk

void BxSdkMachine::send_driver_signal(int signal, uint64_t arg) { driver.signal(planner, signal, arg); }

void BxSdkMachine::teardown() {
  {
    std::lock_guard<std::mutex> path(estop_mutex);
    estop_path_open = false;
  }
  if (planner != nullptr) bxAPI_tp_abort(planner);
  if (planner != nullptr) driver.signal(planner, kDriverSignalEnable, 0);
  if (planner != nullptr && driver.stop_tp != nullptr) driver.stop_tp(planner);
  if (interp != nullptr) {
    // A macro's worker the stop gave up on is left to end on its own, and may
    // still call the hooks this library put into the core.
    if (!bxAPI_interp_stop(interp)) {
      bx::platform::keep_loaded_for_good(reinterpret_cast<const void*>(&bx_sdk_close));
    }
    bxAPI_destroy(interp);
    interp = nullptr;
  }
  if (planner != nullptr) {
    bxAPI_tp_destroy(planner);
    planner = nullptr;
  }
  driver_module.close();
  driver.clear();
}

using namespace bx::sdk;

extern "C" {

BX_SDK_API int bx_sdk_open(const char* config_path, const char* target_ip, BxSdkMachine** out) {
  return api_edge(static_cast<int>(BX_SDK_E_CORE), [&] {
    return open_machine(config_path, target_ip, OpenOptions{bx::platform::systemClock()}, out);
  });
}

BX_SDK_API void bx_sdk_close(BxSdkMachine* m) {
  if (m == nullptr) return;
  api_edge_void([&] { close_machine(m); });
}

BX_SDK_API const char* bx_sdk_version(void) { return kSdkVersion; }

BX_SDK_API const char* bx_sdk_core_version(void) {
  const char* v = bxAPI_version();
  return v != nullptr ? v : "";
}

}  // extern "C"
