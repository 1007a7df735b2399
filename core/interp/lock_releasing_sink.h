#pragma once
// The sink the interpreter talks to. It forwards every operation to the real
// sink; the operations that may block for long (a move or dwell waiting for
// room in a full planner queue, an input wait, the card-run cycles) run with
// the interpreter's state lock released, so host threads that read or change
// the interpreter's state (the PLC scan, status watchers, setters) are not
// held up by a full queue.

#include "bxcore/sink.h"
#include "interp/state_lock.h"

class BxLockReleasingSink final : public BxSink {
 public:
  BxLockReleasingSink(BxSink* target, BxStateLock& lock) : target_(target), lock_(lock) {}

  BxSink* target() const { return target_; }

  void straight_move(const BxPose& target, double feed, bool rapid) override;
  void arc_move(const BxPose& end, const double centre[3], bool ccw, int plane, double feed) override;
  void dwell(double seconds) override;
  void set_spindle(int spindle, double rpm, int direction) override;
  void set_css(double surface_speed, double max_rpm) override;
  void set_coolant(bool flood, bool mist) override;
  void select_tool(int tool) override;
  void change_tool() override;
  void program_stop(int kind) override;
  void offsets_changed(const BxPose& machine, const BxPose& program) override;
  void probe_move(const BxPose& target, double feed, bool toward, int probe) override;
  void set_output(int output, bool on) override;
  void set_output_synced(int output, bool on) override;
  bool bxAPI_wait_input(int input, int state, double timeout) override;
  void spindle_orient(int spindle, double angle) override;
  void set_line_number(int line) override;
  void set_path_mode(bool exact_stop, double tolerance) override;
  void set_work_offset(const BxPose& offset) override;
  void set_feed_mode(int mode, double value) override;
  void set_tcp(bool on, const double tool_vector[3]) override;
  void process_params(const char* kind, const char* key, const char* value) override;
  void program_start() override;
  void rigid_tap(const BxRigidTapRequest& request) override;
  void thread_cycle(const BxThreadRequest& request) override;

 private:
  BxSink* target_;
  BxStateLock& lock_;
};
