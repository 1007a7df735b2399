#pragma once
// BxInterp: the G-code interpreter of one machine. It owns its settings, the
// modal state, the lexer, the tool table and the run flags, and serves a queue
// of jobs (a line, a file, a resumed file) on one worker thread, turning every
// machine action into calls on its BxSink.
//
// Threads and locks (never nested in another order than written here):
//   stop_mutex_   serialises stop() and start() on host threads; taken before
//                 job_mutex_.
//   job_mutex_    guards jobs_ and busy_ writes; never held while a job runs;
//                 taken before pause_mutex_ (stop sets abort_ under both).
//   state_lock_   guards the modal state, tool table, soft limits and the
//                 other members the running program uses; held by the running
//                 thread one line at a time, taken by host-thread setters.
//                 Taken before job_mutex_ (a script on the worker may
//                 stop), pause_mutex_ and error_mutex_; never after them.
//   pause_mutex_  guards resume_requested_ (and orders abort_ with the pause).
//   error_mutex_  guards last_error_.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bxcore/cycle_records.h"
#include "bxcore/interp_config.h"
#include "bxcore/kinematics.h"
#include "bxcore/sink.h"
#include "bxcore/types.h"
#include "interp/block.h"
#include "interp/control_flow.h"
#include "interp/cutter_comp.h"
#include "interp/interp_state.h"
#include "interp/lexer.h"
#include "interp/line_cache.h"
#include "interp/lock_releasing_sink.h"
#include "interp/program_files.h"
#include "interp/state_lock.h"
#include "planner/kinematics.h"

class BxTP;

enum class BxJobKind : int32_t { Line = 0, File = 1, Resume = 2, Quit = 3 };

struct BxJob {
  BxJobKind kind = BxJobKind::Line;
  std::string text;  // the line, or the program path
  int32_t line = 0;  // Resume: 0-based line to continue at
  bool replay = true;
  std::shared_ptr<const BxResumeAt> resume_at;
  std::shared_ptr<const BxPose> start_pose;
  // The planner was already aborted when the job was queued, or a stopped job
  // was still ending; a job queued before an abort is not run after it.
  bool queued_while_aborted = false;
};

using BxProgramLines = std::vector<std::string_view>;
using BxMaybeError = std::optional<BxError>;

constexpr int kBxToolPockets = 1001;  // pockets 0..1000
constexpr int32_t kBxDefaultMaxIterations = 10000000;

class BxInterp {
 public:
  BxInterp(const BxInterpConfig& config, BxSink* sink);
  // Stops and joins a running worker first.
  ~BxInterp();
  BxInterp(const BxInterp&) = delete;
  BxInterp& operator=(const BxInterp&) = delete;

  // ---- worker and jobs (host threads) ----
  // Starts the worker with the machine's planner. False when a worker already
  // runs or the thread cannot be created. A worker that a stop gave up on
  // (below) is kept instead: it serves the jobs queued from now on once its
  // job has ended, and the stop's abort still ends that job.
  bool start(BxTP* planner);
  // Aborts the running job, discards queued jobs and joins the worker; true
  // once the worker has ended. A worker inside an M-code script (which may sit
  // in a library call no stop can end) is not waited for past a short bound
  // from the first stop (false): its script stops as soon as the call
  // returns, and the worker ends then (or serves on after a start). On the worker thread itself it
  // only aborts and discards (it cannot join itself).
  bool stop();
  // As stop(), then waits for the worker however long it takes: before the
  // interpreter goes away.
  void stop_and_join();
  // As stop(), before the interpreter goes away: true when the worker has
  // ended, and the caller deletes the interpreter. False when the worker is
  // still inside a script's call past the bound: it is left to end on its own,
  // holding the interpreter, its planner and the library's code, and frees
  // the interpreter (and lets go of the planner) as it ends.
  bool stop_for_destroy();
  // Workers left to end on their own that still run, in the process.
  static int released_workers();
  void submit_line(std::string text);
  void submit_file(std::string path);
  void submit_resume(std::string path, int32_t line, bool replay, const BxResumeAt* at,
                     const BxPose* start_pose);
  // Returns when no job is queued or running, or when no worker runs.
  void wait_idle();
  bool is_busy() const { return busy_.load(); }
  bool is_paused() const { return paused_.load(); }
  bool is_running() const { return worker_running_.load(); }
  void resume();

  // ---- last error ----
  BxError last_error() const;
  bool has_error() const { return has_error_.load(); }
  void clear_error();
  void post_error(const BxError& error);

  // ---- run switches (any thread) ----
  void set_single_block(bool on) { single_block_.store(on); }
  void set_optional_stop(bool on) { optional_stop_.store(on); }
  bool optional_stop() const { return optional_stop_.load(); }
  // Levels 0..9; others are ignored.
  void set_block_delete(int level, bool on);
  uint32_t block_delete_mask() const { return block_delete_mask_.load(); }
  void set_spindle_is_torch(bool on) { spindle_is_torch_.store(on); }
  bool spindle_is_torch() const { return spindle_is_torch_.load(); }
  bool aborting() const { return abort_.load(); }
  // The running job was stopped: by the interpreter's stop or by a host's
  // abort of the planner.
  bool stopped_by_host() const;
  // Ends a run between lines and wakes a paused one (the preview sinks end
  // their own run with it).
  void request_abort();
  int32_t last_line() const { return last_line_.load(); }

  // ---- host access to state (locks against the running program) ----
  // Runs f() while the running program is between lines. f may read and write
  // state(), the tool table and the other members the program uses.
  template <typename F>
  decltype(auto) with_state_locked(F&& f) {
    BxStateGuard guard(state_lock_);
    return f();
  }
  BxStateLock& state_lock() { return state_lock_; }
  BxInterpState& state() { return state_; }
  const BxInterpState& state() const { return state_; }
  const BxInterpConfig& config() const { return config_; }
  // Whether the planner applies the tool-centre-point transform; taken between
  // lines so a running program sees one value per block.
  void set_tcp_in_tp(bool on) {
    with_state_locked([&] { config_.tcp_in_tp = on; });
  }
  // The sink given at creation (handlers call sink_, which releases the
  // state lock around the operations that may block).
  BxSink* sink() const { return target_sink_; }
  BxTP* planner() const { return planner_; }

  // ---- parsing and running (the running thread) ----
  BxResult<BxBlock> parse_block(std::string_view text);
  // As parse_block, into a block whose buffers are reused. Plain word lines
  // take a shorter way with the same result as parse_block_tokens.
  BxMaybeError parse_block_into(std::string_view text, BxBlock& out);
  // Always through the lexer and the expression parser.
  BxMaybeError parse_block_tokens(std::string_view text, BxBlock& out);
  // The block parser's walk over the tokens of a line.
  BxMaybeError walk_tokens(const std::vector<BxToken>& tokens, BxBlock& out);
  // A line in its parsed form (line_cache.h): the steps from start.
  BxMaybeError run_steps(BxLineCache& cache, int32_t start, BxBlock& out);
  bool is_plain_move(const BxBlock& block) const;
  BxMaybeError execute_block(const BxBlock& block);
  BxResult<void> reset();

  BxResult<void> run_file(const std::string& path);
  // A file called with M98: kept parsed for the rest of the run, reused while
  // it does not change.
  BxResult<void> run_called_file(const std::string& path);
  BxResult<void> run_lines(const BxProgramLines& lines, int32_t start, int32_t stop);
  // As run_lines, keeping each line's parsed form in cache for the lines of
  // the same program run after it.
  BxResult<void> run_lines(const BxProgramLines& lines, BxLineCache& cache, int32_t start, int32_t stop);
  BxResult<void> run_line(std::string_view text);
  BxResult<void> run_macro_line(std::string_view text);
  // Reads a program file; error -1 "Cannot open file: " + path (and why,
  // for a path that is no regular file). A stop while it reads leaves out
  // empty and is no error: the caller sees aborting().
  BxResult<void> load_program(const std::string& path, BxProgram& out) const;

  // ---- parameters ----
  bool fixture_param_get(int32_t number, double& out) const;
  void fixture_param_set(int32_t number, double value);

  // ---- positions and sink helpers ----
  // sync_position, set_soft_limits and reset take the state lock themselves,
  // so host threads may call them while a program runs.
  void sync_position();
  void publish_work_offset();
  void css_to_sink();
  bool planner_tcp() const;
  // What the machine position stands for: the tool tip under tool-centre-
  // point control (with the active tool's vector), else the joints.
  BxKinFrame tcp_frame() const;
  // After the state left frame was: the machine position becomes the same
  // joints given in the state's frame, and the program position follows.
  void follow_tcp_frame(const BxKinFrame& was);
  void set_soft_limits(int axis, double min, double max);
  void set_soft_limits_enabled(bool on) { soft_limits_enabled_.store(on); }
  bool soft_limits_enabled() const { return soft_limits_enabled_.load(); }
  void apply_plate_angle();
  BxPose work_to_machine(const BxInterpState& s, const BxPose& work) const;
  BxPose machine_to_work(const BxInterpState& s, const BxPose& machine) const;
  // Offset in use: the G54.1 P origin when one is selected, else the active
  // work offset.
  const BxPose& offset_in_use(const BxInterpState& s) const;

  // ---- flow (control_flow.cpp) ----
  void prescan(const BxProgramLines& lines);
  // As prescan; the lines it tokenizes are also read into the cache.
  void prescan(const BxProgramLines& lines, BxLineCache& cache);
  BxResult<void> fanuc_flow(const BxBlock& block, int32_t& index, const BxProgramLines& lines);
  BxResult<void> oword_flow(const BxBlock& block, int32_t& index);

  // ---- M-code scripts (mcode_scripts.cpp) ----
  // Installed by the scripting host under the state lock and kept for the
  // interpreter's life; while empty, only the built-in M-code actions run.
  std::function<bool(int code)> mcode_exists;
  std::function<bool(int code, double p, double q, double r, double l)> mcode_run;
  // Codes whose script runs now: a script issuing its own code gets the
  // built-in action instead of itself again.
  std::vector<int32_t> mcode_running;
  // The block being executed while a script runs (the script reads its
  // words), null otherwise.
  const BxBlock* macro_block = nullptr;
  // Offers a built-in M code to its script: true when the script took it
  // (error set when it failed), false when the built-in action must run.
  bool try_mcode_script(int32_t code, const BxBlock& b, BxMaybeError& error);
  bool run_mcode_script(int32_t code, const BxBlock& b);
  // F in mm/min (G94, G95: times the spindle rpm) or as given under G93.
  double effective_feed() const;
  // Built-in actions of the stop and I/O codes (mcode_handlers.cpp).
  BxMaybeError io_mcode(int32_t m, const BxBlock& b);
  BxMaybeError program_pause(int kind);
  BxMaybeError pallet_stop();
  BxMaybeError program_end();
  void machine_off_and_stop();
  void program_end_reset();

  // ---- resume (resume_run.cpp) ----
  BxMaybeError run_resume(const std::string& path, int32_t line, bool replay,
                          const std::shared_ptr<const BxResumeAt>& resume_at,
                          const std::shared_ptr<const BxPose>& start_pose);
  void clear_reentry_point();
  // Brings the machine back onto the path before a resumed line (0-based).
  BxMaybeError return_on_path(const BxResumeAt& at, int32_t line);
  BxMaybeError pierce_and_lead_in(const BxResumeAt& at, int32_t line);
  // Replays lines 0 .. line - 1 without motion; restores state and tools
  // when it fails or does not get there.
  BxMaybeError replay_before(const BxProgramLines& lines, BxLineCache& cache, int32_t line);
  // Sends the moves from `from` through the targets once every one has
  // passed the move checks; nothing is sent when one fails.
  BxMaybeError reentry_moves(const BxPose& from, const std::vector<BxPose>& targets, double feed, bool rapid);
  BxMaybeError check_reentry(const BxPose& from, const BxPose& to);
  void send_exact_move(const BxPose& target, double feed, bool rapid);
  // Set by a resume after its replay: the next run_lines keeps the call
  // frames and taken branches it finds instead of starting them afresh.
  bool keep_flow_frames = false;

  // ---- threading passes (thread_passes.cpp) ----
  bool thread_passes_pending() const { return pending_thread_.pass_count > 0; }
  BxMaybeError flush_thread_passes();
  void discard_thread_request();
  BxMaybeError add_thread_pass(const BxPose& start, const BxPose& end, double lead, int32_t line);
  // What add_thread_pass refuses, nothing added: a cycle of many passes is
  // checked whole before its first move.
  BxMaybeError check_thread_pass(const BxPose& start, const BxPose& end, double lead, int32_t line);
  BxMaybeError check_thread_preconditions(int32_t line);
  // A thread or tap too fast for an axis: the refusal, with the spindle
  // stopped as after a cycle cut short (it was turning for the cycle).
  BxMaybeError refuse_spindle_cycle(const std::string& text, int32_t line);
  // One G32/G33 block to the machine target.
  BxMaybeError thread_move(const BxBlock& b, const BxPose& target);
  // The lathe's multi-pass G76 (threading_cycles.cpp).
  BxMaybeError run_g76_thread(const BxBlock& b);

  // ---- canned cycles, rigid tapping, probing (canned_cycles.cpp,
  //      rigid_tap.cpp, probing.cpp) ----
  BxMaybeError run_canned_cycle(const BxBlock& b);
  // Taps from the current machine position (the R plane) to bottom_z.
  BxMaybeError run_rigid_tap(bool right_hand, double bottom_z, int32_t line);
  // What run_rigid_tap refuses for a tap from start (on the R plane) to
  // bottom_z, nothing sent: checked before the cycle's first move too.
  BxMaybeError check_rigid_tap(bool right_hand, const BxPose& start, double bottom_z, int32_t line);
  // code: the probing G code in tenths (382..385, 310..313).
  BxMaybeError dispatch_probe(const BxBlock& b, int32_t code);
  BxMaybeError probe(const BxPose& target, bool toward, bool must_trip, int32_t input);

  // ---- cutter compensation (cutter_comp.cpp) ----
  BxMaybeError comp_flush(bool return_to_path);
  void comp_clear();
  // Programmed moves in machine coordinates while G41/G42 is on; each is
  // sent one move late, when the corner to the next one is known.
  BxMaybeError comp_line(const BxPose& start, const BxPose& end, double feed, bool rapid);
  BxMaybeError comp_arc(const BxPose& start, const BxPose& end, const double centre_offset[3], bool ccw,
                        double feed);
  // At least 1e-9 apart in the active plane.
  bool comp_moves_in_plane(const BxPose& a, const BxPose& b) const;
  // Holds s, sending the held segment and the corner between them.
  BxMaybeError comp_queue(BxCompSegment s);
  BxMaybeError comp_check_segment(const BxCompSegment& q);
  void comp_send_segment(const BxCompSegment& q);
  // The held axis moves [from, to) placed at the plane point of at: checked,
  // then sent.
  BxMaybeError comp_check_axis_moves(size_t from, size_t to, const BxPose& at);
  void comp_send_axis_moves(const std::vector<BxCompSegment>& moves, size_t from, size_t to,
                            const BxPose& at);
  // Inside a contour: a move in the plane is held, its corner still open.
  bool comp_in_contour() const;
  // A dwell inside a contour waits with the moves along the tool axis for
  // the corner the held move makes with the next one.
  BxMaybeError comp_dwell(double seconds);
  // A program stop inside a contour: what is settled goes out, the held
  // move waits for the move after the stop.
  BxMaybeError comp_stop();
  // The move that leaves the contour after G40 (on its line or the next):
  // it starts where the held move ends. One without motion in the plane
  // stays there: the tool goes straight up or down at the wall's end.
  BxMaybeError comp_lead_out(BxPose& target);
  // The sends and checks of a flush; lead_out, when given, is the move that
  // leaves the contour: the held move ends where their offset paths cross.
  BxMaybeError comp_flush_with(bool return_to_path, const BxCompSegment* lead_out);
  // Sends a settled move with its corner and axis moves, once.
  void comp_send_ready_moves(BxCompReady& m);
  // Judges the path of the held moves [0, upto), then `last` (the held move
  // as it ends), `after_last` and `lead_out`, against every wall of the
  // section read so far: the refusal names the narrow place or the lead move.
  BxMaybeError comp_judge(size_t upto, const BxCompSegment* last, const BxCompSegment* lead_out, double r,
                          const std::vector<BxCompSegment>& after_last = {});
  // When q ends the contour (or a move it passes over, `over`, does) and
  // its lead passed over the first walls: the path over them after q and
  // back (q may end earlier), where the tool passes and within the soft
  // limits; else empty. next: the move read after q, if any.
  std::vector<BxCompSegment> comp_lead_point(BxCompSegment& q, const std::vector<BxCompSegment>& over,
                                             const BxCompSection& section, const BxCompSegment* next,
                                             double side, double r);
  // Forgets the section the tool has left (its walls, the G40 pending).
  void comp_end_section();
  // The line the sink reports for what is sent next.
  void comp_sink_line(int32_t line);
  // A G0 of the program: under compensation one of the contour's moves.
  BxMaybeError program_rapid(const BxPose& target);

  // ---- move primitives and move checks (move_primitives.cpp, move_checks.cpp) ----
  // Targets are machine coordinates. An arc offset runs from the start point
  // to the centre (X, Y, Z, millimetres). A failed move leaves the position
  // and the sink as they were, but for CSS and TCP calls made before the
  // failing check.
  BxMaybeError rapid_move(const BxPose& target);
  BxMaybeError feed_move(const BxPose& target);
  BxMaybeError arc_move(const BxPose& end, const double offset[3], bool ccw);
  BxMaybeError check_arc_soft_limits(const BxPose& start, const BxPose& end, const double offset[3],
                                     bool ccw);
  // offset is null for a straight move. Each moving axis also passes
  // check_reach.
  BxMaybeError check_axis_limits_configured(const BxPose& start, const BxPose& end, const double* offset);
  // A word of the block for an axis the machine file does not configure.
  // Every move block asks: without a machine file (a preview, a program
  // check) no axis is missing, and the answer costs no call.
  BxMaybeError check_axis_words(const BxBlock& b) const {
    if (planner_ == nullptr) return std::nullopt;
    return check_configured_axis_words(b);
  }
  BxMaybeError check_configured_axis_words(const BxBlock& b) const;
  bool axis_missing(int axis) const;
  BxError missing_axes_error(uint32_t missing, int32_t line) const;
  BxMaybeError check_reach(int axis, const BxPose& start, const BxPose& end, const double* offset);
  BxMaybeError check_soft_limits(const BxPose& p);
  void update_css_spindle(const BxPose& target);
  double css_rpm(double target_x) const;

  // ---- work offsets and transforms (work_offsets.cpp, work_transform.cpp) ----
  BxMaybeError set_offsets_g10(const BxBlock& b);
  // Scaling then rotation of a programmed point in work coordinates; changes
  // p and returns a copy.
  BxPose apply_program_transform(BxPose& p) const;
  BxPose current_machine_pose() const;
  // Modal motion from one G code in tenths, with the cycle and thread words
  // of the block; false when the code is not a motion mode set here.
  bool set_motion_mode(int32_t code10, const BxBlock& b);

  // ---- tool table operations (tool_table.cpp) ----
  BxResult<BxTool> get_tool(int32_t pocket) const;
  BxResult<void> set_tool(int32_t pocket, const BxTool& tool);
  // Reads and loads a tool file (a regular file only).
  BxResult<void> load_tool_file(const std::string& path);
  // The text of a tool file, read without touching the interpreter, so a
  // host reads it before it takes the state lock.
  static BxResult<void> read_tool_file(const std::string& path, std::string& text);
  // Loads a tool file's text; path names it in errors.
  BxResult<void> load_tool_text(const std::string& path, std::string_view text);
  int tool_count() const;
  void tool_each(const std::function<bool(int, const BxTool&)>& fn) const;

  // ---- motion commands (motion_dispatch.cpp, motion_commands.cpp, arcs.cpp) ----
  // Machine target of the block's axis words; never fails.
  BxPose target_from_words(const BxBlock& b) const;
  BxMaybeError check_arc_centre(const BxPose& end, const double offset[3], int32_t line) const;
  // Nearest-path angles for the wrapped rotary axes.
  void unwrap_rotary(BxPose& p) const;

  // ---- block handlers, in the executor's order ----
  BxMaybeError filter_unsupported_g(const BxBlock& b);
  BxMaybeError handle_spindle_speed(const BxBlock& b);
  BxMaybeError handle_tool_select(const BxBlock& b);
  BxMaybeError handle_tool_change(const BxBlock& b);
  BxMaybeError handle_spindle(const BxBlock& b);
  BxMaybeError handle_rigid_tap_mode(const BxBlock& b);
  BxMaybeError handle_coolant(const BxBlock& b);
  BxMaybeError handle_override_enables(const BxBlock& b);
  BxMaybeError handle_dwell(const BxBlock& b);
  BxMaybeError handle_plane(const BxBlock& b);
  BxMaybeError handle_units(const BxBlock& b);
  BxMaybeError handle_diameter_mode(const BxBlock& b);
  BxMaybeError handle_cutter_comp(const BxBlock& b);
  BxMaybeError handle_tool_length(const BxBlock& b);
  BxMaybeError select_work_offset(const BxBlock& b);
  BxMaybeError handle_transforms(const BxBlock& b);
  BxMaybeError handle_path_mode(const BxBlock& b);
  BxMaybeError handle_distance_mode(const BxBlock& b);
  BxMaybeError handle_retract_mode(const BxBlock& b);
  BxMaybeError handle_group0(const BxBlock& b);
  BxMaybeError execute_motion(const BxBlock& b);
  BxMaybeError handle_io_mcodes(const BxBlock& b);
  BxMaybeError process_directives(const BxBlock& b);
  BxMaybeError handle_stops(const BxBlock& b);
  BxMaybeError handle_other_mcodes(const BxBlock& b);

  // ---- tool table (pockets 0..1000) ----
  std::vector<BxTool>& tools() { return tools_; }
  const std::vector<BxTool>& tools() const { return tools_; }

  // ---- run results (read after a run) ----
  bool keep_going = false;  // skip failing lines instead of stopping (preview)
  // Asked before every line a run reads, and before every repeat, peck and
  // pass of a cycle after its first (looping); true ends the run as an abort
  // does. The preview's cancel and point limit; empty on the machine.
  std::function<bool(bool looping)> run_check;
  // run_check, aborting the run when it says stop.
  bool run_check_stops(bool looping);
  int32_t skipped_lines = 0;
  int32_t first_skipped_line = -1;
  bool program_ended = false;  // M2/M30 reached
  bool stop_line_reached = false;
  bool stop_requested = false;    // M0, M1 with optional stop, M60
  bool replaying = false;         // resume replay: no motion, no pauses
  bool block_exact_stop = false;  // the path mode the running block gave the sink
  bool macro_line = false;        // run_macro_line: the line counter stays
  int32_t line_counter = 0;
  int32_t spindle_pocket = 0;
  bool torch_on = false;
  double last_plate_angle = 0.0;
  // Where the last Return on Path re-entered the path (machine coordinates):
  // the next uncompensated arc corrects its centre with it, straight moves
  // and every new job clear it.
  bool reentry_valid = false;
  BxPose reentry_point;
  // Cutter compensation: the offset move held back, and the last offset
  // normal (unit, times the side) with the compensation mode it was made in.
  BxCompSegment comp_pending;
  bool comp_has_pending = false;
  // Moves without motion in the plane that came after the held segment: they
  // wait for the corner it makes with the next move, and go where it ends.
  std::vector<BxCompSegment> comp_held_axis_moves;
  // The section's moves before comp_pending, their corners settled, oldest
  // first: those not sent yet are held until the section ends, and all of
  // them are walls the others are held to.
  BxCompMoves comp_ready;
  // Moves after comp_pending that its offset path passes over, waiting for
  // the later move it meets.
  std::vector<BxCompSegment> comp_consumed;
  double comp_normal[2] = {0.0, 0.0};
  bool comp_normal_valid = false;
  int32_t comp_normal_mode = 0;
  // The next move in the plane is the one G41/G42 starts on: its line is not
  // one of the contour's walls.
  bool comp_lead_in_next = false;
  BxCompSection comp_section;
  // G40 came with a move of its own, or alone: the next move leaves the
  // contour from where the held move, made on this side with this radius,
  // ends.
  bool comp_lead_out_next = false;
  // Where the tool centre stood when the last section was flushed.
  BxPose comp_left_at;
  int32_t comp_lead_out_mode = 0;
  double comp_lead_out_radius = 0.0;
  // The machine's five-axis description (type 0: none).
  BxKinematics kinematics;

  // Control flow of the running program.
  BxFlowTables flow;
  BxFlowFrames frames;
  std::string program_folder;

  // Codes already reported as ignored, and the feed-tapping notice flag.
  std::vector<int32_t> noted_g_codes;
  bool tap_notice_given = false;
  // The feed-move threading notice; only a reset clears it (not M2/M30).
  bool thread_notice_given = false;

 private:
  void worker_loop();
  // Joins a worker that has ended; stop_mutex_ held.
  void reap_worker();
  // The end of a worker that stop_for_destroy left to end on its own.
  void end_released_worker();
  // Canned-cycle steps (canned_cycles.cpp): Z levels in machine coordinates.
  struct BxCycleLevels {
    double r = 0.0;       // R plane
    double bottom = 0.0;  // hole bottom
    double ret = 0.0;     // return level after each hole (G98/G99)
  };
  BxCycleLevels cycle_levels(const BxBlock& b) const;
  BxMaybeError cycle_hole(const BxBlock& b, const BxCycleLevels& z, bool rigid, uint32_t caps);
  // The machine position over the block's next hole, at the current height.
  BxPose cycle_hole_position(const BxBlock& b) const;
  BxMaybeError cycle_body(const BxCycleLevels& z);
  BxMaybeError cycle_after_retract();
  BxMaybeError rapid_to_z(double z);
  BxMaybeError feed_to_z(double z);
  void run_job(const BxJob& job);
  void enqueue(BxJob job);
  void refresh_fixture_params();
  using BxTokens = std::vector<BxToken>;
  BxMaybeError assign_parameter(const BxTokens& t, size_t& i, int32_t line);
  BxMaybeError parse_letter(const BxTokens& t, size_t& i, BxBlock& block, bool& skip_assignments);
  BxMaybeError parse_keyword(const BxTokens& t, size_t& i, BxBlock& block, bool& skip_assignments,
                             bool& handled);
  BxMaybeError parse_oword(const BxTokens& t, size_t& i, BxBlock& block, bool& skip_assignments);
  BxMaybeError run_assignment(bx::interp::BxCodeStore& store, const bx::interp::BxLineStep& s, int32_t line);
  void pause();
  // One line of a program run; sets index to the next line. The result is an
  // error to report or skip.
  BxMaybeError run_program_line(const BxProgramLines& lines, BxLineCache& cache, int32_t& index);
  // The block of a line, from its parsed form when the cache keeps one.
  BxMaybeError read_program_line(const BxProgramLines& lines, BxLineCache& cache, int32_t index,
                                 BxBlock& block, bool& skip);
  BxResult<void> end_of_run();
  // The start of a file's run: its folder, the scan of its lines and no
  // subprogram call open.
  void start_file(const std::string& path, const BxProgramLines& lines, BxLineCache& cache);
  BxResult<void> run_text_lines(std::string_view text);
  // An unchanged angle leaves a rotation set by the program (G68) alone.
  void apply_job_plate_angle(double angle);
  void set_work_offset_to_sink();
  // Between the offset handlers and the motion of a block (block_executor.cpp).
  bool apply_feed_mode_words(const BxBlock& b);
  BxPose total_work_offset() const;
  void keep_machine_position(const BxPose& before, bool send = false);
  // Move primitives' tails: straight to the sink (through TCP), or into
  // cutter compensation.
  BxMaybeError direct_line(const BxPose& target, double feed, bool rapid);
  BxMaybeError compensated_line(const BxPose& target, double feed, bool rapid);
  // The programmed point (before G51 scaling and G68 rotation) of a point in
  // work coordinates.
  BxPose undo_program_transform(BxPose p) const;
  // G10 forms, and what lies between the work offset and the machine (G52,
  // G92, tool length) for G10 L20 and G92.
  BxMaybeError set_tool_offsets_g10(const BxBlock& b);
  BxMaybeError set_work_offsets_g10(const BxBlock& b, bool from_position);
  BxPose offsets_beyond_work(const BxInterpState& s) const;
  // Target pieces: the G91 target, and the programmed point of the current
  // position (before the tilted plane, scaling and rotation).
  BxPose incremental_target(const BxBlock& b, double u, double d) const;
  BxPose programmed_point() const;
  // Arc centre offset of a G2/G3 block (R or centre form), after its checks.
  BxMaybeError arc_offset(const BxBlock& b, const BxPose& target, bool& ccw, double offset[3]);
  // Motion dispatch steps of blocks with G53, G53.1 and G12/G13, and G28/G30.
  BxMaybeError move_in_machine_coordinates(const BxBlock& b);
  BxMaybeError orient_to_tilted_plane(const BxBlock& b);
  BxMaybeError circle_pocket(const BxBlock& b, int32_t code);
  BxMaybeError return_to_zero(const BxBlock& b);
  bool words_belong_elsewhere(const BxBlock& b) const;
  BxMaybeError modal_motion(const BxBlock& b);
  void orient_by_ijk(const BxBlock& b, BxPose& target) const;
  // Pieces of the modal and group-0 handlers.
  BxMaybeError start_cutter_comp(const BxBlock& b, int32_t code);
  BxMaybeError refuse_comp_change(const BxBlock& b, int32_t code, double radius);
  BxMaybeError tool_length_code(const BxBlock& b, int32_t code);
  void start_scaling(const BxBlock& b);
  void start_rotation(const BxBlock& b);
  BxMaybeError tilt_plane_by_angles(const BxBlock& b);
  void tilt_plane_to_tool();
  void set_local_shift(const BxBlock& b);
  void set_g92_offset(const BxBlock& b);

  BxInterpConfig config_;
  BxSink* target_sink_ = nullptr;
  BxSink* sink_ = nullptr;  // the gate below, or null without a sink

  // Worker and queue.
  std::mutex stop_mutex_;  // serialises host stops and starts; taken before job_mutex_
  std::thread worker_;
  std::atomic<std::thread::id> worker_id_{};
  std::atomic<bool> worker_running_{false};
  std::mutex job_mutex_;
  std::deque<BxJob> jobs_;  // guarded by job_mutex_
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::atomic<bool> busy_{false};
  // Under job_mutex_: the stop's Quit is queued, and when the stops of this
  // round give up waiting for the worker.
  bool quit_queued_ = false;
  // Under job_mutex_: the worker was left to end on its own, and frees the
  // interpreter as it ends.
  bool released_ = false;
  // M-code scripts the worker is inside (nested through G-code): only these
  // may hold it in a call no stop ends.
  std::atomic<int> scripts_running_{0};
  std::optional<std::chrono::steady_clock::time_point> stop_deadline_;
  BxTP* planner_ = nullptr;

  BxStateLock state_lock_;
  std::unique_ptr<BxLockReleasingSink> gate_;
  BxInterpState state_;
  BxLexer lexer_;
  // Files the run called with M98 (program_files.h); only the running thread
  // uses them, under state_lock_.
  BxCalledFiles called_files_;
  // Scratch of expression code runs, sized to the deepest expression seen.
  std::vector<double> eval_stack_;
  // Parsed blocks reused line after line; one per nesting level, because a
  // script or a subprogram run inside a block parses lines of its own.
  std::vector<std::unique_ptr<BxBlock>> block_pool_;
  size_t block_depth_ = 0;
  friend class BxScratchBlock;
  std::vector<BxTool> tools_;
  std::atomic<int32_t> last_line_{0};
  std::atomic<bool> spindle_is_torch_{false};

  // Threading passes collected from G32/G33 blocks.
  BxThreadRequest pending_thread_{};

  // Run switches.
  std::atomic<bool> abort_{false};
  std::atomic<bool> single_block_{false};
  std::atomic<bool> optional_stop_{false};
  std::atomic<uint32_t> block_delete_mask_{0};
  std::atomic<bool> paused_{false};
  std::mutex pause_mutex_;
  std::condition_variable pause_wakeup_;
  bool resume_requested_ = false;  // guarded by pause_mutex_

  // Last error.
  mutable std::mutex error_mutex_;
  std::atomic<bool> has_error_{false};
  BxError last_error_;  // guarded by error_mutex_

  // Soft limits (enforced by the move checks).
 public:
  std::array<bool, kBxAxisCount> soft_limit_axis_enabled{};
  std::array<double, kBxAxisCount> soft_limit_min{};
  std::array<double, kBxAxisCount> soft_limit_max{};

 private:
  std::atomic<bool> soft_limits_enabled_{true};
};
