// Override factors live on the machine (percent / 100) and are pushed to the
// planner whenever they change and whenever the planner starts afresh, so a
// reset or a new run never loses them.

#include "sdk/command_runner.h"

namespace bx::sdk {
namespace {

// A refused value keeps the factor and pushes nothing.
int set_override(BxSdkMachine* m, double BxSdkMachine::*factor, double percent) {
  if (!(percent >= 0.0 && percent <= 200.0))
    return set_last_error(m, BX_SDK_E_ARG, "Overrides are 0-200 percent.");
  m->*factor = percent / 100.0;
  apply_overrides(m);
  return BX_SDK_OK;
}

}  // namespace

void apply_overrides(BxSdkMachine* m) {
  if (m->planner == nullptr) return;
  bxAPI_tp_set_fro(m->planner, m->feed_override);
  bxAPI_tp_set_rapid_override(m->planner, m->rapid_override);
  bxAPI_tp_set_rotary_override(m->planner, m->feed_override);
  bxAPI_tp_set_spindle_override(m->planner, m->power_override);
}

}  // namespace bx::sdk

using namespace bx::sdk;

extern "C" {

BX_SDK_API int bx_sdk_set_feed_override(BxSdkMachine* m, double percent) {
  return run_command(m, "bx_sdk_set_feed_override", [&](BxSdkEventBatch&) {
    return set_override(m, &BxSdkMachine::feed_override, percent);
  });
}

BX_SDK_API int bx_sdk_set_rapid_override(BxSdkMachine* m, double percent) {
  return run_command(m, "bx_sdk_set_rapid_override", [&](BxSdkEventBatch&) {
    return set_override(m, &BxSdkMachine::rapid_override, percent);
  });
}

BX_SDK_API int bx_sdk_set_power_override(BxSdkMachine* m, double percent) {
  return run_command(m, "bx_sdk_set_power_override", [&](BxSdkEventBatch&) {
    return set_override(m, &BxSdkMachine::power_override, percent);
  });
}

}  // extern "C"
