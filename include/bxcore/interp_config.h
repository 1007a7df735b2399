#pragma once
// Settings of one G-code interpreter, copied into it at creation. Filled from
// the machine configuration file by the settings loader.

#include <cstdint>

#include "bxcore/types.h"

struct BxInterpConfig {
  BxUnits units = Millimetres;      // program units at start-up and after a reset
  int32_t max_iterations = 0;       // blocks one program run may take; <= 0: 10000000
  int32_t miter_outer_corners = 0;  // 1: outer corners of compensation are mitred
  int32_t dialect = 0;              // 0 default, 1 the second dialect ("torvane")
  bool wrapped_a = false;
  bool wrapped_b = false;
  bool wrapped_c = false;
  bool tcp_in_tp = false;  // the planner performs tool-centre-point control
  bool rigid_tap_always = false;
  bool lathe = false;
  bool x_diameter = true;  // on a lathe, X words are diameters
};

class BxInterp;
