/*
 * Runs a machine by hand: a test decides when the planner's periods, the watcher's ticks and the
 * clock move on. step() feeds each period's commanded motor positions back as the reported ones, X
 * shifted by the offset that nudge_x() builds up, and tick_at() sets the clock before it runs a
 * watcher tick on what was reported. The diag calls write keys as a driver would, so a test sets
 * them before the tick that should see them.
 */
#include "sdk/clock/stepped_machine.h"

#include <gtest/gtest.h>

#include "bx_diag_keys.h"
#include "sdk/machine_open.h"
#include "sdk/watcher.h"

namespace sdkclock {

SteppedMachine::SteppedMachine(bx::platform::Clock& clock, bool watcher_thread)
    : folder_(
          [](std::string& text) { sdktest::replace_once(text, "dryrun_driver.so", "stepped_driver.so"); }) {
  const int rc = bx::sdk::open_machine(folder_.config().c_str(), nullptr,
                                       bx::sdk::OpenOptions{clock, watcher_thread}, &m_);
  EXPECT_EQ(rc, 0) << sdktest::thread_error();
  if (m_ != nullptr) events_.attach(m_);
  driver_ = std::make_unique<sdktest::StubDriver>("stepped_driver.so");
  EXPECT_TRUE(driver_->loaded());
}

SteppedMachine::~SteppedMachine() {
  if (m_ == nullptr) return;
  sdktest::Watchdog watchdog("bx_sdk_close", std::chrono::seconds(60));
  bx_sdk_close(m_);
}

int SteppedMachine::state() const {
  std::lock_guard lock(m_->machine_mutex);
  return m_->state;
}

bool SteppedMachine::enabled() const {
  std::lock_guard lock(m_->machine_mutex);
  return m_->enabled;
}

void SteppedMachine::diag(const char* key, double value) const {
  bxAPI_io_diag_set(bxAPI_tp_io(m_->planner), key, value);
}

void SteppedMachine::diag_text(const char* key, const char* text) const {
  bxAPI_io_diag_set_text(bxAPI_tp_io(m_->planner), key, text);
}

// The ring has 64 slots, so entry 65 overwrites entry 1. The head is written last: whoever follows
// it finds level, text and seq already in place.
void SteppedMachine::log_entry(long seq, int level, const std::string& text) const {
  const std::string slot = "log." + std::to_string(seq % 64) + ".";
  diag((slot + "level").c_str(), level);
  diag_text((slot + "message").c_str(), text.c_str());
  diag((slot + "seq").c_str(), static_cast<double>(seq));
  diag(bxdiag::kLogHead, static_cast<double>(seq));
}

std::vector<std::string> SteppedMachine::message_texts() const {
  std::vector<std::string> out;
  for (const auto& msg : events_.messages()) out.push_back(msg.second);
  return out;
}

std::string SteppedMachine::program(const std::string& name, const std::string& text) const {
  const auto path = folder_.folder() / name;
  sdktest::write_text(path, text);
  return path.string();
}

void SteppedMachine::step(int periods) {
  for (int i = 0; i < periods; ++i) {
    BxMotorOutput out;
    bx_tp_cycle_update(m_->planner, &out);
    // Kept without the offset, so that nudge_x() can report a new X between two periods.
    x_reported_ = out.motor[0];
    out.motor[0] += x_offset_counts_;
    for (int motor = 0; motor < 24; ++motor) bxAPI_set_motor_pos(m_->planner, motor, out.motor[motor]);
    bxAPI_set_executing_gcode_line(m_->planner, out.line);
  }
}

void SteppedMachine::step_until_done() {
  // The cap turns a planner that never finishes into a failed assertion instead of a hang.
  for (int i = 0; i < 1'000'000 && !bxAPI_tp_is_done(m_->planner); ++i) step(1);
  ASSERT_TRUE(bxAPI_tp_is_done(m_->planner));
}

void SteppedMachine::nudge_x(double mm) {
  x_offset_counts_ += mm * 100.0;  // the mill's X: 100 counts per mm
  bxAPI_set_motor_pos(m_->planner, 0, x_reported_ + x_offset_counts_);
}

void SdkClockTest::tick_at(int64_t t) {
  clock_.setNs(t);
  bx::sdk::run_watcher_tick(m());
}

void SdkClockTest::ticks(int n) {
  for (int i = 0; i < n; ++i) tick_at(clock_.nowNs() + ms(50));
}

int SdkClockTest::start_long_run() {
  const std::string path = machine_->program("long.ngc", "G21 G90\nG1 X100 F600\n");
  machine_->clear_nudges();
  const double from = bxAPI_get_driver_pos(m()->planner).x;
  int id = 0;
  EXPECT_EQ(bx_sdk_run_file(m(), path.c_str(), &id), 0) << sdktest::machine_error(m());
  // Steps inside the wait, since nothing else runs the planner here. Past 0.1 mm of reported
  // travel, a stop or fault that follows meets a machine in motion.
  EXPECT_TRUE(sdktest::wait_for([&] {
    machine_->step(10);
    return bxAPI_get_driver_pos(m()->planner).x > from + 0.1;
  }));
  return id;
}

}  // namespace sdkclock
