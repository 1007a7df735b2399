#pragma once
// A BxSink that records every call in order, for tests of anything that
// drives a sink. Each call keeps its operation name, its numbers (poses as
// their nine axes in order) and its texts. Safe to read from the test thread
// while another thread calls it.

#include <mutex>
#include <string>
#include <vector>

#include "bxcore/sink.h"

namespace bxtest {

struct SinkCall {
  std::string op;
  std::vector<double> numbers;
  std::vector<std::string> texts;

  // Pose at numbers[first .. first + 8].
  BxPose pose(size_t first = 0) const;
};

class RecordingSink : public BxSink {
 public:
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

  // A copy of every call so far.
  std::vector<SinkCall> calls() const;
  // The calls of one operation, in order.
  std::vector<SinkCall> calls_of(const std::string& op) const;
  // Operation names in call order.
  std::vector<std::string> ops() const;
  size_t count(const std::string& op) const;
  void clear();

  // What bxAPI_wait_input answers (default true).
  void set_wait_input_result(bool result);

  // Card-cycle requests as received.
  std::vector<BxRigidTapRequest> rigid_taps() const;
  std::vector<BxThreadRequest> thread_cycles() const;

 private:
  void record(std::string op, std::vector<double> numbers, std::vector<std::string> texts = {});

  mutable std::mutex mutex_;  // guards everything below
  std::vector<SinkCall> calls_;
  std::vector<BxRigidTapRequest> rigid_taps_;
  std::vector<BxThreadRequest> thread_cycles_;
  bool wait_input_result_ = true;
};

// Feed rates programmed so far, in order.
inline std::vector<double> feed_rates(const RecordingSink& sink) {
  std::vector<double> out;
  for (const auto& c : sink.calls_of("set_feed_mode")) out.push_back(c.numbers[1]);
  return out;
}

}  // namespace bxtest
