#pragma once
// What a run measured, and the summary printed at its end.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "bxcore/bxcore.h"

// The PLC script beside the machine file, as it ran beside the program.
struct PlcRun {
  std::string script;  // its path; empty when the machine's folder holds none
  bool started = false;
  int period_ms = 0;
  uint64_t scans = 0;
  int late = 0;
  int failed = 0;
  bool stopped_itself = false;  // it ended its scans before the run did
};

struct RunStats {
  // The machine's side, from the planner's motion trace: one record for each
  // cycle in which the planner ran the program (a move, a dwell, a spindle's
  // spin-up), whoever stepped it.
  uint64_t cycles = 0;        // those cycles: the machine time
  double cycle_time = 0.001;  // seconds per cycle
  double path_length = 0.0;   // tool tip travel in X, Y, Z (mm)
  double peak_speed = 0.0;    // mm/min
  BxPose min_pose, max_pose;  // machine bounds of the tool tip
  bool moved = false;
  uint64_t segments = 0;  // runs of cycles with one program line and motion kind
  int last_line = 0;      // last program line reached
  int total_lines = 0;
  uint64_t starved_cycles = 0;   // cycles the planner had nothing to run while motion was due
  int64_t trace_lost = 0;        // cycles the trace dropped before they were read
  uint64_t trace_gaps = 0;       // stretches of them, each between two cycles read
  std::vector<float> update_ns;  // cost of every per-cycle update call (simulated time only)

  // A run on the simulated card through the driver, in real time.
  bool on_card = false;
  double wall_seconds = 0.0;
  uint64_t vectors_sent = 0;      // by the program's end
  uint64_t vectors_executed = 0;  // of those, executed by the card
  uint64_t resends = 0;           // the card's requests to send motion again
  uint64_t vectors_resent = 0;    // vectors sent again, asked for or not
  uint64_t underruns = 0;
  int fifo_min = -1;
  uint64_t card_cycle_ticks = 0;  // servo ticks the card spent running its own cycles
  double card_tick_s = 0.0;       // one of them, in seconds
  std::string interrupted_by;     // the signal that ended the run ("SIGINT"), if one did
  // The simulated card's own pace on this computer, read at the end: a busy
  // computer holds up its worker or the host's stream, not the driver.
  bool card_pace_read = false;
  double card_late_ms = 0.0;      // the latest it ran a servo tick after its time
  uint64_t card_late_ticks = 0;   // ticks it ran more than 1 ms late
  uint64_t card_dry_runs = 0;     // times its FIFO ran dry after a move
  uint64_t card_dry_ticks = 0;    // ticks it then stood dry
  uint64_t card_dry_held_up = 0;  // dry runs while its worker or the host was held up

  // The planner's notices (a G code ignored, a cycle run in a reduced form),
  // each naming its line, and what the host has to say of the machine file
  // and the PLC.
  std::vector<std::string> notices;

  std::string kinematics;  // what the machine runs, in words
  PlcRun plc;
  // The registers the run's scripts (the PLC, the macros) made, with their
  // values at the end ("shop/Count = 12"): the first few.
  std::vector<std::string> registers;
  size_t more_registers = 0;

  bool ok = false;
  std::string error_text;  // the interpreter's or the start-up's error
  int error_line = 0;

  // The machine time: the planner's cycles (those the trace lost too) and
  // what the card ran itself.
  double seconds() const {
    return static_cast<double>(planner_cycles()) * cycle_time +
           static_cast<double>(card_cycle_ticks) * card_tick_s;
  }
  uint64_t planner_cycles() const { return cycles + static_cast<uint64_t>(std::max<int64_t>(trace_lost, 0)); }
  // Where the tool tip stands before the first cycle.
  void start_at(const BxPose& tip) { last_tip_ = tip; }
  // The trace's count of dropped cycles, looked at before each read.
  void note_trace_losses(int64_t lost);
  // One traced cycle; the tip's speed over it in mm/min (0 for the first
  // cycle after a gap: its step spans cycles that were never seen).
  double add_cycle(const BxPose& tip, int motion_code, int line);

 private:
  void add_pose(const BxPose& p);
  BxPose last_tip_;
  uint64_t records_read_ = 0;  // cycles taken from the trace so far
  uint64_t read_at_last_look_ = 0;
  std::deque<uint64_t> gap_ends_;  // indexes of cycles that may follow a gap, ascending
  int segment_line_ = -1;
  int segment_code_ = -1;
  int last_code_ = -1;
};

// Takes the cycles the planner's motion trace holds into stats (the trace
// must be on); each, when given, sees every one with its speed in mm/min.
void take_trace(BxTP* tp, RunStats& stats,
                const std::function<void(const BxPose& tip, int motion_code, double speed)>& each = {});

// "1:02.345" for a time in seconds.
std::string format_duration(double seconds);

// Takes the notices the planner holds into stats.
void take_notices(BxTP* tp, RunStats& stats);

// Takes the registers the catalogue gained since it held from points (but
// the PLC runtime's own) into stats.
void take_registers(BxTP* tp, int from, RunStats& stats);

// Prints the summary block to out.
void print_summary(std::FILE* out, const std::string& program, RunStats& stats);
