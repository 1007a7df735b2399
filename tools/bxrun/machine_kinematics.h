#pragma once
// The machine file's five-axis kinematics, given to the planner and the
// interpreter as a host gives it, and what the summary says of it. A file
// whose kinematics the core passes over in part (a member of the wrong kind)
// or refuses says so in notices: without a word, a five-axis machine would
// run as a plain one, its tool tip far from the programmed point.

#include <string>
#include <vector>

#include "bxcore/bxcore.h"

struct MachineKinematics {
  BxKinematics kinematics;
  bool tcp_in_tp = false;
  std::vector<std::string> notices;  // what the loader said of the section
};

// Loads "kinematics" of config into tp and interp (before the interpreter
// runs anything); tcp_in_tp is the interpreter's setting.
MachineKinematics load_machine_kinematics(const std::string& config, BxTP* tp, BxInterp* interp,
                                          bool tcp_in_tp);

// The summary's words for them: "none", or the layout, its rotaries and
// offsets, and who runs tool-centre-point control.
std::string describe_kinematics(const MachineKinematics& machine);
