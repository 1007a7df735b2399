// Single G-code lines typed by hand (MDI) and the work zero built on them.
// The line is only queued for the interpreter's worker; the watcher ends the
// RUNNING state and reports a G-code error once the worker and the planner
// are done.

#include <string>

#include "sdk/command_runner.h"

namespace bx::sdk {
namespace {

int submit_mdi(BxSdkMachine* m, const std::string& line, BxSdkEventBatch& batch) {
  bxAPI_interp_clear_error(m->interp);
  bxAPI_submit_line(m->interp, line);
  m->mdi_pending = true;
  m->was_busy = true;
  set_state(m, BX_SDK_STATE_RUNNING, &batch);
  return BX_SDK_OK;
}

bool run_is_open(BxSdkMachine* m) {
  std::lock_guard<std::mutex> run(m->run_mutex);
  return m->run_open;
}

int mdi(BxSdkMachine* m, const char* gcode, BxSdkEventBatch& batch) {
  if (gcode == nullptr || *gcode == '\0') return set_last_error(m, BX_SDK_E_ARG, "MDI: no G-code given.");
  if (run_is_open(m)) {
    return set_last_error(m, BX_SDK_E_BUSY, "MDI: a run is open - send the line with bx_sdk_send.");
  }
  if (int rc = check_ready(m, "MDI"); rc != BX_SDK_OK) return rc;
  return submit_mdi(m, gcode, batch);
}

int set_work_zero(BxSdkMachine* m, int axis_mask, BxSdkEventBatch& batch) {
  const int mask = axis_mask & 0x3F;
  if (mask == 0) {
    return set_last_error(m, BX_SDK_E_ARG, "Work zero: give at least one axis (bit 0 = X ... bit 5 = C).");
  }
  if (m->state != BX_SDK_STATE_IDLE)
    return set_last_error(m, BX_SDK_E_BUSY, "Work zero: the machine is busy.");
  std::string line = "G10 L20 P1";
  for (int axis = 0; axis < 6; ++axis) {
    if ((mask & (1 << axis)) != 0) (line += ' ') += std::string(1, kAxisLetters[axis]) + "0";
  }
  return submit_mdi(m, line, batch);
}

}  // namespace
}  // namespace bx::sdk

using namespace bx::sdk;

extern "C" {

BX_SDK_API int bx_sdk_mdi(BxSdkMachine* m, const char* gcode) {
  return run_command(m, "bx_sdk_mdi", [&](BxSdkEventBatch& b) { return mdi(m, gcode, b); });
}

BX_SDK_API int bx_sdk_set_work_zero(BxSdkMachine* m, int axis_mask) {
  return run_command(m, "bx_sdk_set_work_zero",
                     [&](BxSdkEventBatch& b) { return set_work_zero(m, axis_mask, b); });
}

}  // extern "C"
