#pragma once
// The record the planner fills once per motion cycle for the motion driver.
// Driver and core are separate libraries, so the layout is fixed.

#include <cstddef>
#include <cstdint>

struct BxMotorOutput {
  double motor[24] = {};      // position command of motors 0..23, motor units
  uint32_t driver_flags = 0;  // active driver-flag word
  int32_t line = 0;           // 0 when nothing moved this cycle
  int32_t motion_code = 0;    // 0 rapid, 1 feed, 2 arc, 3 dwell, 4 probe, 6 rigid tap, 7 thread
  uint8_t probe_toward = 1;   // 1 stop on contact, 0 on loss of contact
  uint8_t probe_input = 0;    // 0..3
  uint8_t padding0[2] = {};
  double output_ratio = 0.0;  // 0..1
  int32_t spindle_state = 2;  // 0 forward, 1 reverse, 2 stopped
  uint8_t padding1[4] = {};
  uint32_t synced_mask = 0;  // numbered outputs 0..31 changing with this vector
  uint32_t synced_values = 0;
};
static_assert(sizeof(BxMotorOutput) == 232);
static_assert(offsetof(BxMotorOutput, driver_flags) == 192);
static_assert(offsetof(BxMotorOutput, line) == 196);
static_assert(offsetof(BxMotorOutput, motion_code) == 200);
static_assert(offsetof(BxMotorOutput, probe_toward) == 204);
static_assert(offsetof(BxMotorOutput, probe_input) == 205);
static_assert(offsetof(BxMotorOutput, output_ratio) == 208);
static_assert(offsetof(BxMotorOutput, spindle_state) == 216);
static_assert(offsetof(BxMotorOutput, synced_mask) == 224);
static_assert(offsetof(BxMotorOutput, synced_values) == 228);
