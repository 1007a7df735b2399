// The status and information records: size checks, the status fields, axis
// information from the planner and the file, and the controller's identity.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <vector>

#include "bx_diag_keys.h"
#include "sdk/machine_fixture.h"
#include "support/fifo.h"

using namespace sdktest;

namespace {

class SdkStatus : public SdkMachineTest {
 protected:
  BxSdkStatus status() {
    BxSdkStatus s;
    std::memset(&s, 0x5A, sizeof s);
    s.size = sizeof s;
    EXPECT_EQ(bx_sdk_get_status(m_, &s), 0) << machine_error(m_);
    return s;
  }
  void mdi(const char* line) {
    ASSERT_EQ(bx_sdk_mdi(m_, line), 0) << line << ": " << machine_error(m_);
    ASSERT_TRUE(wait_state(BX_SDK_STATE_IDLE)) << line;
  }
};

// Calls get on a record of R filled with a pattern and the given size (or on
// NULL), and expects the record to be left exactly as it was.
template <typename R, typename Get>
int untouchedOnRefusal(int size, bool null_record, Get get) {
  R r;
  std::memset(&r, 0x5A, sizeof r);
  r.size = size;
  const int rc = get(null_record ? nullptr : &r);
  R same;
  std::memset(&same, 0x5A, sizeof same);
  same.size = size;
  EXPECT_EQ(std::memcmp(&r, &same, sizeof r), 0);
  return rc;
}

// Every record call refuses a wrong size or a NULL record before touching
// anything; without a machine the sentence refuses the NULL machine.
TEST_F(SdkStatus, WrongSizesAndNullRecordsAreRefusedUntouched) {
  struct Case {
    const char* what;
    std::function<int(BxSdkMachine*, int size, bool null_record)> call;
    const char* sentence;
  };
  const Case cases[] = {
      {"status",
       [](BxSdkMachine* m, int size, bool null_record) {
         return untouchedOnRefusal<BxSdkStatus>(size, null_record,
                                                [m](BxSdkStatus* r) { return bx_sdk_get_status(m, r); });
       },
       "bx_sdk_get_status: set out->size = sizeof(BxSdkStatus)."},
      {"axis info",
       [](BxSdkMachine* m, int size, bool null_record) {
         return untouchedOnRefusal<BxSdkAxisInfo>(
             size, null_record, [m](BxSdkAxisInfo* r) { return bx_sdk_get_axis_info(m, 0, r); });
       },
       "bx_sdk_get_axis_info: set out->size = sizeof(BxSdkAxisInfo)."},
      {"controller info",
       [](BxSdkMachine* m, int size, bool null_record) {
         return untouchedOnRefusal<BxSdkControllerInfo>(
             size, null_record, [m](BxSdkControllerInfo* r) { return bx_sdk_get_controller_info(m, r); });
       },
       "bx_sdk_get_controller_info: set out->size = sizeof(BxSdkControllerInfo)."},
      {"callbacks",
       [](BxSdkMachine* m, int size, bool null_record) -> int {
         if (null_record) return static_cast<int>(BX_SDK_E_ARG);  // NULL clears the callbacks: not a refusal
         BxSdkCallbacks cb{};
         cb.size = size;
         return bx_sdk_set_callbacks(m, &cb, nullptr);
       },
       "bx_sdk_set_callbacks: set cb->size = sizeof(BxSdkCallbacks)."},
  };
  const int sizes[] = {200, 32, 0, -1, 4096};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int size : sizes) {
      bx_sdk_mdi(m_, "");  // leaves another sentence
      EXPECT_EQ(c.call(m_, size, false), BX_SDK_E_ARG) << size;
      EXPECT_EQ(machine_error(m_), c.sentence) << size;
      BxSdkMachine* none = nullptr;
      bx_sdk_open("", nullptr, &none);  // another thread sentence
      EXPECT_EQ(c.call(nullptr, size, false), BX_SDK_E_ARG);
      // The refusal of the null machine, in the call's own name.
      const std::string function = std::string(c.sentence).substr(0, std::string(c.sentence).find(':'));
      EXPECT_EQ(thread_error(), function + ": the machine handle is NULL - pass the one bx_sdk_open gave.");
    }
    bx_sdk_mdi(m_, "");
    EXPECT_EQ(c.call(m_, 0, true), BX_SDK_E_ARG);
    if (std::strcmp(c.what, "callbacks") != 0) {
      EXPECT_EQ(machine_error(m_), c.sentence);
    }
  }
  // The callbacks recorder still works: the refusals changed nothing.
  events_.clear();
  enable();
  EXPECT_TRUE(events_.messages().empty());
  EXPECT_EQ(bx_sdk_estop(m_), 0);
  EXPECT_EQ(events_.messages().size(), 1u);
}

TEST_F(SdkStatus, AClosedMachineAndANullMachine) {
  BxSdkStatus s{};
  s.size = sizeof s;
  EXPECT_EQ(bx_sdk_get_status(nullptr, &s), BX_SDK_E_ARG);
  std::lock_guard lock(m_->machine_mutex);
  BxTP* planner = m_->planner;
  m_->planner = nullptr;
  EXPECT_EQ(bx_sdk_get_status(m_, &s), BX_SDK_E_STATE);
  EXPECT_EQ(machine_error(m_), "The connection is closed.");
  BxSdkAxisInfo a{};
  a.size = sizeof a;
  EXPECT_EQ(bx_sdk_get_axis_info(m_, 0, &a), BX_SDK_E_STATE);
  m_->planner = planner;
}

TEST_F(SdkStatus, FlagsOfADriverWithoutDiagnostics) {
  driver_->withhold_armed(true);  // the dry-run driver then publishes nothing
  BxSdkStatus s = status();
  EXPECT_EQ(s.size, static_cast<int>(sizeof s));
  EXPECT_EQ(s.state, BX_SDK_STATE_IDLE);
  EXPECT_EQ(s.connected, 1);
  EXPECT_EQ(s.enabled, 0);
  EXPECT_EQ(s.is_armed, 0);
  EXPECT_EQ(s.reserved0, 0);
  EXPECT_EQ(s.reserved1, 0);
  EXPECT_EQ(s.reserved2, 0);
  EXPECT_EQ(s.run_id, 0);
  EXPECT_EQ(s.run_ended, 0);
  enable();
  s = status();
  EXPECT_EQ(s.enabled, 1);
  EXPECT_EQ(s.is_armed, 1);

  // With a connection diagnostic but no arm, a driver is not armed.
  diag(bxdiag::kConnState, 1);
  EXPECT_EQ(status().is_armed, 0);
  diag(bxdiag::kSysArmed, std::nan(""));
  EXPECT_EQ(status().is_armed, 1);  // NaN counts as set
  diag(bxdiag::kConnState, 0);
  s = status();
  EXPECT_EQ(s.connected, 0);
  EXPECT_EQ(s.state, BX_SDK_STATE_DISCONNECTED);  // the runner refreshed it
  diag(bxdiag::kSysEstop, 1);
  diag(bxdiag::kSysFault, std::nan(""));
  s = status();
  EXPECT_EQ(s.estop_active, 1);
  EXPECT_EQ(s.fault_active, 1);
  driver_->withhold_armed(false);
}

TEST_F(SdkStatus, PositionsReferencesAndHoming) {
  enable();
  mdi("G10 L2 P1 X10 Y-1");
  mdi("G53 G0 X25 Y4");
  ASSERT_TRUE(wait_for([&] { return std::fabs(bxAPI_get_driver_pos(m_->planner).x - 25.0) < 1e-9; }));
  bxAPI_tp_set_axis_referenced(m_->planner, 0, true);
  bxAPI_tp_set_axis_referenced(m_->planner, 1, false);
  bxAPI_tp_set_axis_referenced(m_->planner, 2, true);
  const BxSdkStatus s = status();
  EXPECT_NEAR(s.machine_pos[0], 25.0, 1e-9);
  EXPECT_NEAR(s.work_pos[0], 15.0, 1e-9);
  EXPECT_NEAR(s.machine_pos[1], 4.0, 1e-9);
  EXPECT_NEAR(s.work_pos[1], 5.0, 1e-9);
  EXPECT_EQ(s.referenced_mask & 0x7, 0x5);
  EXPECT_EQ(s.is_homing, 0);
  EXPECT_EQ(s.spindle_rpm_cmd, 0.0);
  EXPECT_EQ(s.laser_power_pct, 0.0);  // not a laser
}

TEST(SdkStatusLaser, PowerFollowsTheCommandAndTheOverrideUpTo100) {
  MachineFolder folder(
      [](std::string& text) { replace_once(text, "\"laser_mode\": false", "\"laser_mode\": true"); });
  BxSdkMachine* m = open_or_fail(folder.config());
  ASSERT_NE(m, nullptr);
  auto status = [m] {
    BxSdkStatus s{};
    s.size = sizeof s;
    EXPECT_EQ(bx_sdk_get_status(m, &s), 0);
    return s;
  };
  auto mdi = [m](const char* line) {
    ASSERT_EQ(bx_sdk_mdi(m, line), 0) << machine_error(m);
    ASSERT_TRUE(wait_for([m] {
      std::lock_guard lock(m->machine_mutex);
      return m->state == BX_SDK_STATE_IDLE;
    }));
  };
  // The planner takes a spindle command on its driver's next cycle, which may
  // come after the line is done and the machine IDLE.
  auto commanded = [&](double rpm) { return wait_for([&] { return status().spindle_rpm_cmd == rpm; }); };
  ASSERT_EQ(bx_sdk_enable(m, 1), 0);
  EXPECT_EQ(bx_sdk_set_power_override(m, 150.0), 0);
  mdi("M3 S50");
  EXPECT_TRUE(commanded(50.0));
  BxSdkStatus s = status();
  EXPECT_DOUBLE_EQ(s.laser_power_pct, 75.0);
  EXPECT_DOUBLE_EQ(s.spindle_rpm_cmd, 50.0);
  mdi("M3 S80");
  EXPECT_TRUE(commanded(80.0));
  EXPECT_DOUBLE_EQ(status().laser_power_pct, 100.0);
  mdi("M5");
  EXPECT_TRUE(commanded(0.0));
  s = status();
  EXPECT_EQ(s.laser_power_pct, 0.0);
  EXPECT_EQ(s.spindle_rpm_cmd, 0.0);
  bx_sdk_close(m);
}

TEST_F(SdkStatus, RunFieldsAndTheResultOnlyOnceTheRunEnded) {
  enable();
  int run = 0;
  ASSERT_EQ(bx_sdk_stream_begin(m_, &run), 0);
  ASSERT_EQ(bx_sdk_send(m_, "M104\nG0 X1\nG0 X2\nG0 X3\n"), 4);  // the first line waits for an input
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(m_->run_mutex);
    return m_->line_in_flight;
  }));
  BxSdkStatus s = status();
  EXPECT_EQ(s.state, BX_SDK_STATE_RUNNING);
  EXPECT_EQ(s.run_id, run);
  EXPECT_EQ(s.lines_sent, 4);
  EXPECT_EQ(s.lines_queued, 3);
  EXPECT_EQ(s.stream_open, 1);
  EXPECT_EQ(s.run_ended, 0);
  EXPECT_EQ(s.run_result, 0);
  ASSERT_EQ(bx_sdk_stop(m_), 0);
  ASSERT_EQ(events_.wait_run_done(run), BX_SDK_E_STOPPED);
  s = status();
  EXPECT_EQ(s.run_ended, 1);
  EXPECT_EQ(s.run_result, BX_SDK_E_STOPPED);
  EXPECT_EQ(s.stream_open, 0);
  EXPECT_EQ(s.lines_queued, 0);
  ASSERT_TRUE(wait_state(BX_SDK_STATE_IDLE));

  // An error recorded for an open run is not its result yet.
  ASSERT_EQ(bx_sdk_stream_begin(m_, &run), 0);
  {
    std::lock_guard lock(m_->machine_mutex);  // no tick ends the run meanwhile
    ASSERT_EQ(bx_sdk_send(m_, "G0 X1\n"), 1);
    // The stopped macro's sentence is queued by the feeder, which can come
    // after the stop ended the run; the feeder takes a line only once it is
    // done with the one before, so with this run's first line finished that
    // sentence is in the queue, and it is not this run's.
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard<std::mutex> lock(m_->run_mutex);
      return m_->lines_finished == 1;
    }));
    drain_messages(m_);
    ASSERT_EQ(bx_sdk_send(m_, "G5 X2\n"), 2);
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard<std::mutex> lock(m_->message_mutex);
      return m_->messages.size() == 1;  // the error sentence, queued after the result was recorded
    }));
    s = status();
    EXPECT_EQ(s.run_ended, 0);
    EXPECT_EQ(s.run_result, 0);
    EXPECT_EQ(s.messages_pending, 1);
  }
  ASSERT_EQ(events_.wait_run_done(run), BX_SDK_E_GCODE);
  s = status();
  EXPECT_EQ(s.run_ended, 1);
  EXPECT_EQ(s.run_result, BX_SDK_E_GCODE);
  EXPECT_EQ(s.lines_sent, 2);
  drain_messages(m_);
  EXPECT_EQ(status().messages_pending, 0);
}

TEST_F(SdkStatus, AxisInfoFromThePlannerAndTheFile) {
  bxAPI_tp_set_axis_referenced(m_->planner, 0, false);
  BxSdkAxisInfo a;
  std::memset(&a, 0x5A, sizeof a);
  a.size = sizeof a;
  ASSERT_EQ(bx_sdk_get_axis_info(m_, 0, &a), 0);
  EXPECT_EQ(a.configured, 1);
  EXPECT_EQ(a.referenced, 0);
  EXPECT_EQ(a.reserved0, 0);
  EXPECT_DOUBLE_EQ(a.counts_per_unit, 100.0);
  EXPECT_DOUBLE_EQ(a.resolution, 0.01);
  EXPECT_DOUBLE_EQ(a.max_velocity, 200.0 * 60.0);
  EXPECT_DOUBLE_EQ(a.max_accel, 2000.0);
  EXPECT_DOUBLE_EQ(a.min_limit, -5.0);
  EXPECT_DOUBLE_EQ(a.max_limit, 400.0);

  // A: no motor, no "axes" entry; the planner's global limits.
  ASSERT_EQ(bx_sdk_get_axis_info(m_, 3, &a), 0);
  EXPECT_EQ(a.counts_per_unit, 0.0);
  EXPECT_EQ(a.resolution, 0.0);
  EXPECT_DOUBLE_EQ(a.max_velocity, 200.0 * 60.0);
  EXPECT_EQ(a.min_limit, 0.0);
  EXPECT_EQ(a.max_limit, 0.0);

  for (int axis : {-1, 6, INT_MIN}) {
    std::memset(&a, 0x5A, sizeof a);
    a.size = sizeof a;
    EXPECT_EQ(bx_sdk_get_axis_info(m_, axis, &a), BX_SDK_E_ARG);
    EXPECT_EQ(machine_error(m_), "bx_sdk_get_axis_info: axis is 0-5 (X Y Z A B C).");
    EXPECT_EQ(a.counts_per_unit, a.resolution);  // still the fill pattern
    EXPECT_NE(a.configured, 0);
  }
}

TEST(SdkAxisInfoMotors, TheMasterMotorGivesTheCountsElseTheFirstMotor) {
  // Y lists its slave (80 counts per mm) before its master (200); A is driven
  // by a slave motor only (40).
  MachineFolder folder([](std::string& text) {
    replace_once(text, "{ \"axis_idx\": 1, \"master_motor\": 1, \"slave_motor\": 3,",
                 "{ \"axis_idx\": 1, \"slave_motor\": 3 },\n    { \"axis_idx\": 3, \"slave_motor\": 4 },\n"
                 "    { \"axis_idx\": 1, \"master_motor\": 1,");
    replace_once(
        text, "{ \"motor_idx\": 3, \"counts_per_unit\": 200,",
        "{ \"motor_idx\": 4, \"counts_per_unit\": 40 },\n    { \"motor_idx\": 3, \"counts_per_unit\": 80,");
  });
  BxSdkMachine* m = open_or_fail(folder.config());
  ASSERT_NE(m, nullptr);
  std::vector<BxMotorMap> map(static_cast<size_t>(bxAPI_tp_motor_map_count(m->planner)));
  for (size_t i = 0; i < map.size(); ++i)
    ASSERT_TRUE(bxAPI_tp_motor_map_get(m->planner, static_cast<int>(i), &map[i]));
  ASSERT_GE(map.size(), 3u);
  EXPECT_EQ(map[1].motor_idx, 3);  // the order the test needs
  EXPECT_FALSE(map[1].is_master);

  BxSdkAxisInfo a{};
  a.size = sizeof a;
  ASSERT_EQ(bx_sdk_get_axis_info(m, 1, &a), 0);
  EXPECT_DOUBLE_EQ(a.counts_per_unit, 200.0);
  EXPECT_DOUBLE_EQ(a.resolution, 1.0 / 200.0);
  ASSERT_EQ(bx_sdk_get_axis_info(m, 3, &a), 0);
  EXPECT_DOUBLE_EQ(a.counts_per_unit, 40.0);
  EXPECT_DOUBLE_EQ(a.resolution, 1.0 / 40.0);
  bx_sdk_close(m);
}

TEST(SdkAxisInfoUnits, AnInchFileReportsItsLinearLimitsInMillimetres) {
  MachineFolder folder([](std::string& text) {
    replace_once(text, "\"metric_units\": true", "\"metric_units\": false");
    replace_once(text, "\"max_limit\": 0 }",
                 "\"max_limit\": 0 },\n    { \"axis_idx\": 3, \"min_limit\": -90, \"max_limit\": 90 }");
  });
  BxSdkMachine* m = open_or_fail(folder.config());
  ASSERT_NE(m, nullptr);
  BxSdkAxisInfo a{};
  a.size = sizeof a;
  ASSERT_EQ(bx_sdk_get_axis_info(m, 0, &a), 0) << machine_error(m);
  EXPECT_DOUBLE_EQ(a.min_limit, -5.0 * 25.4);
  EXPECT_DOUBLE_EQ(a.max_limit, 400.0 * 25.4);
  double velocity = 0.0, acceleration = 0.0;
  ASSERT_TRUE(bx_tp_axis_limits(m->planner, 0, &velocity, &acceleration));
  EXPECT_DOUBLE_EQ(a.max_velocity, velocity * 60.0);  // the planner's, already converted
  EXPECT_DOUBLE_EQ(a.max_accel, acceleration);
  ASSERT_EQ(bx_sdk_get_axis_info(m, 3, &a), 0);
  EXPECT_DOUBLE_EQ(a.min_limit, -90.0);  // degrees stay
  EXPECT_DOUBLE_EQ(a.max_limit, 90.0);
  bx_sdk_close(m);
}

// The limits come from the file through the configuration store, which is
// read without the machine lock. A pipe in the file's place held its reader
// until its writer closed; it is refused at once now (the limits read as
// defaults), and neither that call nor another command of the machine waits.
TEST_F(SdkStatus, AxisInfoReadsTheFileWithoutTheMachineLock) {
  const std::filesystem::path config = folder_.config();
  std::filesystem::rename(config, config.string() + ".away");
  ASSERT_TRUE(bxtest::make_fifo(config));
  auto info = std::async(std::launch::async, [&] {
    BxSdkAxisInfo a{};
    a.size = sizeof a;
    return bx_sdk_get_axis_info(m_, 0, &a);
  });
  auto other = std::async(std::launch::async, [&] { return bx_sdk_feed_hold(m_); });
  const bool returned = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (info.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the axis information waited in the pipe";
    while (info.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
      bxtest::release_fifo_reader(config);
  }
  EXPECT_TRUE(returned) << "another command waited for the file";
  EXPECT_EQ(other.get(), BX_SDK_E_STATE);
  EXPECT_EQ(info.get(), 0);
  std::filesystem::remove(config);
  std::filesystem::rename(config.string() + ".away", config);
}

TEST_F(SdkStatus, ControllerInfoFromTheConnectionDiagnostics) {
  diag(bxdiag::kConnHwId, 4660.9);
  diag(bxdiag::kConnSerial, std::nan(""));
  diag(bxdiag::kConnFpga, 1e12);
  diag(bxdiag::kConnFirmware, 3.25);
  diag_text(bxdiag::kConnBoard, "A board name of forty characters, long!!");
  diag_text(bxdiag::kConnDeviceIp, "10.77.0.20");
  BxSdkControllerInfo c;
  std::memset(&c, 0x5A, sizeof c);
  c.size = sizeof c;
  ASSERT_EQ(bx_sdk_get_controller_info(m_, &c), 0);
  EXPECT_EQ(c.connected, 1);
  EXPECT_EQ(c.hw_id, 4660);
  EXPECT_EQ(c.serial, 0);
  EXPECT_EQ(c.fpga, INT_MAX);
  EXPECT_EQ(c.reserved0, 0);
  EXPECT_DOUBLE_EQ(c.firmware, 3.25);
  EXPECT_STREQ(c.board, "A board name of forty character");
  EXPECT_STREQ(c.device_ip, "10.77.0.20");
  EXPECT_STREQ(c.driver_name, m_->driver_name.c_str());
  EXPECT_STREQ(c.driver_version, m_->driver_version.c_str());
  EXPECT_STREQ(c.core_version, bxAPI_version());
  EXPECT_EQ(c.board[31], '\0');

  diag(bxdiag::kConnFpga, -1e12);
  diag(bxdiag::kConnState, 0);
  ASSERT_EQ(bx_sdk_get_controller_info(m_, &c), 0);
  EXPECT_EQ(c.fpga, INT_MIN);
  EXPECT_EQ(c.connected, 0);
}

}  // namespace
