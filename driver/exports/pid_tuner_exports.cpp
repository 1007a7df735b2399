// The tuning exports: each finds the tuner of the planner's controller and
// hands it the call, which only leaves a request for the stream worker. None
// lets an exception out.

#include <cstring>

#include "bx_driver.h"
#include "controller/controller_registry.h"
#include "stream/cycle_codes.h"
#include "stream/pid_tuner.h"

namespace {

// Returns what body returns. An exception becomes kNoController, so a caller cannot tell it from a
// planner that has no controller.
template <typename F>
int guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    return bxtarvik::tune_result::kNoController;
  }
}

}  // namespace

extern "C" {

BX_DRIVER_API int bx_tarvik_tune_abi_version(void) { return 1; }

BX_DRIVER_API int bx_tarvik_tune_enable(BxTP* planner, int motor, int on) {
  // The tuner is looked up again on each call, so nothing is cached here between calls.
  return guarded([&] {
    const auto tuner = bxtarvik::findPidTuner(planner);
    return tuner ? tuner->enable(motor, on != 0) : bxtarvik::tune_result::kNoController;
  });
}

BX_DRIVER_API int bx_tarvik_tune_move(BxTP* planner, int motor, double distance, double velocity,
                                      double accel, int flag) {
  return guarded([&] {
    const auto tuner = bxtarvik::findPidTuner(planner);
    return tuner ? tuner->move(motor, distance, velocity, accel, flag != 0)
                 : bxtarvik::tune_result::kNoController;
  });
}

// The controller is checked before the gains: a null gains pointer gives kRefused only if a tuner
// exists, otherwise kNoController. The gains are dereferenced only after both checks.
BX_DRIVER_API int bx_tarvik_tune_set_pid(BxTP* planner, int motor, const PidGains* gains) {
  return guarded([&] {
    const auto tuner = bxtarvik::findPidTuner(planner);
    if (!tuner) return bxtarvik::tune_result::kNoController;
    if (gains == nullptr) return bxtarvik::tune_result::kRefused;
    return tuner->setPid(motor, *gains);
  });
}

BX_DRIVER_API int bx_tarvik_tune_cancel(BxTP* planner, int motor) {
  return guarded([&] {
    const auto tuner = bxtarvik::findPidTuner(planner);
    return tuner ? tuner->cancel(motor) : bxtarvik::tune_result::kNoController;
  });
}

// Here the pointer check comes first, because the path without a tuner already writes to out.
BX_DRIVER_API int bx_tarvik_tune_status(BxTP* planner, int motor, PidTuneStatus* out) {
  return guarded([&] {
    if (out == nullptr) return bxtarvik::tune_result::kRefused;
    const auto tuner = bxtarvik::findPidTuner(planner);
    if (!tuner) {
      // Zeroed so that a caller who ignores the result reads an empty status and not leftover
      // memory.
      std::memset(out, 0, sizeof *out);
      return bxtarvik::tune_result::kNoController;
    }
    tuner->status(motor, out);
    return 0;
  });
}

}  // extern "C"
