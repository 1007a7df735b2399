// Creating, destroying and setting up a planner: limits, configuration path,
// axes, motor map, axis limits (ordinals 71 and 72), soft limits and the
// catalogue; plus the process-wide thread priority.

#include <new>

#include "api/export_edge.h"
#include "api/planner_texts.h"
#include "bxcore/planner_api.h"
#include "modbus/modbus_manager.h"
#include "planner/planner.h"
#include "planner/planner_holds.h"
#include "platform/thread_priority.h"
#include "scripting/machine_lifetime.h"

using bx::api::guard;
using bx::api::guard_void;

// The caller owns the returned planner and gives it back through bxAPI_tp_destroy. A null result
// means that construction did not complete.
BxTP* bxAPI_tp_create(const BxTPConfig& config) {
  return guard<BxTP*>(nullptr, [&] { return new BxTP(config); });
}

// Teardown runs from the outside in: kept path texts first, then scripting and Modbus references,
// and the planner itself last. Pointers returned by bxAPI_tp_config_path for this planner end
// here, so a host must have finished with them before calling. A null planner is ignored.
void bxAPI_tp_destroy(BxTP* tp) {
  if (!tp) return;
  bx::api::forget_planner(tp);
  guard_void([&] {
    // Nothing that outlives the planner may keep using it or its catalogue.
    bx_scripting_forget_machine(tp, nullptr);
    // tp->io() is read from the living planner, so this has to come before bx_delete_planner.
    ModbusManager::instance().forget_catalogue(tp->io());
    // Later, when a macro's worker left running still uses it.
    bx_delete_planner(tp);
  });
}

void bxAPI_tp_update_config(BxTP* tp, const BxTPConfig& config) {
  if (tp) guard_void([&] { tp->update_config(config); });
}

void bxAPI_tp_set_config_path(BxTP* tp, const char* path) {
  // A null path is passed on as an empty one, so the planner never receives a null pointer here.
  if (tp) guard_void([&] { tp->set_config_path(path != nullptr ? path : ""); });
}

const char* bxAPI_tp_config_path(BxTP* tp) { return bx::api::planner_config_path(tp); }

void bxAPI_tp_add_axis_config(BxTP* tp, const BxAxisConfig& axis) {
  if (tp) guard_void([&] { tp->add_axis_config(axis); });
}

void bxAPI_tp_add_motor_map(BxTP* tp, const BxMotorMap& entry) {
  if (tp) guard_void([&] { tp->add_motor_map(entry); });
}

void bxAPI_tp_clear_motor_map(BxTP* tp) {
  if (tp) guard_void([&] { tp->clear_motor_map(); });
}

int bxAPI_tp_motor_map_count(BxTP* tp) { return tp ? static_cast<int>(tp->motor_map().size()) : 0; }

bool bxAPI_tp_motor_map_get(BxTP* tp, int i, BxMotorMap* out) {
  // The sign is checked before the casts to size_t below. With two entries, indexes 0 and 1 copy
  // an entry, while 2 or -1 returns false and leaves *out untouched.
  if (!tp || !out || i < 0) return false;
  const auto& map = tp->motor_map();
  if (static_cast<size_t>(i) >= map.size()) return false;
  *out = map[static_cast<size_t>(i)];
  return true;
}

int bxAPI_tp_motor_role(BxTP* tp, int motor) {
  return tp ? guard(0, [&] { return tp->motor_role(motor); }) : 0;
}

bool bxAPI_tp_motor_drive_params(BxTP* tp, int motor, double* counts_per_unit, double* velocity,
                                 double* acceleration) {
  if (!tp) return false;
  return guard(false, [&] { return tp->motor_drive_params(motor, counts_per_unit, velocity, acceleration); });
}

void bxAPI_tp_set_soft_limits_enabled(BxTP* tp, bool on) {
  if (tp) tp->set_soft_limits_enabled(on);
}

bool bxAPI_tp_soft_limits_enabled(BxTP* tp) { return tp && tp->soft_limits_enabled(); }

BxIO* bxAPI_tp_io(BxTP* tp) { return tp ? tp->io() : nullptr; }

extern "C" {

bool bx_tp_axis_limits(BxTP* tp, int axis, double* velocity, double* acceleration) {
  // Both outputs are zeroed before the arguments are checked, so a call refused for a null planner
  // or a bad axis still leaves defined values. Either pointer may be null when the caller wants
  // only the other.
  if (velocity) *velocity = 0.0;
  if (acceleration) *acceleration = 0.0;
  // The unsigned cast lets one comparison refuse both ends of the range: axis -1 becomes a very
  // large number and fails like an axis past the last.
  if (!tp || static_cast<unsigned>(axis) >= static_cast<unsigned>(kBxAxisCount)) return false;
  const BxAxisConfig cfg = tp->axis_config(axis);
  // An axis without a positive limit of its own reports the planner's global one: max_velocity 0
  // with a global 500 gives 500, while max_velocity 80 gives 80.
  if (velocity) *velocity = cfg.max_velocity > 0.0 ? cfg.max_velocity : tp->global_max_velocity();
  if (acceleration) *acceleration = cfg.max_accel > 0.0 ? cfg.max_accel : tp->global_max_accel();
  // The outputs are filled by now whichever way this answers, so false here can still come with
  // usable global values.
  return tp->axis_has_limits(axis);
}

bool bx_tp_axis_has_limits(BxTP* tp, int axis) {
  return tp && static_cast<unsigned>(axis) < static_cast<unsigned>(kBxAxisCount) && tp->axis_has_limits(axis);
}

void bx_set_thread_priority(int level) {
  using bx::platform::ThreadPriority;
  // Level 0 and any level without a case, such as -2 or 4, end up as Normal.
  ThreadPriority p = ThreadPriority::Normal;
  switch (level) {
    case -1:
      p = ThreadPriority::BelowNormal;
      break;
    case 1:
      p = ThreadPriority::AboveNormal;
      break;
    case 2:
      p = ThreadPriority::Highest;
      break;
    case 3:
      p = ThreadPriority::TimeCritical;
      break;
    default:
      break;
  }
  guard_void([p] { bx::platform::set_current_thread_priority(p); });
}

}  // extern "C"
