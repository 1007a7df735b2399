// Jogging by hand: a continuous jog per axis and incremental steps, at a
// percentage of the axis's maximum velocity. The watcher returns the machine
// from JOGGING once the planner has stopped jogging.

#include <cmath>
#include <string>

#include "sdk/command_runner.h"

namespace bx::sdk {
namespace {

int jog_check(BxSdkMachine* m, int axis, double speed_pct, BxSdkEventBatch& batch) {
  if (axis < 0 || axis > 5) return set_last_error(m, BX_SDK_E_ARG, "Jog: axis must be 0-5 (X Y Z A B C).");
  if (!(speed_pct > 0.0 && speed_pct <= 100.0)) {  // NaN fails both
    return set_last_error(m, BX_SDK_E_ARG, "Jog: speed is 1-100 percent.");
  }
  if (!m->enabled) return set_last_error(m, BX_SDK_E_STATE, "Jog: enable the machine first.");
  if (m->state != BX_SDK_STATE_IDLE && m->state != BX_SDK_STATE_JOGGING) {
    return set_last_error(m, BX_SDK_E_BUSY, "Jog: the machine is busy.");
  }
  if (!bx_tp_axis_has_limits(m->planner, axis)) {
    return set_last_error(m, BX_SDK_E_NOT_SET_UP,
                          std::string("Jog: axis ") + kAxisLetters[axis] + " has no motor set up.");
  }
  m->jogging = true;
  set_state(m, BX_SDK_STATE_JOGGING, &batch);
  return BX_SDK_OK;
}

int jog_start(BxSdkMachine* m, int axis, int dir, double speed_pct, BxSdkEventBatch& batch) {
  if (dir != 1 && dir != -1) return set_last_error(m, BX_SDK_E_ARG, "Jog: dir is +1 or -1.");
  if (int rc = jog_check(m, axis, speed_pct, batch); rc != BX_SDK_OK) return rc;
  bxAPI_tp_jog_start(m->planner, axis, dir, speed_pct / 100.0);
  return BX_SDK_OK;
}

int jog_step(BxSdkMachine* m, int axis, double distance, double speed_pct, BxSdkEventBatch& batch) {
  // An endless step would be a jog that never ends by itself.
  if (distance == 0.0 || !std::isfinite(distance)) {
    return set_last_error(m, BX_SDK_E_ARG, "Jog: distance must not be 0.");
  }
  if (int rc = jog_check(m, axis, speed_pct, batch); rc != BX_SDK_OK) return rc;
  bxAPI_tp_jog_step(m->planner, axis, distance, speed_pct / 100.0);
  return BX_SDK_OK;
}

}  // namespace
}  // namespace bx::sdk

using namespace bx::sdk;

extern "C" {

BX_SDK_API int bx_sdk_jog_start(BxSdkMachine* m, int axis, int dir, double speed_pct) {
  return run_command(m, "bx_sdk_jog_start",
                     [&](BxSdkEventBatch& b) { return jog_start(m, axis, dir, speed_pct, b); });
}

BX_SDK_API int bx_sdk_jog_step(BxSdkMachine* m, int axis, double distance, double speed_pct) {
  return run_command(m, "bx_sdk_jog_step",
                     [&](BxSdkEventBatch& b) { return jog_step(m, axis, distance, speed_pct, b); });
}

BX_SDK_API int bx_sdk_jog_stop(BxSdkMachine* m) {
  return run_command(m, "bx_sdk_jog_stop", [&](BxSdkEventBatch&) {
    bxAPI_tp_jog_stop(m->planner);
    return BX_SDK_OK;
  });
}

}  // extern "C"
