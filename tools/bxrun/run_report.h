#pragma once
// What a simulated run measured, and the summary printed at its end.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bxcore/types.h"

struct RunStats {
  uint64_t cycles = 0;          // motion cycles counted as machine time
  double cycle_time = 0.001;    // seconds per cycle
  double path_length = 0.0;     // tool tip travel in X, Y, Z (mm)
  double peak_speed = 0.0;      // mm/min
  BxPose min_pose, max_pose;    // machine bounds of the tool tip
  bool moved = false;
  uint64_t segments = 0;        // runs of cycles with one program line and motion kind
  int last_line = 0;            // last program line reached
  int total_lines = 0;
  uint64_t starved_cycles = 0;  // cycles the planner had nothing to run while motion was due
  std::vector<float> update_ns; // cost of every per-cycle update call

  // A run on the simulated card through the driver, in real time.
  bool on_card = false;
  double wall_seconds = 0.0;
  uint64_t vectors_sent = 0;      // by the program's end
  uint64_t vectors_executed = 0;  // of those, executed by the card
  uint64_t resends = 0;
  uint64_t underruns = 0;
  int fifo_min = -1;

  bool ok = false;
  std::string error_text;  // the interpreter's or the start-up's error
  int error_line = 0;

  double seconds() const { return static_cast<double>(cycles) * cycle_time; }
  void add_pose(const BxPose& p);
};

// "1:02.345" for a time in seconds.
std::string format_duration(double seconds);

// Prints the summary block to out.
void print_summary(std::FILE* out, const std::string& program, RunStats& stats);
