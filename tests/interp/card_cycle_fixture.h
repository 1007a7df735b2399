#pragma once
// An interpreter whose sink is a real planner, with a stand-in for the motion
// driver's stream thread: it runs the planner's cycle, takes the card-run
// cycle requests and answers them as the test says. Every sink call is
// recorded on its way to the planner.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interp/interp.h"
#include "io/io_catalogue.h"
#include "planner/planner.h"
#include "support/recording_sink.h"

namespace bxtest {

// Records every call, then passes it on.
class TeeSink : public RecordingSink {
 public:
  explicit TeeSink(BxSink* target) : target_(target) {}

  void straight_move(const BxPose& t, double feed, bool rapid) override {
    RecordingSink::straight_move(t, feed, rapid);
    target_->straight_move(t, feed, rapid);
  }
  void arc_move(const BxPose& end, const double centre[3], bool ccw, int plane, double feed) override {
    RecordingSink::arc_move(end, centre, ccw, plane, feed);
    target_->arc_move(end, centre, ccw, plane, feed);
  }
  void dwell(double s) override {
    RecordingSink::dwell(s);
    target_->dwell(s);
  }
  void set_spindle(int spindle, double rpm, int direction) override {
    RecordingSink::set_spindle(spindle, rpm, direction);
    target_->set_spindle(spindle, rpm, direction);
  }
  void set_css(double speed, double max_rpm) override {
    RecordingSink::set_css(speed, max_rpm);
    target_->set_css(speed, max_rpm);
  }
  void offsets_changed(const BxPose& machine, const BxPose& program) override {
    RecordingSink::offsets_changed(machine, program);
    target_->offsets_changed(machine, program);
  }
  void probe_move(const BxPose& t, double feed, bool toward, int probe) override {
    RecordingSink::probe_move(t, feed, toward, probe);
    target_->probe_move(t, feed, toward, probe);
  }
  void spindle_orient(int spindle, double angle) override {
    RecordingSink::spindle_orient(spindle, angle);
    target_->spindle_orient(spindle, angle);
  }
  void set_line_number(int line) override {
    RecordingSink::set_line_number(line);
    target_->set_line_number(line);
  }
  void set_path_mode(bool exact, double tolerance) override {
    RecordingSink::set_path_mode(exact, tolerance);
    target_->set_path_mode(exact, tolerance);
  }
  void set_work_offset(const BxPose& offset) override {
    RecordingSink::set_work_offset(offset);
    target_->set_work_offset(offset);
  }
  void set_feed_mode(int mode, double value) override {
    RecordingSink::set_feed_mode(mode, value);
    target_->set_feed_mode(mode, value);
  }
  void set_tcp(bool on, const double tool_vector[3]) override {
    RecordingSink::set_tcp(on, tool_vector);
    target_->set_tcp(on, tool_vector);
  }
  void process_params(const char* kind, const char* key, const char* value) override {
    RecordingSink::process_params(kind, key, value);
    target_->process_params(kind, key, value);
  }
  void program_start() override {
    RecordingSink::program_start();
    target_->program_start();
  }
  void rigid_tap(const BxRigidTapRequest& r) override {
    RecordingSink::rigid_tap(r);
    target_->rigid_tap(r);
  }
  void thread_cycle(const BxThreadRequest& r) override {
    RecordingSink::thread_cycle(r);
    target_->thread_cycle(r);
  }

 private:
  BxSink* target_;
};

// How the stand-in card answers a cycle; a cycle without an answer is left
// pending (for tests of aborts and stops).
struct CardAnswer {
  bool ok = true;  // probe: hit
  int32_t code = 0;
  std::optional<BxPose>
      pose;  // empty: the natural end (rigid tap: start; thread: last pass end; probe: target)
};

class FakeCard {
 public:
  explicit FakeCard(BxTP& tp) : tp_(tp), thread_([this] { run(); }) {}
  ~FakeCard() {
    stop_ = true;
    thread_.join();
  }

  void answer_probes(std::optional<CardAnswer> a) { set(probe_answer_, a); }
  void answer_taps(std::optional<CardAnswer> a) { set(tap_answer_, a); }
  void answer_threads(std::optional<CardAnswer> a) { set(thread_answer_, a); }

  std::vector<BxRigidTapRequest> taps() const {
    std::lock_guard lock(mutex_);
    return taps_;
  }
  std::vector<BxThreadRequest> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  // Probe moves the card saw: (toward, input) as the planner published them.
  std::vector<std::pair<int, int>> probes() const {
    std::lock_guard lock(mutex_);
    return probes_;
  }

 private:
  void set(std::optional<CardAnswer>& slot, const std::optional<CardAnswer>& a) {
    std::lock_guard lock(mutex_);
    slot = a;
  }

  void run() {
    BxMotorOutput out;
    while (!stop_) {
      tp_.cycle_update(out);
      // The status keeps the last segment's code while idle: a probe is
      // answered only while its segment runs (line published).
      if (out.motion_code == 4 && out.line != 0 && tp_.probe_pending()) answer_probe(out);
      if (out.motion_code == 6 && tp_.rigid_tap_pending()) answer_tap();
      if (out.motion_code == 7 && tp_.thread_pending()) answer_thread();
      std::this_thread::yield();
    }
  }

  void answer_probe(const BxMotorOutput& out) {
    std::optional<CardAnswer> a;
    {
      std::lock_guard lock(mutex_);
      a = probe_answer_;
      if (a) probes_.emplace_back(out.probe_toward, out.probe_input);
    }
    if (a) tp_.report_probe(a->ok, a->pose.value_or(tp_.position()));
  }

  void answer_tap() {
    auto r = std::make_unique<BxRigidTapRequest>();
    r->size = 0;
    if (!tp_.take_rigid_tap(r.get())) return;
    std::optional<CardAnswer> a;
    {
      std::lock_guard lock(mutex_);
      a = tap_answer_;
      if (a) taps_.push_back(*r);
    }
    if (a) tp_.report_rigid_tap(a->ok, a->code, a->pose.value_or(r->start));
  }

  void answer_thread() {
    auto r = std::make_unique<BxThreadRequest>();
    r->size = 0;
    if (!tp_.take_thread(r.get())) return;
    std::optional<CardAnswer> a;
    {
      std::lock_guard lock(mutex_);
      a = thread_answer_;
      if (a) threads_.push_back(*r);
    }
    const BxPose end = r->pass_count > 0 ? r->passes[r->pass_count - 1].end : tp_.position();
    if (a) tp_.report_thread(a->ok, a->code, a->pose.value_or(end));
  }

  BxTP& tp_;
  mutable std::mutex mutex_;  // guards the answers and the records
  std::optional<CardAnswer> probe_answer_ = CardAnswer{};
  std::optional<CardAnswer> tap_answer_ = CardAnswer{};
  std::optional<CardAnswer> thread_answer_ = CardAnswer{};
  std::vector<BxRigidTapRequest> taps_;
  std::vector<BxThreadRequest> threads_;
  std::vector<std::pair<int, int>> probes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts after everything it uses
};

// Polls pred for a generous time (sanitizer builds are slow).
template <typename P>
bool eventually_true(P pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

inline BxTPConfig card_planner_config() {
  BxTPConfig c;
  c.max_velocity = 1000.0;
  c.max_accel = 100000.0;
  c.lookahead_segments = 64;
  return c;
}

// Planner, tee sink, interpreter with its worker, and the card.
class CardCycleTest : public ::testing::Test {
 protected:
  explicit CardCycleTest(BxInterpConfig config = BxInterpConfig())
      : tp_(std::make_unique<BxTP>(card_planner_config())),
        sink_(tp_.get()),
        interp_(std::make_unique<BxInterp>(config, &sink_)) {}

  void SetUp() override { ASSERT_TRUE(interp_->start(tp_.get())); }
  void TearDown() override {
    tp_->abort();  // ends any cycle left pending on purpose
    interp_->stop();
  }

  // Runs the lines as one operator job; the job's error, if any.
  std::optional<BxError> run(const std::string& text) {
    interp_->submit_line(text);
    interp_->wait_idle();
    if (!interp_->has_error()) return std::nullopt;
    return interp_->last_error();
  }

  // Binds a planner input to the signal (a probe input, say).
  void bind_input(const char* signal) {
    BxIO& io = *tp_->io();
    const int dev = io.register_device("card", "Card", false);
    const std::string pin = std::string("DI.") + std::to_string(++pins_);
    io.register_point(dev, pin, "", kBxIOInput);
    io.add_binding(signal, "card", pin, "", -1, true, false, false);
    io.resolve_bindings();
  }

  std::vector<std::string> notices() {
    std::vector<std::string> out;
    std::string text;
    while (tp_->take_notice(&text)) out.push_back(text);
    return out;
  }

  BxInterpState& state() { return interp_->state(); }

  // An axis's own velocity and acceleration; axis settings are set up while
  // no cycle runs, so the card stops meanwhile. X, Y and Z are all set up,
  // the others fast, so that a word for any of them names an axis the
  // machine has.
  void limit_axis(int axis, double velocity, double accel) {
    card_.reset();
    for (int other = 0; other < 3; ++other) {
      if (other == axis || tp_->axis_config(other).axis_idx >= 0) continue;
      BxAxisConfig fast;
      fast.axis_idx = other;
      fast.max_velocity = 10000;
      fast.max_accel = 1000000;
      tp_->add_axis_config(fast);
    }
    BxAxisConfig c;
    c.axis_idx = axis;
    c.max_velocity = velocity;
    c.max_accel = accel;
    tp_->add_axis_config(c);
    card_ = std::make_unique<FakeCard>(*tp_);
  }

  std::unique_ptr<BxTP> tp_;
  TeeSink sink_;
  std::unique_ptr<BxInterp> interp_;
  std::unique_ptr<FakeCard> card_ = std::make_unique<FakeCard>(*tp_);
  int pins_ = 0;
};

}  // namespace bxtest
