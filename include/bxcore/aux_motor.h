#pragma once
// An aux motor: a card motor channel outside the coordinated axes (conveyor,
// feeder, pump, second spindle), commanded through catalogue registers or an
// analog input and ramped by the planner. The description is copied into the
// planner; its layout is fixed because hosts build it.

#include <cstdint>

struct BxAuxMotor {
  char name[32] = {};            // shown in the Name register and in refusal lines
  char type[16] = {};            // role; "spindle" follows the program's spindle speed
  int32_t motor_idx = -1;        // card motor channel 0..23
  bool enabled = true;           // a disabled motor is published but never moves
  double counts_per_unit = 1.0;  // 0 is taken as 1
  double velocity = 0.0;         // units/s; 0 or less keeps the motor still
  double acceleration = 0.0;     // units/s^2; 0 or less keeps the motor still
  bool reverse_direction = false;
  bool rotary = false;  // speeds in rev/min, no soft limits
  double units_per_rev = 1.0;
  double min_limit = 0.0;  // linear only; the limits apply when max > min
  double max_limit = 0.0;
  double count_rail = 1e9;        // largest |position| in counts before the motor faults
  int32_t mode = 0;               // 0 velocity, 1 position
  double in_position_band = 0.0;  // units; 0 or less: one count
  int32_t source = 0;             // 0 registers, 1 analog input
  char path[64] = {};             // "device/pin" of the analog input
  double centre_volts = 0.0;
  double deadband_volts = 0.15;
  double max_volts = 10.0;      // 0 or less is taken as 10
  double units_per_volt = 0.0;  // units/s per volt (rev/min when rotary)
  bool invert = false;
};

constexpr int kBxMaxAuxMotors = 4;
