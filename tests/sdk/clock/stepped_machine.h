#pragma once
// A machine on the stepped driver and a clock the test moves: nothing ticks,
// moves or waits unless the test says so. The watcher's ticks run on the
// test's thread (tick_at), and so do the planner's periods (step).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/machine.h"
#include "sdk/machine_events.h"
#include "sdk/sdk_fixture.h"
#include "sdk/watcher.h"
#include "support/manual_clock.h"

namespace sdkclock {

constexpr int64_t ms(int64_t v) { return v * 1'000'000; }

class SteppedMachine {
 public:
  // Opened on clock (which outlives the machine); with watcher_thread the
  // watcher ticks on its own thread by that clock, else only in tick_at.
  explicit SteppedMachine(bx::platform::Clock& clock, bool watcher_thread = false);
  ~SteppedMachine();
  SteppedMachine(const SteppedMachine&) = delete;
  SteppedMachine& operator=(const SteppedMachine&) = delete;

  BxSdkMachine* get() const { return m_; }
  sdktest::MachineEvents& events() { return events_; }
  const sdktest::StubDriver& driver() const { return *driver_; }

  int state() const;
  bool enabled() const;
  void diag(const char* key, double value) const;
  void diag_text(const char* key, const char* text) const;
  // One entry of the driver's log ring and its head, as the driver writes them.
  void log_entry(long seq, int level, const std::string& text) const;
  std::vector<std::string> message_texts() const;

  // Writes a G-code file beside the configuration; its full path.
  std::string program(const std::string& name, const std::string& text) const;
  // Planner periods, the commanded motor positions reported back (X moved on
  // by the nudges so far).
  void step(int periods);
  // Steps until the planner has nothing left to do.
  void step_until_done();
  // The reported X moves by mm without a command (a creeping axis).
  void nudge_x(double mm);
  // X reported where it was commanded again.
  void clear_nudges() { nudge_x(-x_offset_counts_ / 100.0); }

 private:
  sdktest::MachineFolder folder_;
  BxSdkMachine* m_ = nullptr;
  sdktest::MachineEvents events_;
  std::unique_ptr<sdktest::StubDriver> driver_;  // once the machine loaded it
  double x_offset_counts_ = 0.0;
  double x_reported_ = 0.0;
};

// A stepped machine on a manual clock whose time jumps (waits on the test's
// thread end at their deadline); the watcher ticks only when the test runs
// tick_at.
class SdkClockTest : public ::testing::Test {
 protected:
  SdkClockTest() : start_(clock_.nowNs()) {}
  void SetUp() override { machine_ = std::make_unique<SteppedMachine>(clock_); }
  void TearDown() override { machine_.reset(); }

  BxSdkMachine* m() const { return machine_->get(); }
  SteppedMachine& machine() { return *machine_; }
  // Moves the clock to t (never back) and runs one watcher tick.
  void tick_at(int64_t t);
  // n ticks, 50 ms apart, from now on.
  void ticks(int n);
  // A file run that moves X for about ten seconds, stepped until X has moved;
  // its run id.
  int start_long_run();
  void at(int64_t t) { clock_.setNs(t); }

  bxtest::ManualClock clock_;
  const int64_t start_;
  std::unique_ptr<SteppedMachine> machine_;
};

}  // namespace sdkclock
