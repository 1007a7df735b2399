// Any datagram through the receive dispatch while the probe latch is armed
// (or idle, as the first byte says): PROBE_LATCH strikes, the replies and
// refusals of homing, probing and tuning. Whatever the card sends, the
// planner's pose stays finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bxcore/planner_api.h"
#include "dispatch_rig.h"
#include "stream/probe_latch.h"

namespace {

struct Rig {
  Rig() {
    for (int m = 0; m < 3; ++m) {
      BxMotorMap entry;
      entry.motor_idx = m;
      entry.axis_idx = m;
      entry.counts_per_unit = 1000;
      bxAPI_tp_add_motor_map(planner, entry);
    }
  }
  BxTP* planner = bxAPI_tp_create(BxTPConfig{});
  // A card of six motors; probe 0 latches on its input 3.
  bxtarvik::DispatchRig dispatch{planner, bxtarvik::RigCard{.motors = 6, .probeInput = 3}};
};

bool finite(const BxPose& p) {
  for (const double v : {p.x, p.y, p.z, p.a, p.b, p.c, p.u, p.v, p.w})
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;  // one controller for the whole run
  if (size < 1) return 0;
  bxtarvik::ProbeLatch& probe = rig->dispatch.probeLatch();
  probe.abandon("next input");
  if ((data[0] & 1) != 0) {
    probe.onVector(1, 1, 0);  // another kind of vector makes the latch ready again
    probe.onVector(4, (data[0] & 2) != 0 ? 1 : 0, 0);
  }
  rig->dispatch.dispatch(data + 1, size - 1);
  probe.step();
  if (!finite(bxAPI_tp_position(rig->planner)) || !finite(bxAPI_get_driver_pos(rig->planner))) std::abort();
  return 0;
}
