#pragma once
// BxTP, the trajectory planner of one machine. The interpreter's worker feeds
// it through the sink operations; each motion-bearing call becomes a command
// on a bounded queue. The motion driver's stream thread calls cycle_update once
// per motion cycle; it never waits: it only try-locks.
//
// Threads and locks. Lock order, outermost first (never taken the other way):
//   exec_mutex_ -> queue_mutex_ -> modal_mutex_
//   exec_mutex_ -> the aux bank mutex (abort stops the aux motors)
// and these leaf locks, each taken alone: the hand-off slot mutexes, the
// history and stop-snapshot mutexes, estop_mutex_, notice_mutex_,
// text_mutex_. The cycle (cycle_update and every step it calls) takes
// locks only with try-locks; every other caller may block.
//
// One rule for state the cycle shares with host threads: what the cycle owns
// (segments, execution state, planner pose) is changed by other threads only
// under exec_mutex_, which the cycle holds for its whole run through a
// try-lock and skips the cycle's work when it is busy (abort, reports). Facts
// that hosts read while motion runs (planned count, fence active, pose,
// executing line, flags, overrides) are published as atomics.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "bxcore/cycle_records.h"
#include "bxcore/kinematics.h"
#include "bxcore/motor_output.h"
#include "bxcore/sink.h"
#include "bxcore/types.h"
#include "planner/aux_motors.h"
#include "planner/command.h"
#include "planner/command_ring.h"
#include "planner/corner_blend.h"
#include "planner/cycle_handoff.h"
#include "planner/planner_config.h"
#include "planner/pose_cell.h"
#include "planner/segment.h"
#include "planner/segment_history.h"
#include "planner/segment_store.h"
#include "planner/speed_replan.h"
#include "planner/spindle_outputs.h"
#include "planner/stop_snapshot.h"
#include "planner/trace_ring.h"
#include "planner/velocity_profile.h"

class BxIO;
struct BxPlasmaState;

// The largest motor position, in counts, that a motion record may carry:
// drivers send positions as 64-bit thousandths of a count.
constexpr double kBxMaxMotorCounts = 9.2e15;

// Modal state written by the sink operations and stamped on every command.
struct BxTPModal {
  int32_t line = 1;
  BxPose work_offset;
  bool exact_stop = false;
  double tolerance = -1.0;
  double inverse_time = 0.0;
  bool tcp_on = false;
  BxVec3 tool_vector{};
  double spindle_rpm = 0.0;
  int32_t spindle_dir = 2;
  double css_speed = 0.0;
  double css_max_rpm = 0.0;
  int32_t coolant_word = 0;  // bit 0 flood, bit 1 mist, bits 2+ call count
  int32_t coolant_calls = 0;
  uint32_t synced_mask = 0;
  uint32_t synced_values = 0;
};

// A program line whose segment a merge absorbed, for line_start_pose.
struct BxTPMergedLine {
  int32_t line = 0;
  BxPose start;
};

// Parts of an abort the cycle itself raised (tool-centre-point soft limit)
// that still wait for a lock; the cycle never waits, so it retries them.
enum BxTPCycleAbortStage : uint32_t {
  kAbortStageQueue = 1u << 0,
  kAbortStageSnapshot = 1u << 1,
  kAbortStageHandoffs = 1u << 2,
  kAbortStageModal = 1u << 3,
  kAbortStageAux = 1u << 4,
  kAbortStageAll = 0x1f,
};

// Scratch of the walk back from a junction over the corners a cycle's
// travel crosses with it: each corner's turn and how far back it lies.
struct BxTPCornerWalk {
  // Corners one walk takes at most; beyond them the cycle is held shorter
  // than the distance walked. (No cycle runs farther than the global
  // velocity limit takes it.)
  static constexpr size_t kMaxCorners = 512;
  std::array<double, kMaxCorners + 2> turn{};
  std::array<double, kMaxCorners + 2> back{};
};

// Execution state of the cycle (owned by the cycle's thread; others change it
// only under exec_mutex_).
struct BxTPExecState {
  BxPose pose;               // commanded machine position (joints under TCP)
  BxPose tool_pose;          // interpolated tool pose, before kinematics
  BxPose planned_end;        // where the newest converted command ends
  BxKinFrame planned_frame;  // what planned_end stands for (a tip or the joints)
  BxPose jog_pose;
  double path_speed = 0.0;  // units/s
  double seg_elapsed = 0.0;
  double seg_distance = 0.0;
  bool hold_applied = false;
  bool prev_used_tcp = false;
  bool tcp_this_cycle = false;
  BxVec3 tcp_tool_vector{};
  // The joint pose of the last cycle (prev_joint_known: one was output since
  // the pose was last set from outside the cycle), and the joint velocities
  // of that cycle (known when the cycle before it had a joint pose too).
  BxPose prev_joint;
  bool prev_joint_known = false;
  bool joint_velocity_known = false;
  double joint_velocity[kBxAxisCount] = {};
  // Overrides the last re-plan used (a NaN never equals, so it re-plans).
  double applied_fro = 1.0;
  double applied_rapid = 1.0;
  double applied_rotary = 1.0;
  bool settings_changed = false;  // this cycle took a settings change
  BxSpeedReplan speeds;           // what the speed planning has still to do
  size_t path_from = SIZE_MAX;    // segments whose path_start is stale
  // Junctions whose crossing caps are stale: a planning step works them out
  // once at its end, not after each merge that changes the newest segment.
  size_t turn_from = SIZE_MAX;
  size_t executed_since_plan = 0;  // segments removed since the last planning
  // The lowest speed the machine, braking from where it is, can have at the
  // end of each of the first floor_count segments: worked out once per
  // planning step, as every merge and blend asks again over the same
  // segments. A change to a segment forgets it and those after it.
  mutable std::array<double, BxSegmentStore::kCapacity> floor_after{};
  mutable size_t floor_count = 0;
  // The same for the path from the machine to the end of each segment.
  std::array<double, BxSegmentStore::kCapacity> ahead_to{};
  size_t ahead_count = 0;
  BxTPCornerWalk corner_walk;
  bool done_seen = false;
  int32_t line = 0;  // of the executing segment
  int32_t motion_code = 0;
  uint8_t probe_toward = 1;
  uint8_t probe_input = 0;
  double output_ratio = 0.0;
  uint32_t emit_mask = 0;
  uint32_t emit_values = 0;
  BxPose exec_work_offset;
  // Starvation: a program is under way from its first executing cycle until
  // the done mark; a run counts cycles with nothing to execute.
  bool program_under_way = false;
  int64_t starved_run = 0;
  int32_t starved_run_waits = 0;     // total-wait counter when the run began
  bool starved_run_excused = false;  // a wait was open during the run
  // Cycles left before a finished probing move with no driver report
  // completes the probe wait as "not hit"; -1 while not counting.
  int64_t probe_grace = -1;
  // Speed estimates: the previous poses and the last three samples of each.
  BxPose sample_pose;
  BxPose sample_driver;
  double cmd_samples[3] = {};
  double act_samples[3] = {};
  double rot_samples[3] = {};
  // Program lines merged away, newest last (at most 64).
  std::array<BxTPMergedLine, 64> merged{};
  size_t merged_head = 0;
  size_t merged_count = 0;
  uint32_t abort_stages = 0;   // BxTPCycleAbortStage bits still to do
  bool fault_pending = false;  // fault_text waits for the text lock
  char fault_text[200] = {};
};

// Written by host threads, read (and the pending distance worked off) by the
// cycle: atomics, so a host call and a cycle never tear a value.
struct BxTPJogAxis {
  std::atomic<double> target_velocity{0.0};  // units/s, signed
  std::atomic<double> mpg_pending{0.0};
  std::atomic<bool> mpg_mode{false};
  // Set (before mpg_mode) by the step or count that switches the axis to MPG
  // mode; the cycle takes it.
  std::atomic<bool> mpg_entered{false};
  // The cycle's own: the current velocity, and whether a step or count that
  // came while a continuous jog still moved the axis waits for it to rest.
  double velocity = 0.0;
  bool settling = false;
};

struct BxTPHostCommand {
  int32_t code = 0;
  std::string text;
};

class BxTP : public BxSink {
 public:
  // Most commands one cycle turns into segments (a burst is planned over
  // several cycles, as fast as the motion needs it).
  static constexpr size_t kMaxConversionsPerCycle = 64;
  // A queue holding less motion than this takes commands beyond its depth
  // (up to the ring's capacity): a stream that runs many cycles at once and
  // then none for a while must find more than those cycles run through.
  static constexpr double kMinQueuedSeconds = 0.1;

  explicit BxTP(const BxTPConfig& config);
  ~BxTP() override;
  BxTP(const BxTP&) = delete;
  BxTP& operator=(const BxTP&) = delete;

  // ---- Sink operations (interpreter's worker thread) ----
  void straight_move(const BxPose& target, double feed, bool rapid) override;
  void arc_move(const BxPose& end, const double centre[3], bool ccw, int plane, double feed) override;
  void dwell(double seconds) override;
  void set_spindle(int spindle, double rpm, int direction) override;
  void set_css(double surface_speed, double max_rpm) override;
  void set_coolant(bool flood, bool mist) override;
  void probe_move(const BxPose& target, double feed, bool toward, int probe) override;
  void set_output(int output, bool on) override;
  void set_output_synced(int output, bool on) override;
  bool bxAPI_wait_input(int input, int state, double timeout) override;
  void set_line_number(int line) override;
  void set_path_mode(bool exact_stop, double tolerance) override;
  void set_work_offset(const BxPose& offset) override;
  void set_feed_mode(int mode, double value) override;
  void set_tcp(bool on, const double tool_vector[3]) override;
  void process_params(const char* kind, const char* key, const char* value) override;
  void program_start() override;
  void rigid_tap(const BxRigidTapRequest& request) override;
  void thread_cycle(const BxThreadRequest& request) override;

  // ---- Settings ----
  void update_config(const BxTPConfig& config);
  BxTPConfig config() const;
  // Clamped to 8..1024 like lookahead_segments.
  void set_queue_depth(int depth);
  int queue_depth() const;
  void add_axis_config(const BxAxisConfig& axis);
  // The limits the axis moves by: its own (or filled) ones, held to what the
  // slowest of its motors allows. Default record outside 0..8.
  BxAxisConfig axis_config(int axis) const;
  void add_motor_map(const BxMotorMap& entry);
  void clear_motor_map();
  const std::vector<BxMotorMap>& motor_map() const { return motor_map_; }
  void refresh_axis_limits();
  bool axis_has_limits(int axis) const;
  // How far from 0 the axis may be commanded: every motor that follows it
  // stays within kBxMaxMotorCounts. An axis without motors is held to the
  // same number in its own units, so a move's length stays a number.
  double axis_reach(int axis) const;
  double global_max_velocity() const { return max_velocity_.load(std::memory_order_relaxed); }
  double global_max_accel() const { return max_accel_.load(std::memory_order_relaxed); }
  // Refuses zero, negative and non-finite values (false, nothing stored).
  bool set_cycle_time(double seconds);
  double cycle_time() const { return cycle_time_.load(std::memory_order_relaxed); }

  // ---- Queue, fences and waits ----
  // Appends a command; blocks while the queue is full. False when the command
  // was discarded because an abort is in force.
  bool push_command(BxTPCommand&& command);
  // The process handler and every fence action run on the cycle's thread
  // inside cycle_update: they must not call abort, reset_done or the reports.
  std::shared_future<void> push_fence(std::function<void()> action);
  // Switches a process line (0 THC, 1 LASER, 2 PLASMA) in motion order;
  // returns once the fence completed or was discarded by an abort.
  void process_fence(int channel, bool on);
  void set_process_handler(std::function<void(int, bool)> handler);
  // Waits until everything queued so far has executed; timeout_ms truncated,
  // 0 or less waits without limit. False when the time ran out, or when
  // stopped (asked every 10 ms while it waits) held: a waiter whose stop
  // came never waits on motion that may not come (the drives may be off).
  bool wait_motion(double timeout_ms, const std::function<bool()>& stopped = {});
  // Commands waiting in the queue, not yet planned.
  size_t queued_commands() const;
  // A command pushed now is taken without waiting for room in the queue.
  bool queue_takes_command() const;
  // A re-plan of the speeds (after an override or settings change) is still
  // spread over the coming cycles.
  bool replan_under_way() const { return replan_spread_.load(std::memory_order_acquire); }
  void enter_wait();
  void leave_wait();
  // Polls predicate every millisecond; false on abort or after timeout_s > 0.
  bool wait_until(const std::function<bool()>& predicate, double timeout_s);

  // ---- Abort, done state, e-stop, holds, overrides ----
  void abort();  // host abort: motion ends where it is, at once
  // A host stop with the drives on: the motion comes to rest along its path
  // within every axis's limits, as under a feed hold, and then ends as an
  // abort ends it. Returns at once; until the machine rests is_done() is
  // false and motion_pending() true. Another stop meanwhile changes nothing;
  // abort() ends it at once.
  void stop_along_path();
  void abort_from_script();           // a stop along the path that does not raise abort requested
  void abort_keep_spindle_coolant();  // host abort keeping spindle and coolant on
  void mark_done();
  void reset_done();
  bool is_done() const;
  bool motion_pending() const;
  bool is_aborting() const { return aborting_.load(std::memory_order_acquire); }
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  bool keep_spindle_coolant() const { return keep_spindle_coolant_.load(std::memory_order_acquire); }

  void request_estop(const char* reason, int hold_ms);
  bool estop_request(int* count, bool* holding, std::string* reason) const;

  void set_fro(double v);
  double get_fro() const { return fro_.load(std::memory_order_relaxed); }
  void set_rapid_override(double v);
  double get_rapid_override() const { return rapid_override_.load(std::memory_order_relaxed); }
  void set_rotary_override(double v);
  double get_rotary_override() const { return rotary_override_.load(std::memory_order_relaxed); }
  void set_spindle_override(double v);
  double get_spindle_override() const { return spindle_override_.load(std::memory_order_relaxed); }
  void set_feedhold(bool on) { feed_hold_.exchange(on); }
  bool get_feedhold() const { return feed_hold_.load(std::memory_order_relaxed); }
  // Coolant override: negative = none (-1), else the low two bits.
  void set_coolant_override(int bits);
  int coolant_override() const { return coolant_override_.load(std::memory_order_relaxed); }

  bool spindle_hold_stop();
  bool spindle_hold_restart(double delay_s);
  void spindle_hold_end_off();
  bool spindle_hold_stopped() const { return spindle_hold_.load(std::memory_order_acquire); }
  void spindle_coolant_off();

  void set_driver_flags(uint32_t flags) { requested_driver_flags_.store(flags, std::memory_order_release); }
  void clear_driver_flags(uint32_t bits) { active_driver_flags_.fetch_and(~bits, std::memory_order_acq_rel); }
  uint32_t active_driver_flags() const { return active_driver_flags_.load(std::memory_order_acquire); }

  // ---- Soft limits and homed axes (on and all nine homed at creation) ----
  void set_soft_limits_enabled(bool on) { soft_limits_enabled_.store(on, std::memory_order_relaxed); }
  bool soft_limits_enabled() const { return soft_limits_enabled_.load(std::memory_order_relaxed); }
  void set_axis_referenced(int axis, bool on);  // axes outside 0..8 ignored
  bool axis_referenced(int axis) const;         // true outside 0..8

  // ---- Spindle feedback and capabilities (set by the driver) ----
  // Bits: 2 encoder (rigid tapping), 4 synchronised threading, 8 the card
  // took the spindle configuration; 0 while the card is offline.
  void set_spindle_caps(uint32_t caps) { spindle_caps_.store(caps, std::memory_order_relaxed); }
  uint32_t spindle_caps() const { return spindle_caps_.load(std::memory_order_relaxed); }
  void set_spindle_actual_rpm(double rpm) { actual_rpm_.store(rpm, std::memory_order_relaxed); }
  double spindle_actual_rpm() const { return actual_rpm_.load(std::memory_order_relaxed); }
  // What the spindle outputs were last told (0 rpm and 2 stopped at first).
  double commanded_spindle_rpm() const { return commanded_rpm_.load(std::memory_order_relaxed); }
  int32_t commanded_spindle_dir() const { return commanded_dir_.load(std::memory_order_relaxed); }
  int coolant_output() const { return coolant_output_.load(std::memory_order_relaxed); }

  // ---- Card-run cycle hand-offs ----
  bool wait_probe(BxProbeResult* out, double timeout_ms);
  bool wait_rigid_tap(BxRigidTapResult* out, double timeout_ms);
  bool wait_thread(BxThreadResult* out, double timeout_ms);
  // A request is pending from the moment it is queued, but the driver gets
  // it only once the planner holds at the cycle: the motion before it has
  // run. (A vector that ran nothing repeats the last cycle's code.)
  bool take_rigid_tap(void* buffer) const;
  bool take_thread(void* buffer) const;
  void report_probe(bool hit, const BxPose& pose);
  // A driver that latched the probe input reports the pending probe itself,
  // strike or no contact, however long the card takes: while it claims it,
  // the planner's own "not hit" after the move is off. Driver thread.
  void claim_probe_report(bool claim);
  // Ignored while nothing is pending, or while the planner still runs the
  // motion before the cycle (it was never handed over).
  void report_rigid_tap(bool ok, int code, const BxPose& pose);
  void report_thread(bool ok, int code, const BxPose& pose);
  bool probe_pending() const { return probe_slot_.pending(); }
  bool rigid_tap_pending() const { return tap_slot_.pending(); }
  bool thread_pending() const { return thread_slot_.pending(); }

  // ---- Motion trace and executed-segment history ----
  void trace_enable(bool on) { trace_.enable(on); }
  int32_t trace_count() const { return trace_.count(); }
  int32_t trace_read(BxPose* poses, int32_t* codes, int32_t* lines, int max) {
    return trace_.read(poses, codes, lines, max);
  }
  int64_t trace_overflows() const { return trace_.overflows(); }
  void history_clear() { history_.clear(); }
  int32_t history_count() const { return history_.count(); }
  // Outside 0..count-1: a zero pose, 0 feed and kind -1.
  BxPose history_start_pose(int i) const;
  BxPose history_end_pose(int i) const;
  double history_feed(int i) const;
  int32_t history_kind(int i) const;
  const BxSegmentHistory& history() const { return history_; }
  const BxStopSnapshot& stop_snapshot() const { return stop_snapshot_; }

  // ---- Starvation statistics (cycles a running program had nothing to do,
  // waits for the operator or a macro excepted) ----
  void starvation_stats(uint64_t* total, uint32_t* episodes, uint32_t* longest) const;
  void starvation_reset();

  // ---- Per-cycle update (the driver's stream thread) ----
  // What the motion of consecutive cycles keeps, taken as the change of each
  // axis's velocity from one cycle to the next (the change of position over
  // a cycle, over the cycle time): no axis runs faster than its velocity
  // limit; each changes its velocity by at most one cycle of its
  // acceleration for the turn of the path the two cycles cross (a corner, the
  // corners of moves shorter than a cycle's travel weighed by how near they
  // lie, a blend, an arc: each bounded from the axis rates either side of it)
  // and by at most one more for the path's own acceleration along it: within
  // twice its acceleration in any cycle. Along a curve (an arc, a blend, a
  // run of moves the cycles cross several at a time) the two together stay
  // within sqrt(2) of it, as on an arc: no more than three cycles on end
  // above 1.45 times it. A curve written as short lines runs within 1.10
  // times the time of the same curve as an arc, where the lines lie within
  // the path tolerance of it and the look-ahead holds the path the machine
  // needs to stop.
  bool cycle_update(BxMotorOutput& out) noexcept;

  // ---- Interpreter services ----
  // The machine-configuration file this planner was set up from; later
  // set-ups (Modbus devices, reloads) read their sections from it.
  void set_config_path(const std::string& path);
  std::string config_path() const;

  void post_notice(const std::string& text);
  bool take_notice(std::string* text);
  void set_executing_line(int line) { executing_line_.store(line, std::memory_order_relaxed); }
  int executing_line() const { return executing_line_.load(std::memory_order_relaxed); }
  BxPose position() const { return published_pose_.load(); }
  // The executing segment's work offset while segments are planned, else the
  // one the interpreter announced last.
  BxPose work_offset() const;
  // Seconds: the larger of the dwell left and the spin-up wait.
  double dwell_remaining() const;
  bool is_jogging() const { return (jog_state_.load(std::memory_order_acquire) & 1u) != 0; }
  std::string last_fault() const;
  BxTPModal modal() const;  // a copy of the modal snapshot

  // ---- Jog, MPG, host commands and line queries ----
  // Refused (false, nothing changes) for an axis outside 0..8 or without
  // velocity and acceleration limits, and while program motion is pending.
  bool jog_start(int axis, int direction, double fraction);
  // A step or hand-wheel counts given while a continuous jog still moves the
  // axis count from where it comes to rest.
  bool jog_step(int axis, double distance, double fraction);
  void jog_stop();
  bool mpg_counts(int axis, int counts, double units_per_count, double fraction);
  double mpg_pending(int axis) const;  // 0 outside 0..8
  static constexpr size_t kMaxHostCommands = 16;
  bool post_host_cmd(int code, const char* text);  // false when 16 wait
  bool take_host_cmd(int* code, std::string* text);
  bool line_is_straight(int line) const;
  bool line_start_pose(int line, BxPose* out) const;
  bool stopped_in_line(int line, const BxPose& stop, int* line_out, BxPose* line_start_out,
                       int* single_straight_out) const;
  // After an abort that kept spindle and coolant running: the next commands
  // carry what the machine still does.
  void restore_spindle_coolant();

  // ---- Driver feedback and the driver's view of the cycle ----
  // Actual motor position and velocity, turned into axis units through the
  // motor map's first master entry for the motor (scale, offset, direction
  // and counts inverted exactly as the motor command applies them).
  void set_motor_position(int motor, double position);
  void set_motor_velocity(int motor, double velocity);
  BxPose driver_position() const;
  uint32_t driver_known_mask() const { return driver_known_mask_.load(std::memory_order_acquire); }
  // The driver takes over a motor's position (enabling, homing): the planner
  // pose, the jog pose and, while nothing is planned, the planned end pose
  // follow it, so the next move starts where the machine stands.
  void sync_motor_position(int motor, double position);
  // Axis value for a motor position through a motor-map entry (NaN when the
  // position is not finite).
  static double axis_from_motor(const BxMotorMap& entry, double position) noexcept;
  BxPose tip_pose() const { return published_tip_pose_.load(); }
  void set_kinematics(const BxKinematics& kin);
  BxKinematics kinematics() const;
  // Units per second.
  double commanded_feed() const { return commanded_feed_.load(std::memory_order_relaxed); }
  double actual_feed() const { return actual_feed_.load(std::memory_order_relaxed); }
  double rotary_feed() const { return rotary_feed_.load(std::memory_order_relaxed); }
  // The executing segment's programmed feed and speed cap, per minute; false
  // (nothing written) while nothing is planned.
  bool last_segment_feed(double* feed, double* limit) const;

  // ---- Spindle and coolant outputs (called by the per-cycle update) ----
  // Drive "Coolant Flood" / "Coolant Mist" from bits 0 and 1; unbound ones are noted.
  void set_coolant_outputs(int flags) noexcept;
  // Drive "Spindle On", "Spindle Fwd", "Spindle Rev" for a direction (2 stopped).
  void set_spindle_outputs(int direction) noexcept;
  // "Spindle Speed" as a fraction of the spindle maximum, and the speed of
  // every spindle-role aux motor.
  void set_spindle_speed_output(double rpm, int direction) noexcept;
  // Speed for a surface speed (mm/min) at distance |x - x_origin| from the
  // work X zero, capped by css_max or the spindle maximum.
  double css_rpm(double surface, double css_max, double x, double x_origin) const noexcept;
  // The commanded spindle state while no segment runs (idle, hold start/end).
  void apply_spindle_state() noexcept;
  // The spindle and coolant state of the executing segment.
  void apply_segment_spindle_coolant(const BxTPSegment& segment) noexcept;
  // Takes the output reset request's effect: the next application writes all.
  void reset_applied_spindle_coolant() noexcept;
  // Coolant override, else the last coolant word, to the coolant outputs.
  void drive_coolant_flags() noexcept;
  // Idle: a changed modal coolant word becomes the last word, then drive.
  void apply_idle_coolant() noexcept;
  // The copy of the last coolant word (restored by an interpreter stop that
  // keeps spindle and coolant).
  int32_t last_coolant_word() const { return spindle_out_.last_coolant_copy.load(std::memory_order_relaxed); }

  // ---- Aux motors ----
  bool add_aux_motor(const BxAuxMotor& motor);  // false when refused (line on stderr)
  bool clear_aux_motors();                      // false when refused
  void publish_aux_registers();
  int aux_count() const;
  bool aux_get(int i, BxAuxMotor* out) const;
  void set_aux_armed(bool on) { aux_.armed.store(on, std::memory_order_release); }
  bool aux_armed() const { return aux_.armed.load(std::memory_order_acquire); }
  // One cycle of every aux motor (per-cycle thread, after the motor map).
  void run_aux_motors(BxMotorOutput& out, double dt) noexcept;
  // Takes only the bank lock, so abort may call it under exec_mutex_.
  void aux_stop_all(bool keep_spindle);
  // The same for the cycle's thread: false when the bank is busy.
  bool try_aux_stop_all(bool keep_spindle) noexcept;
  void aux_sync_pos(int motor, double counts);
  bool motor_drive_params(int motor, double* counts_per_unit, double* velocity, double* acceleration) const;
  int motor_role(int motor) const;  // 0 unused, 1 coordinated axis, 2 enabled aux motor
  double aux_spindle_spinup_time() const noexcept;

  // ---- Members others reach ----
  BxIO* io() { return io_.get(); }
  BxPlasmaState* plasma() { return plasma_.get(); }

 private:
  // A test holds the state as a host call does, to run the cycle that finds
  // it busy.
  friend struct BxTPStateHolder;

  void create_catalogue_and_process_state();
  void refresh_commanded_spindle() noexcept;
  void take_coolant_word(int32_t word) noexcept;
  void write_spindle_aux_locked(double rpm, int direction) noexcept;
  bool aux_add_refused(const BxAuxMotor& motor) const;
  void publish_aux_slot_locked(int slot);
  void stop_aux_locked(bool keep_spindle) noexcept;
  bool try_rebuild_stop_snapshot() noexcept;
  void step_aux_slot_locked(int slot, bool armed, bool rising, double dt, BxMotorOutput& out) noexcept;

  // Queue internals (queue_mutex_ held).
  void wake_producers() { queue_space_.notify_all(); }
  void discard_queue_locked();
  // The queue's motion time (queue_mutex_ held): a command's on the way in,
  // less a taken command's, and whether a producer may queue one more.
  void measure_queued_locked(BxTPCommand& command);
  void take_queued_locked(double seconds);
  bool queue_has_room_locked() const;
  BxTPStamp stamp_locked() const;
  BxTPPathStamp take_path_stamp_locked(bool rapid);

  void abort_motion(bool host);
  void raise_abort_flags(bool host);
  // abort_motion's work on the queue and the cycle's state (exec_mutex_ held).
  void end_motion_locked();
  void stop_motion_along_path(bool host);
  void rebuild_stop_snapshot();
  // held_kind: the card-run cycle the planner held at (the segment kind), or
  // -1; only that one was begun.
  void fail_pending_handoffs(int32_t held_kind);
  // A stop that cut a rigid tap or a thread pass short: the spindle stops and
  // stays stopped when the planner goes idle, and a notice says so.
  void stop_spindle_after_cut_cycle(bool tap);
  void complete_discarded(BxTPCommand& command);
  void set_pose(const BxPose& p);
  void finish_card_cycle(int32_t segment_kind, const BxPose& pose);
  // The front planned segment is a card-run cycle of this kind: everything
  // before it has run (exec_mutex_ held).
  bool holds_at(int32_t segment_kind) const noexcept;
  // A report of a cycle of this kind may end it now (exec_mutex_ held).
  bool takes_report(int32_t segment_kind) const noexcept;

  // Cycle steps (cycle thread, exec_mutex_ held).
  void plan_pending() noexcept;
  bool window_ahead_enough(size_t converted, size_t wanted) const noexcept;
  void refresh_path_starts() noexcept;
  void refresh_turn_caps(size_t from) noexcept;
  void refresh_stale_turn_caps() noexcept;
  void convert_command(BxTPCommand& command) noexcept;
  bool activate_fence_locked(BxTPCommand& command) noexcept;
  void take_output_reset() noexcept;
  void count_down_spinup() noexcept;
  void update_spindle_hold() noexcept;
  double output_ratio_for(const BxTPSegment& s) const noexcept;
  void complete_active_fence() noexcept;
  bool execute_front_segment() noexcept;
  void finish_front_segment() noexcept;
  void count_down_probe_grace() noexcept;
  void start_probe_grace() noexcept;
  void count_starvation(bool executed) noexcept;
  void fill_motor_outputs(BxMotorOutput& out) const noexcept;
  void map_pose_to_motors(const BxPose& pose, BxMotorOutput& out) const noexcept;
  void fill_status(BxMotorOutput& out, bool executed) noexcept;
  void apply_idle_outputs() noexcept;
  bool is_idle() noexcept;
  void publish_planned() noexcept { planned_count_.store(segments_.size(), std::memory_order_release); }

  // Look-ahead planning (cycle thread).
  BxVelocityLimits velocity_limits() const noexcept;
  BxBlendSettings blend_settings() const noexcept;
  BxFrontProgress front_progress() const noexcept;
  void replan_if_needed() noexcept;
  BxTPSegment make_line_segment(const BxTPLineCommand& c) noexcept;
  double merge_or_close_corner(BxTPSegment* incoming) noexcept;
  void remember_merged_line(const BxTPSegment& s) noexcept;
  bool blend_before(size_t index, BxTPSegment& outgoing, BxTPSegment& blend) noexcept;
  bool slows_to(size_t index, double speed, const BxVelocityLimits& lim) const noexcept;
  bool sharp_corner_reachable(size_t before, BxTPSegment after, bool ends_plan = false) const noexcept;
  void stop_if_too_late(size_t index, BxTPSegment& outgoing) noexcept;
  void append_line(BxTPSegment& line) noexcept;
  void append_segment(const BxTPSegment& s, bool blend_corner) noexcept;
  bool is_short_line(const BxTPSegment& line) const noexcept;
  void remove_blend_after(size_t index) noexcept;
  void plan_again_from(const BxPose& at) noexcept;
  void start_in_own_frame(BxTPSegment& seg) const noexcept;
  // The next command starts at these joints.
  void plan_from_joints(const BxPose& joints) noexcept;
  // The pose was set from outside the cycle: no joint velocity reaches over it.
  void forget_joint_history() noexcept;

  // Execution (cycle thread).
  bool execute_motion(BxTPSegment& s, double g) noexcept;
  // The speed bound of the junctions this cycle could reach, and the lowest
  // acceleration among the segments its travel could run along.
  struct JunctionApproach {
    double bound;
    double weakest_accel;
  };
  JunctionApproach junction_approach(double remaining, double accel, double g) const noexcept;
  void enter_segment(BxTPSegment& s) noexcept;
  void emit_segment_outputs(BxTPSegment& s) noexcept;
  void finish_with_carry(double g) noexcept;
  BxPose joints_after(double advance, double speed) const noexcept;
  double govern_tcp_speed(double speed, double target, double g) noexcept;
  void drop_zero_length_segments() noexcept;
  void take_segment_pose(const BxTPSegment& s, const BxPose& p) noexcept;
  bool run_jog() noexcept;
  bool jog_axis(int axis, double g, bool hold, bool* busy) noexcept;
  void update_speed_estimates() noexcept;
  void apply_tool_centre_point() noexcept;
  void transform_tool_pose() noexcept;
  void raise_cycle_fault(const char* text) noexcept;
  void flush_cycle_fault() noexcept;
  void request_cycle_abort() noexcept;
  void continue_cycle_abort() noexcept;
  // The path or a jog moves on from this cycle: a stop has a ramp to run.
  bool moving_along_path() const noexcept;
  void take_stop_request() noexcept;
  bool jog_refused(int axis, double* velocity) const;
  void mark_jogging();
  void reset_jog_axes() noexcept;
  void reset_speed_samples() noexcept;
  void mark_changed(size_t index) noexcept;
  void pop_front_segment() noexcept;

  // ---- Settings (axis entries and motor map: changed at start-up and on
  // reload, not while cycles run) ----
  BxTPConfig config_;        // guarded by queue_mutex_
  BxTPConfig cycle_config_;  // the cycle's copy, taken under the queue lock
  std::atomic<double> max_velocity_{0.0};
  std::atomic<double> max_accel_{0.0};
  std::atomic<double> cycle_time_{0.001};
  std::atomic<bool> laser_mode_{false};  // copies the cycle reads without the queue lock
  std::atomic<double> laser_max_power_{1000.0};
  std::array<BxAxisConfig, kBxAxisCount> axes_{};  // the limits every move obeys
  // The axes' own limits, as the file gave them or as first filled: axes_
  // holds them lowered to the slowest motor, so a faster motor loaded later
  // cannot raise an axis above its own limit again.
  std::array<BxAxisConfig, kBxAxisCount> own_axes_{};
  std::vector<BxMotorMap> motor_map_;

  // ---- Command queue ----
  mutable std::mutex queue_mutex_;  // guards queue_, queue_depth_, config_
  std::condition_variable queue_space_;
  BxCommandRing queue_;
  double queued_seconds_ = 0.0;  // motion the queued commands hold
  BxPose queued_end_;            // where the newest queued move ends
  int queue_depth_ = 256;
  std::atomic<bool> queue_empty_{true};
  std::atomic<bool> replan_request_{false};  // settings changed: the next cycle re-plans
  std::atomic<bool> replan_spread_{false};   // exec_.speeds.spreading(), for hosts

  // ---- Done and abort flags ----
  std::atomic<bool> done_{false};
  std::atomic<bool> aborting_{false};
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> keep_spindle_coolant_{false};
  // A stop along the path: asked for by a host (none -> requested), taken
  // by the cycle while the machine moves (requested -> ramping), and back to
  // none once the motion has ended, by the cycle or under exec_mutex_.
  enum BxTPStopRequest : uint32_t { kStopNone = 0, kStopRequested = 1, kStopRamping = 2 };
  std::atomic<uint32_t> stop_request_{kStopNone};
  // The last cycle left the machine moving (moving_along_path), for hosts:
  // a stop of a machine at rest may hold the cycle's state without a cost.
  std::atomic<bool> moving_{false};

  // ---- Active fence (cycle thread; set under queue_mutex_) ----
  std::atomic<bool> fence_active_{false};
  std::function<void()> fence_action_;
  std::promise<void> fence_promise_;
  std::function<void(int, bool)> process_handler_;  // guarded by exec_mutex_

  // ---- Wait counters ----
  std::atomic<int32_t> open_waits_{0};
  std::atomic<int32_t> total_waits_{0};
  std::atomic<uint64_t> starved_total_{0};
  std::atomic<uint32_t> starved_episodes_{0};
  std::atomic<uint32_t> starved_longest_{0};

  // ---- Modal snapshot ----
  mutable std::mutex modal_mutex_;  // guards modal_; the cycle only try-locks it
  BxTPModal modal_;

  // ---- Execution (cycle thread; others under exec_mutex_) ----
  mutable std::mutex exec_mutex_;  // guards exec_, segments_, the cycle's run
  BxTPExecState exec_;
  BxSegmentStore segments_;
  std::atomic<size_t> planned_count_{0};
  BxPoseCell published_pose_;
  BxPoseCell published_work_offset_;          // of the executing segment
  std::atomic<double> dwell_remaining_{0.0};  // seconds
  BxMotorOutput last_out_{};
  std::atomic<int32_t> executing_line_{1};
  std::array<BxTPJogAxis, kBxAxisCount> jog_;
  // Bit 0: jogging. Hosts add 2 when they start a jog, so the cycle ends a
  // jog (compare-exchange) only when no host started one meanwhile.
  std::atomic<uint32_t> jog_state_{0};
  BxPoseCell published_tip_pose_;
  BxKinematics kinematics_;  // replaced under exec_mutex_
  std::atomic<double> commanded_feed_{0.0};
  std::atomic<double> actual_feed_{0.0};
  std::atomic<double> rotary_feed_{0.0};
  std::atomic<double> exec_feed_{0.0};  // executing segment's feed and cap (units/min)
  std::atomic<double> exec_vmax_{0.0};

  // ---- Driver feedback (driver thread writes, others read) ----
  std::array<std::atomic<double>, kBxAxisCount> driver_pos_{};
  std::atomic<uint32_t> driver_known_mask_{0};
  std::array<std::atomic<double>, kBxAxisCount> driver_vel_{};
  std::atomic<bool> driver_vel_valid_{false};

  // ---- Host-command mailbox ----
  mutable std::mutex host_cmd_mutex_;  // guards host_cmds_
  std::deque<BxTPHostCommand> host_cmds_;
  std::atomic<bool> soft_limits_enabled_{true};
  std::array<std::atomic<bool>, kBxAxisCount> axis_referenced_;

  // ---- Holds, overrides, e-stop, driver flags ----
  std::atomic<bool> feed_hold_{false};
  std::atomic<double> fro_{1.0};
  std::atomic<double> rapid_override_{1.0};
  std::atomic<double> rotary_override_{1.0};
  std::atomic<double> spindle_override_{1.0};
  std::atomic<int> coolant_override_{-1};
  std::atomic<bool> spindle_hold_{false};
  std::atomic<double> restart_delay_{0.0};
  std::atomic<int32_t> spinup_wait_{0};
  std::atomic<bool> output_reset_request_{false};
  std::atomic<double> commanded_rpm_{0.0};
  std::atomic<int32_t> commanded_dir_{2};
  std::atomic<int32_t> coolant_output_{0};
  std::atomic<uint32_t> spindle_caps_{0};
  std::atomic<double> actual_rpm_{0.0};

  std::atomic<int32_t> estop_count_{0};
  std::atomic<int64_t> estop_deadline_ms_{0};
  mutable std::mutex estop_mutex_;  // guards estop_reason_
  std::string estop_reason_;

  std::atomic<uint32_t> requested_driver_flags_{0};
  std::atomic<uint32_t> active_driver_flags_{0};

  // ---- Hand-offs ----
  BxHandoffSlot<std::monostate, BxProbeResult> probe_slot_;
  BxHandoffSlot<BxRigidTapRequest, BxRigidTapResult> tap_slot_;
  BxHandoffSlot<BxThreadRequest, BxThreadResult> thread_slot_;

  // ---- Trace and history ----
  BxTraceRing trace_;
  BxSegmentHistory history_;
  BxStopSnapshot stop_snapshot_;

  // ---- Texts ----
  static constexpr size_t kMaxNotices = 16;
  mutable std::mutex notice_mutex_;  // guards notices_
  std::deque<std::string> notices_;
  mutable std::mutex text_mutex_;  // guards last_fault_, config_path_
  std::string last_fault_;
  std::string config_path_;

  // ---- Catalogue and process state ----
  std::unique_ptr<BxIO> io_;
  std::unique_ptr<BxPlasmaState> plasma_;

  // ---- Spindle and coolant outputs, aux motors (own files) ----
  BxSpindleOutputState spindle_out_;
  BxAuxMotorBank aux_;
};
