#pragma once
// A machine opened on the dry-run driver with its callbacks recorded, and
// the helpers the command, watcher and run tests share.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sdk/machine.h"
#include "sdk/machine_events.h"
#include "sdk/sdk_fixture.h"

namespace sdktest {

class SdkMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = open_or_fail(folder_.config());
    ASSERT_NE(m_, nullptr);
    events_.attach(m_);
    driver_ = std::make_unique<StubDriver>();
    ASSERT_TRUE(driver_->loaded());
  }
  void TearDown() override {
    if (m_ != nullptr) {
      Watchdog watchdog("bx_sdk_close", std::chrono::seconds(60));
      bx_sdk_close(m_);
    }
  }

  BxIO* io() const { return bxAPI_tp_io(m_->planner); }
  void diag(const char* key, double value) const { bxAPI_io_diag_set(io(), key, value); }
  void diag_text(const char* key, const char* text) const { bxAPI_io_diag_set_text(io(), key, text); }

  int state() const {
    std::lock_guard lock(m_->machine_mutex);
    return m_->state;
  }
  bool enabled() const {
    std::lock_guard lock(m_->machine_mutex);
    return m_->enabled;
  }
  bool wait_state(int s) const {
    return wait_for([&] { return state() == s; });
  }

  // Writes a G-code file beside the configuration; its full path.
  std::string program(const std::string& name, const std::string& text) const {
    const auto path = folder_.folder() / name;
    write_text(path, text);
    return path.string();
  }

  // A file run that moves X for about ten seconds; its run id. Waits until
  // the axis has left its start.
  int start_long_run() {
    const std::string path = program("long.ngc", "G21 G90\nG1 X100 F600\nG1 X0\n");
    int id = 0;
    EXPECT_EQ(bx_sdk_run_file(m_, path.c_str(), &id), 0) << machine_error(m_);
    EXPECT_TRUE(wait_for([&] { return bxAPI_get_driver_pos(m_->planner).x > 0.5; }));
    return id;
  }

  void enable() { ASSERT_EQ(bx_sdk_enable(m_, 1), 0) << machine_error(m_); }

  MachineFolder folder_;
  BxSdkMachine* m_ = nullptr;
  MachineEvents events_;
  std::unique_ptr<StubDriver> driver_;
};

}  // namespace sdktest
