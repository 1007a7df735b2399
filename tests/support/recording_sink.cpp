/*
 * Turns each sink call into a SinkCall of plain numbers and texts that a test can compare. The
 * overrides flatten their arguments and pass them to record, which appends them under the mutex;
 * flags become 1 or 0, and a pose comes before the other numbers. Tap and thread requests are also
 * kept whole in lists of their own. The readers return copies, so a test can go through them while
 * another thread goes on recording.
 */
#include "support/recording_sink.h"

namespace bxtest {

namespace {

void append_pose(std::vector<double>& v, const BxPose& p) {
  for (int a = 0; a < kBxAxisCount; ++a) v.push_back(pose_axis(p, a));
}

// With the pose in front, pose() finds it at its default index and the remaining numbers start at
// index 9.
std::vector<double> with_pose(const BxPose& p, std::initializer_list<double> rest) {
  std::vector<double> v;
  append_pose(v, p);
  v.insert(v.end(), rest);
  return v;
}

}  // namespace

BxPose SinkCall::pose(size_t first) const {
  BxPose p;
  // Stops where the numbers end, so axes without a number keep what a new BxPose holds.
  for (int a = 0; a < kBxAxisCount && first + a < numbers.size(); ++a) pose_axis(p, a) = numbers[first + a];
  return p;
}

void RecordingSink::record(std::string op, std::vector<double> numbers, std::vector<std::string> texts) {
  // Locks the mutex itself, so callers must not hold it; the order of the calls is the order in
  // which they get the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(SinkCall{std::move(op), std::move(numbers), std::move(texts)});
}

void RecordingSink::straight_move(const BxPose& target, double feed, bool rapid) {
  // Feed lands at index 9 and the rapid flag at 10.
  record("straight_move", with_pose(target, {feed, rapid ? 1.0 : 0.0}));
}

void RecordingSink::arc_move(const BxPose& end, const double centre[3], bool ccw, int plane, double feed) {
  // After the pose come the centre at 9 to 11, the direction at 12, the plane at 13 and the feed
  // at 14. The centre must point to three values.
  record("arc_move", with_pose(end, {centre[0], centre[1], centre[2], ccw ? 1.0 : 0.0, double(plane), feed}));
}

void RecordingSink::dwell(double seconds) { record("dwell", {seconds}); }

void RecordingSink::set_spindle(int spindle, double rpm, int direction) {
  record("set_spindle", {double(spindle), rpm, double(direction)});
}

void RecordingSink::set_css(double surface_speed, double max_rpm) {
  record("set_css", {surface_speed, max_rpm});
}

void RecordingSink::set_coolant(bool flood, bool mist) {
  record("set_coolant", {flood ? 1.0 : 0.0, mist ? 1.0 : 0.0});
}

void RecordingSink::select_tool(int tool) { record("select_tool", {double(tool)}); }
void RecordingSink::change_tool() { record("change_tool", {}); }
void RecordingSink::program_stop(int kind) { record("program_stop", {double(kind)}); }

void RecordingSink::offsets_changed(const BxPose& machine, const BxPose& program) {
  std::vector<double> v;
  append_pose(v, machine);
  // The program pose starts at index 9, so a test reads it with pose(9).
  append_pose(v, program);
  record("offsets_changed", std::move(v));
}

void RecordingSink::probe_move(const BxPose& target, double feed, bool toward, int probe) {
  // Index 9 is the feed, 10 the toward flag and 11 the probe number.
  record("probe_move", with_pose(target, {feed, toward ? 1.0 : 0.0, double(probe)}));
}

void RecordingSink::set_output(int output, bool on) {
  record("set_output", {double(output), on ? 1.0 : 0.0});
}

void RecordingSink::set_output_synced(int output, bool on) {
  // Recorded at once like set_output; only the operation name tells the two apart.
  record("set_output_synced", {double(output), on ? 1.0 : 0.0});
}

bool RecordingSink::bxAPI_wait_input(int input, int state, double timeout) {
  // Recorded without the method's prefix, so tests look for wait_input. The timeout is only noted:
  // the preset answer comes back without waiting. The lock is taken after record has released it,
  // as holding it across that call would deadlock.
  record("wait_input", {double(input), double(state), timeout});
  std::lock_guard<std::mutex> lock(mutex_);
  return wait_input_result_;
}

void RecordingSink::spindle_orient(int spindle, double angle) {
  record("spindle_orient", {double(spindle), angle});
}
void RecordingSink::set_line_number(int line) { record("set_line_number", {double(line)}); }

void RecordingSink::set_path_mode(bool exact_stop, double tolerance) {
  record("set_path_mode", {exact_stop ? 1.0 : 0.0, tolerance});
}

void RecordingSink::set_work_offset(const BxPose& offset) {
  record("set_work_offset", with_pose(offset, {}));
}
// feed_rates reads the value at index 1, so the mode must stay in front of it.
void RecordingSink::set_feed_mode(int mode, double value) { record("set_feed_mode", {double(mode), value}); }

void RecordingSink::set_tcp(bool on, const double tool_vector[3]) {
  // The vector is read even when on is false, so it must point to three values in either case.
  record("set_tcp", {on ? 1.0 : 0.0, tool_vector[0], tool_vector[1], tool_vector[2]});
}

void RecordingSink::process_params(const char* kind, const char* key, const char* value) {
  // A std::string must not be built from a null pointer, so null is stored as an empty text and
  // looks the same as one. The texts keep the order kind, key, value.
  record("process_params", {}, {kind ? kind : "", key ? key : "", value ? value : ""});
}

void RecordingSink::program_start() { record("program_start", {}); }

void RecordingSink::rigid_tap(const BxRigidTapRequest& request) {
  // The call entry carries no numbers; the details are in rigid_taps(). Entry and request are
  // stored under separate locks, so a reader on another thread may see the entry first.
  record("rigid_tap", {});
  std::lock_guard<std::mutex> lock(mutex_);
  rigid_taps_.push_back(request);
}

void RecordingSink::thread_cycle(const BxThreadRequest& request) {
  // Only the pass count goes into the call entry; the n-th thread_cycle entry belongs to the n-th
  // request when one thread drives the sink.
  record("thread_cycle", {double(request.pass_count)});
  std::lock_guard<std::mutex> lock(mutex_);
  thread_cycles_.push_back(request);
}

std::vector<SinkCall> RecordingSink::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<SinkCall> RecordingSink::calls_of(const std::string& op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SinkCall> out;
  for (const SinkCall& c : calls_) {
    // An operation that was never called gives an empty list, and so does a misspelt name.
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::vector<std::string> RecordingSink::ops() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const SinkCall& c : calls_) out.push_back(c.op);
  return out;
}

size_t RecordingSink::count(const std::string& op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const SinkCall& c : calls_) n += c.op == op ? 1 : 0;
  return n;
}

void RecordingSink::clear() {
  // Forgets calls and requests together, so the lists stay in step; the answer preset for input
  // waits is kept.
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  rigid_taps_.clear();
  thread_cycles_.clear();
}

void RecordingSink::set_wait_input_result(bool result) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holds for later waits until it is set again.
  wait_input_result_ = result;
}

std::vector<BxRigidTapRequest> RecordingSink::rigid_taps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rigid_taps_;
}

std::vector<BxThreadRequest> RecordingSink::thread_cycles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_cycles_;
}

}  // namespace bxtest
