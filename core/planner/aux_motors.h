#pragma once
// The planner's aux motors: up to four descriptions, the state each carries
// from cycle to cycle, and the catalogue registers through which hosts and
// scripts command them.
//
// Threads: the per-cycle update steps them on the driver's stream thread and
// only try-locks the bank (a busy cycle repeats the last motor counts);
// adding, clearing, publishing, stop-all and sync take the lock on their
// calling thread. Lock order: the planner's exec_mutex_, then the bank's
// mutex, then the catalogue's own locks (lookups, texts); never the other way.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "bxcore/aux_motor.h"

class BxIOPoint;

// Registers of one aux motor slot, created in this order under
// "core/aux_motor<i>" (Name, Role and CmdSource keep no handle).
struct BxAuxRegisters {
  BxIOPoint* cmd_velocity = nullptr;
  BxIOPoint* cmd_position = nullptr;
  BxIOPoint* in_position = nullptr;
  BxIOPoint* enable = nullptr;
  BxIOPoint* position = nullptr;
  BxIOPoint* position_mod = nullptr;
  BxIOPoint* velocity = nullptr;
  BxIOPoint* rpm = nullptr;
  BxIOPoint* at_limit = nullptr;
  BxIOPoint* fault = nullptr;
  BxIOPoint* volts = nullptr;
};

struct BxAuxMotorRuntime {
  double commanded_velocity = 0.0;  // last CmdVelocity read (velocity mode)
  double ramped_velocity = 0.0;     // units/s
  double position = 0.0;            // units
  bool stop_latch = false;          // analog source held at 0 until its command is 0
  bool at_limit = false;
  bool fault = false;  // count rail reached; cleared only by adding the motor again
  BxIOPoint* analog_point = nullptr;
  int32_t retry_countdown = 0;  // cycles until the analog path is looked up again
  bool in_position = false;
  bool analog_missing = false;  // the missing-input fault is on show
  BxAuxRegisters regs;
};

struct BxAuxMotorBank {
  mutable std::mutex mutex;  // guards slots, runtime and count
  std::array<BxAuxMotor, kBxMaxAuxMotors> slots{};
  std::array<BxAuxMotorRuntime, kBxMaxAuxMotors> runtime{};
  int count = 0;

  std::atomic<bool> armed{false};
  bool armed_previous = false;  // cycle thread only

  // A spindle speed that found the bank busy; written with the next step.
  // Cycle thread only, like everything below.
  bool spindle_pending = false;
  double spindle_rpm = 0.0;
  int32_t spindle_dir = 2;

  // Motor counts of the last step (cycle thread only), repeated while the
  // bank is busy so the card never sees an aux motor jump to 0.
  std::array<double, 24> last_counts{};
  uint32_t last_mask = 0;
};

// Counts per unit for the arithmetic: a motor set up with 0 counts as 1.
inline double counts_or_one(double counts_per_unit) { return counts_per_unit == 0.0 ? 1.0 : counts_per_unit; }

// True for a description whose role is exactly "spindle".
bool bx_aux_is_spindle(const BxAuxMotor& m);
