#pragma once
// What the card runs on its own: homing sequences, the probe latch, a rigid
// tap, a threading job and a tuning move. Plain records in CardState; each
// cycle's file steps its own record once per servo tick.

#include <array>
#include <cstdint>
#include <optional>

#include "sim_config.h"

namespace bx::simcard {

// Motor status bits of a homing sequence (MOTOR_STATUS type 8).
constexpr uint16_t kHomingBusy = 0x02;
constexpr uint16_t kHomeFound = 0x04;

struct HomingRun {
  enum class Phase { kIdle, kSeek, kBackOff, kDone } phase = Phase::kIdle;
  int direction = 1;  // +1 or -1 (counts)
  bool use_switch = false;
  bool use_index = false;
  bool drive_homing = false;  // EtherCAT drive homing: done after a short wait
  double speed = 0;           // counts per second
  double backoff_speed = 0;
  double offset_counts = 0;  // position given at home
  double switch_at = 0;      // where the seek stops (counts)
  double backoff_to = 0;
  int64_t wait_ticks = 0;
  bool found = false;  // shows as kHomeFound until the next sequence or disarm
};

struct ProbeState {
  bool armed = false;
  uint16_t input = 0;  // card input index
  bool trip_on_release = false;
  int stop_ticks = 0;                                       // ticks left of the stop after a trip
  std::array<double, kMaxMotors> stop_velocity{};           // counts per tick at the trip
  std::array<std::optional<double>, kMaxMotors> surface{};  // injected: contact where a motor crosses it
  uint64_t trips = 0;
  std::array<double, kMaxMotors> latched{};
  int64_t last_trip_steady_ns = 0;  // steady clock of the last PROBE_LATCH sent (for benchmarks)
  // Injected: what PROBE_LATCH reports for a motor in place of its latched position.
  std::array<std::optional<double>, kMaxMotors> reported{};
};

struct TapState {
  enum class Phase { kIdle, kDown, kDwell, kUp } phase = Phase::kIdle;
  int motor = -1;
  double scale = 1;  // counts per unit
  double start = 0;  // counts
  double depth = 0;  // counts, signed
  double revs_per_count = 0;
  double slow_at = 0, cut_off = 0;
  double tap_rpm = 0, retract_rpm = 0, slow_rpm = 0;
  double travelled = 0;  // counts along the hole
  int64_t dwell_ticks = 0;
  int direction = 1;  // the spindle's turning sense on the way down
  uint64_t taps = 0;
  // Where the motor stood at the bottom of the last tap (counts): a test
  // reads it afterwards instead of catching the short dwell as it happens.
  double bottom = 0;
};

struct ThreadPassRecord {
  double advance = 0;  // motor units per revolution
  std::array<int32_t, 3> motors{};
  std::array<double, 3> target{};
};

struct ThreadState {
  bool active = false;
  bool geared = false;
  std::array<ThreadPassRecord, 16> passes{};
  int count = 0;
  int current = 0;
  std::array<double, 3> from{};  // counts at the start of the current pass
  double revolutions_in_pass = 0;
  uint64_t index_at_start = 0;
  uint64_t jobs = 0;
  uint64_t done = 0;
};

struct TuneState {
  bool active = false;
  int motor = -1;
  bool back_and_forth = false;
  double distance = 0;  // counts
  double velocity = 0;  // counts per second
  double acceleration = 0;
  double origin = 0;
  double travelled = 0;
  double speed = 0;
  int leg = 0;
  uint32_t sequence = 0;
  uint64_t moves = 0;
};

struct CycleState;
bool cycle_owns_motion(const CycleState& c);

struct CycleState {
  std::array<HomingRun, kMaxMotors> homing{};
  ProbeState probe;
  TapState tap;
  ThreadState thread;
  TuneState tune;
  uint64_t aborts = 0;
  std::optional<double> spindle0_rpm;  // the tap or the job drives spindle 0 while set
};

// A cycle moves the motors itself: the motion FIFO waits meanwhile.
inline bool cycle_owns_motion(const CycleState& c) {
  if (c.tap.phase != TapState::Phase::kIdle || c.thread.active || c.tune.active) return true;
  for (const HomingRun& h : c.homing)
    if (h.phase != HomingRun::Phase::kIdle && h.phase != HomingRun::Phase::kDone) return true;
  return false;
}

}  // namespace bx::simcard
