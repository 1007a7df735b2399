#pragma once
// A gantry slave's card position in its own direction. A slave that followed
// its master's slot (homing), or whose position is set from its master's
// (arming), must stand where the planner will command it next, or the first
// vector steps it there in one period and racks the beam. The planner
// commands every motor from the axis through that motor's own map entry, so a
// reversed (mirrored) slave stands on the other side of zero from its master.

#include "bxcore/planner_settings.h"

class BxTP;

namespace bxtarvik {

// The master's counts back to the axis through the master's entry, then
// forward through the slave's (direction, scale, offset, counts per unit).
double slaveCountsFor(const BxMotorMap& master, const BxMotorMap& slave, double masterCounts);

// The same from the planner's motor map: the master is the last master entry
// of the slave's axis. False when the slave has no slave entry or its axis no
// master, or the result is not a finite number.
bool slaveCountsFor(BxTP* planner, int slave, double masterCounts, double* counts);

// Whether the slave's count runs against its master's (a mirrored side): the
// card must move it the other way when it follows the master. False when
// its entries are not found.
bool slaveMirrored(BxTP* planner, int slave);

}  // namespace bxtarvik
