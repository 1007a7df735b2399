// The bx_driver_ entry points: what a host binds by name after loading the
// module. Each one catches at its edge, so no exception reaches the host.

#include <cstdio>
#include <exception>

#include "bx_driver.h"
#include "bxcore/planner_api.h"
#include "controller/controller_registry.h"
#include "link/driver_config.h"
#include "link/profile_migration.h"

namespace bxtarvik {
namespace {

// Uses C stdio, which does not throw, so reporting a failure inside a catch block cannot raise
// another exception.
void reportEdgeFailure(const char* function, const char* what) {
  std::fprintf(stderr, "tarvik: %s failed: %s\n", function, what);
}

// Runs body and turns whatever it throws into a line on stderr. The host gets no return value, so
// that line is the only sign of a failed call.
template <typename F>
void guarded(const char* function, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    reportEdgeFailure(function, e.what());
  } catch (...) {
    reportEdgeFailure(function, "unknown error");
  }
}

// Without a planner or a stored path the controller starts on the defaults of DriverConfig.
void startDriver(BxTP* planner) {
  DriverConfig config;
  const char* stored = planner ? bxAPI_tp_config_path(planner) : "";
  const std::string path = stored ? stored : "";
  if (!path.empty()) {
    // Both calls work on the same profile, so the migration must come before the load for its
    // result to reach config.
    migrateLegacySpindleBinding(path, planner);
    loadDriverConfig(path, config);
  }
  // servoPeriod has to be read before the next line moves config away.
  bx_tp_set_cycle_time(planner, config.servoPeriod);
  startController(planner, std::move(config));
}

}  // namespace
}  // namespace bxtarvik

extern "C" {

BX_DRIVER_API const char* bx_driver_name(void) { return "TARVIK Hardware Driver"; }

BX_DRIVER_API const char* bx_driver_version(void) { return "1.1.0"; }

BX_DRIVER_API const char* bx_driver_required_core_version(void) { return "0.18.0"; }

BX_DRIVER_API void bx_driver_start(BxTP* planner) {
  bxtarvik::guarded("bx_driver_start", [&] { bxtarvik::startDriver(planner); });
}

BX_DRIVER_API void bx_driver_stop(void) {
  bxtarvik::guarded("bx_driver_stop", [] { bxtarvik::stopAllControllers(); });
}

// Stops the controller of this planner, where bx_driver_stop ends them all.
BX_DRIVER_API void bx_driver_stop_tp(BxTP* planner) {
  bxtarvik::guarded("bx_driver_stop_tp", [&] { bxtarvik::stopController(planner); });
}

BX_DRIVER_API void bx_driver_on_signal(int signal, uint64_t arg) {
  bxtarvik::guarded("bx_driver_on_signal", [&] { bxtarvik::signalAllControllers(signal, arg); });
}

// The unnamed last parameter is accepted and ignored.
BX_DRIVER_API void bx_driver_on_signal_tp(BxTP* planner, int signal, uint64_t arg, int) {
  bxtarvik::guarded("bx_driver_on_signal_tp", [&] { bxtarvik::signalController(planner, signal, arg); });
}

}  // extern "C"
