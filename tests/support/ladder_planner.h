#pragma once
// A planner whose catalogue holds the ladder's 32 bit and 50 word registers
// ("Ladder/CB0".."CB31", "Ladder/CW0".."CW49"), as the card's I/O device
// registers them. One per program, never destroyed: callers bind to it over
// and over. Header only, so that fuzz targets need not link the test support.

#include <cstdio>

#include "bxcore/bxcore.h"

namespace bxtest {

inline BxTP* ladderPlanner() {
  static BxTP* tp = [] {
    BxTPConfig config;
    BxTP* planner = bxAPI_tp_create(config);
    BxIO* io = bxAPI_tp_io(planner);
    const int device = bxAPI_io_register_device(io, "Ladder", "ladder");
    char pin[16];
    for (int n = 0; n < 32; ++n) {
      std::snprintf(pin, sizeof pin, "CB%d", n);
      bxAPI_io_register_io(io, device, pin, pin, 1, nullptr);
    }
    for (int n = 0; n < 50; ++n) {
      std::snprintf(pin, sizeof pin, "CW%d", n);
      bxAPI_io_register_io(io, device, pin, pin, 1, nullptr);
    }
    return planner;
  }();
  return tp;
}

}  // namespace bxtest
