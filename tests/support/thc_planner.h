#pragma once
// A planner for torch-height work without a program: motors 0..2 on axes
// 0..2, and the THC settings a cut posts (120 V, heights 1 to 2). The caller
// owns it (bxAPI_tp_destroy). Header only, so that fuzz targets need not link
// the test support.

#include "bxcore/bxcore.h"

namespace bxtest {

inline BxTP* thcPlanner() {
  BxTPConfig config;
  BxTP* planner = bxAPI_tp_create(config);
  for (int m = 0; m < 3; ++m) {
    BxMotorMap entry;
    entry.motor_idx = m;
    entry.axis_idx = m;
    bxAPI_tp_add_motor_map(planner, entry);
  }
  BxSink* sink = bx_tp_as_sink(planner);
  sink->process_params("THC", "VOLTAGE", "120");
  sink->process_params("THC", "HEIGHTMAX", "2");
  sink->process_params("THC", "HEIGHTMIN", "1");
  return planner;
}

}  // namespace bxtest
