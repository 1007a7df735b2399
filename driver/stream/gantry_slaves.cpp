/*
 * Converts a master motor's counts into the counts its gantry slave should show, by undoing the
 * master's map entry to reach the axis position and then applying the slave's entry. The planner
 * form looks up both entries and uses the same arithmetic. The mirror test calls that form twice
 * and compares the results.
 */
#include "stream/gantry_slaves.h"

#include <cmath>

#include "bxcore/planner_api.h"

namespace bxtarvik {
namespace {

// A zero or non-finite scale counts as 1, so the divisions below never divide by zero.
double nonZero(double v) { return v != 0.0 && std::isfinite(v) ? v : 1.0; }

}  // namespace

double slaveCountsFor(const BxMotorMap& master, const BxMotorMap& slave, double masterCounts) {
  double axis = master.reverse_direction ? -masterCounts : masterCounts;
  axis = (axis / nonZero(master.counts_per_unit) - master.offset) / nonZero(master.scale);
  // With otherwise equal entries and zero offsets, 500 master counts give a reversed slave -500.
  const double counts = (axis * nonZero(slave.scale) + slave.offset) * nonZero(slave.counts_per_unit);
  return slave.reverse_direction ? -counts : counts;
}

bool slaveCountsFor(BxTP* planner, int slave, double masterCounts, double* counts) {
  if (planner == nullptr || counts == nullptr || !std::isfinite(masterCounts)) return false;
  const int n = bxAPI_tp_motor_map_count(planner);
  BxMotorMap slaveEntry;
  bool haveSlave = false;
  for (int i = 0; i < n && !haveSlave; ++i) {
    BxMotorMap e;
    if (bxAPI_tp_motor_map_get(planner, i, &e) && e.motor_idx == slave && !e.is_master) {
      slaveEntry = e;
      haveSlave = true;
    }
  }
  if (!haveSlave) return false;
  BxMotorMap master;
  bool haveMaster = false;
  for (int i = 0; i < n; ++i) {
    BxMotorMap e;
    if (bxAPI_tp_motor_map_get(planner, i, &e) && e.is_master && e.axis_idx == slaveEntry.axis_idx) {
      master = e;
      haveMaster = true;
    }
  }
  if (!haveMaster) return false;
  const double c = slaveCountsFor(master, slaveEntry, masterCounts);
  if (!std::isfinite(c)) return false;
  *counts = c;
  return true;
}

bool slaveMirrored(BxTP* planner, int slave) {
  // Offsets shift both results alike, so only direction decides.
  double at0 = 0, at1 = 0;
  return slaveCountsFor(planner, slave, 0.0, &at0) && slaveCountsFor(planner, slave, 1000.0, &at1) &&
         at1 < at0;
}

}  // namespace bxtarvik
