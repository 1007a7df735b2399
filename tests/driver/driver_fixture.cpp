/*
 * Writes a machine profile as JSON text, starts a planner, interpreter and driver from it, and
 * reads back what the driver published. The text builders feed the Machine constructor, which
 * stores the profile in its own folder. start() then loads every part from that one file, and
 * shutdown() takes the parts down again. Driver calls go through a DriverApi table, so the same
 * Machine code runs against the loaded module or the linked components. The diag readers work on
 * the planner's io handle, which exists only between start() and shutdown().
 */
#include "driver/driver_fixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bx_diag_keys.h"
#include "platform/network_adapters.h"

namespace drivertest {

// The extras are pasted in unparsed, so each must be a bare member list such as "a": 1, "b": 2.
// The commas that join it to the fixed text are added here, and an empty extra adds none, which
// keeps the JSON valid.
std::string profileText(const std::string& tarvikExtra, const std::string& topExtra) {
  std::string text = R"({
  "config_version": 2,
  "metric_units": true,
  "machine_type": "mill",
  "tp": { "max_velocity": 100, "max_accel": 1000 },
  "axes": [
    { "axis_idx": 0, "master_motor": 0, "max_velocity": 100, "max_accel": 1000 },
    { "axis_idx": 1, "master_motor": 1, "max_velocity": 100, "max_accel": 1000 },
    { "axis_idx": 2, "master_motor": 2, "max_velocity": 50, "max_accel": 500 }
  ],
  "motors": [
    { "motor_idx": 0, "counts_per_unit": 1000 },
    { "motor_idx": 1, "counts_per_unit": 1000 },
    { "motor_idx": 2, "counts_per_unit": 1000 }
  ],
)";
  if (!topExtra.empty()) text += "  " + topExtra + ",\n";
  text += R"(  "tarvik": {
    "discovery": false,
    "deviceIp": "127.0.0.1")";
  if (!tarvikExtra.empty()) text += ",\n    " + tarvikExtra;
  text += "\n  }\n}\n";
  return text;
}

// afterPort lands directly behind the port number with no separator, so a further member in it
// must bring its own leading comma.
std::string cardLinkMembers(uint16_t port, int fifoPollMs, int linkTimeoutMs, const std::string& afterPort) {
  return "\"devicePort\": " + std::to_string(port) + afterPort +
         ", \"fifoPollMs\": " + std::to_string(fifoPollMs) +
         ", \"detectPeriodMs\": 300, \"linkTimeoutMs\": " + std::to_string(linkTimeoutMs);
}

// Motor 2 without extras gives { "motor": 2, "outputType": 1, "outputId": 2, "inputSrc": 3 }.
// Unlike millAxes' moreRecords, extra comes without a leading comma.
std::string axisRecord(int motor, const std::string& extra) {
  std::string r = "{ \"motor\": " + std::to_string(motor) +
                  ", \"outputType\": 1, \"outputId\": " + std::to_string(motor) + ", \"inputSrc\": 3";
  if (!extra.empty()) r += ", " + extra;
  return r + " }";
}

std::string millAxes(const std::string& m0, const std::string& m1, const std::string& m2,
                     const std::string& moreRecords) {
  return "\"axes\": [ " + axisRecord(0, m0) + ", " + axisRecord(1, m1) + ", " + axisRecord(2, m2) +
         moreRecords + " ]";
}

// The caller owns the planner. A refused motor map adds a test failure but still returns the
// planner, so a non-null result does not mean that the whole profile was accepted.
BxTP* plannerFromProfile(const std::string& path) {
  BxTPConfig config;
  if (!bxAPI_tp_config_load_json(path, &config)) {
    ADD_FAILURE() << "the planner settings of " << path << " were refused";
    return nullptr;
  }
  BxTP* tp = bxAPI_tp_create(config);
  if (tp == nullptr) {
    ADD_FAILURE() << "no planner was made from " << path;
    return nullptr;
  }
  bxAPI_tp_set_config_path(tp, path.c_str());
  if (!bxAPI_tp_load_motor_map_json(path, tp)) ADD_FAILURE() << "the motor map of " << path << " was refused";
  bxAPI_tp_load_axis_config_json(path, tp);
  return tp;
}

namespace {

// A missing export gives a null pointer and a non-fatal failure, so one run reports all missing
// names. The cast takes T on trust from the call site: if an export's signature changes, the type
// named there must change too.
template <typename T>
T bind(void* module, const char* name) {
  void* address = dlsym(module, name);
  if (address == nullptr) ADD_FAILURE() << "the driver module does not export " << name;
  return reinterpret_cast<T>(address);
}

}  // namespace

const DriverApi& moduleApi() {
  // The static runs its initialiser once, so a failed load or lookup is reported only in the test
  // that calls first; later tests get the same null pointers.
  static const DriverApi api = [] {
    DriverApi a;
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a test. RTLD_LOCAL
    // keeps the module's symbols from resolving references in libraries loaded later. The handle
    // is not closed, so the bound pointers stay valid.
    void* module = dlopen(TARVIK_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      ADD_FAILURE() << "cannot load the driver module: " << dlerror();
      return a;
    }
    a.name = bind<bx_driver_text_fn>(module, "bx_driver_name");
    a.version = bind<bx_driver_text_fn>(module, "bx_driver_version");
    a.start = bind<bx_driver_start_fn>(module, "bx_driver_start");
    a.stop = bind<bx_driver_stop_fn>(module, "bx_driver_stop");
    a.stopTp = bind<bx_driver_stop_tp_fn>(module, "bx_driver_stop_tp");
    a.onSignal = bind<bx_driver_on_signal_fn>(module, "bx_driver_on_signal");
    a.onSignalTp = bind<bx_driver_on_signal_tp_fn>(module, "bx_driver_on_signal_tp");
    a.detectedBoard = bind<int (*)(char*, int)>(module, "bx_tarvik_detected_board");
    a.activeTp = bind<BxTP* (*)()>(module, "bx_tarvik_active_tp");
    a.clearEncoder = bind<int (*)(BxTP*, int)>(module, "bx_tarvik_clear_encoder");
    a.readEvents = bind<int (*)(BxTP*, ScopeEvent*, int)>(module, "bx_tarvik_scope_read_events");
    return a;
  }();
  return api;
}

// Plain assignments let the compiler check each signature, which the casts in bind cannot do.
const DriverApi& linkedApi() {
  static const DriverApi api = [] {
    DriverApi a;
    a.name = bx_driver_name;
    a.version = bx_driver_version;
    a.start = bx_driver_start;
    a.stop = bx_driver_stop;
    a.stopTp = bx_driver_stop_tp;
    a.onSignal = bx_driver_on_signal;
    a.onSignalTp = bx_driver_on_signal_tp;
    a.detectedBoard = bx_tarvik_detected_board;
    a.activeTp = bx_tarvik_active_tp;
    a.clearEncoder = bx_tarvik_clear_encoder;
    a.readEvents = bx_tarvik_scope_read_events;
    return a;
  }();
  return api;
}

// api is kept by reference and must outlive the machine; the tables from moduleApi and linkedApi
// are statics and do.
Machine::Machine(const std::string& profile, const DriverApi& api) : api_(api) {
  profile_ = dir_.write("machine.json", profile).string();
  const std::string programData = (dir_.path() / "programdata").string();
  // The environment belongs to the whole process: with two machines alive, a later read of the
  // variable sees the folder of the one constructed last.
  setenv("ProgramData", programData.c_str(), 1);
  // Only loopback unless the test runs inside a network namespace it made.
  const char* netns = std::getenv("BX_NETNS");
  // Setting BX_NETNS is not enough by itself; its value must equal the id of the namespace this
  // process is in.
  if (netns == nullptr || bx::platform::network_namespace_id() != netns) {
    char ip[64];
    bx_config_get_string(profile_.c_str(), "tarvik.deviceIp", ip, sizeof ip, "");
    if (bx_config_get_bool(profile_.c_str(), "tarvik.discovery", 1) != 0 || std::string(ip) != "127.0.0.1")
      ADD_FAILURE()
          << "a test profile must use tarvik.deviceIp 127.0.0.1 without discovery outside a namespace";
  }
}

Machine::~Machine() { shutdown(); }

// A failed ASSERT leaves only this function, not the calling test. tp_ and interp_ are stored as
// soon as they exist, so shutdown() can release a start that stopped halfway.
void Machine::start() {
  ASSERT_TRUE(bx_config_version_supported(profile_));
  BxTPConfig tpConfig;
  ASSERT_TRUE(bxAPI_tp_config_load_json(profile_, &tpConfig));
  tp_ = bxAPI_tp_create(tpConfig);
  ASSERT_NE(tp_, nullptr);
  bxAPI_tp_set_config_path(tp_, profile_.c_str());
  ASSERT_TRUE(bxAPI_tp_load_motor_map_json(profile_, tp_));
  ASSERT_TRUE(bxAPI_tp_load_axis_config_json(profile_, tp_));
  bxAPI_tp_load_aux_motors_json(profile_, tp_);
  bxAPI_tp_load_io_bindings_json(profile_, tp_);
  io_ = bxAPI_tp_io(tp_);
  BxInterpConfig interpConfig;
  ASSERT_TRUE(bxAPI_interp_config_load_json(profile_, &interpConfig));
  auto made = bxAPI_create(interpConfig, bx_tp_as_sink(tp_));
  ASSERT_TRUE(made.ok()) << made.error().message;
  interp_ = made.value();
  bxAPI_interp_load_soft_limits_json(profile_, interp_);
  bxAPI_interp_start(interp_, tp_);
  api_.start(tp_);
  bx_create_core_registers(tp_);
  started_ = true;
}

void Machine::shutdown() {
  if (tp_ == nullptr) return;
  bxAPI_tp_abort(tp_);
  // After a start that failed before the driver ran, the driver is neither signalled nor stopped.
  if (started_) {
    api_.onSignalTp(tp_, BX_DRIVER_SIGNAL_ENABLE, 0, 0);
    api_.stopTp(tp_);
  }
  // The interpreter was created with the planner as its sink, so it has to go while the planner
  // still exists.
  if (interp_ != nullptr) {
    bxAPI_interp_stop(interp_);
    bxAPI_destroy(interp_);
    interp_ = nullptr;
  }
  bxAPI_tp_destroy(tp_);
  tp_ = nullptr;
  io_ = nullptr;
  started_ = false;
}

double Machine::diag(const std::string& key) const { return bxAPI_io_diag_get(io_, key.c_str()); }

bool Machine::hasDiag(const std::string& key) const { return bxAPI_io_diag_has(io_, key.c_str()); }

std::string Machine::diagText(const std::string& key) const {
  char text[1024] = {};
  bxAPI_io_diag_get_text(io_, key.c_str(), text, sizeof text);
  return text;
}

std::vector<Machine::RingEntry> Machine::ring() const {
  std::vector<RingEntry> entries;
  const auto head = static_cast<int64_t>(diag(bxdiag::kLogHead));
  // At most the last 64 sequence numbers are looked up: head 100 gives 37 to 100, head 10 gives 1
  // to 10, and head 0 gives none.
  for (int64_t s = std::max<int64_t>(1, head - 63); s <= head; ++s) {
    const std::string slot = "log." + std::to_string(s % 64) + ".";
    // Sequence 100 lives in slot 36, which sequence 164 will reuse. A slot whose stored number
    // differs holds another entry and is skipped.
    if (static_cast<int64_t>(diag(slot + "seq")) != s) continue;
    entries.push_back({s, static_cast<int>(diag(slot + "level")), static_cast<int>(diag(slot + "code")),
                       diagText(slot + "message")});
  }
  return entries;
}

// The message must match in full, not in part, and an empty text accepts any message with the
// code. An entry already pushed out of the ring is not found.
bool Machine::ringHas(int code, const std::string& text) const {
  for (const RingEntry& e : ring()) {
    if (e.code == code && (text.empty() || e.message == text)) return true;
  }
  return false;
}

std::string Machine::dailyLog() const {
  // Every day's file in order: a test that runs across midnight finds its
  // lines in the file of the day they were written.
  std::vector<std::filesystem::path> days;
  std::error_code ec;
  // With the error code overload, a logs folder that does not exist yet gives an empty string
  // instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "logs", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("machine-", 0) == 0 && entry.path().extension() == ".txt") days.push_back(entry.path());
  }
  std::sort(days.begin(), days.end());
  std::string text;
  for (const auto& day : days) text += bxtest::read_file(day);
  return text;
}

bool waitFor(const std::function<bool()>& cond, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    // The condition gets a last check after the deadline, so one that came true during the final
    // sleep still counts.
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Linux lists one directory per live thread under /proc/self/task.
int threadCount() {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace drivertest
