// Override factors live on the machine (percent / 100) and are pushed to the
// planner whenever they change and whenever the planner starts afresh, so a
// reset or a new run never loses them.

#include "sdk/commands.h"
#include "sdk/machine.h"

namespace bx::sdk {

void apply_overrides(BxSdkMachine* m) {
  if (m->planner == nullptr) return;
  bxAPI_tp_set_fro(m->planner, m->feed_override);
  bxAPI_tp_set_rapid_override(m->planner, m->rapid_override);
  bxAPI_tp_set_rotary_override(m->planner, m->feed_override);
  bxAPI_tp_set_spindle_override(m->planner, m->power_override);
}

}  // namespace bx::sdk
