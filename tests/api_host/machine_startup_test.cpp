// A host program's start-up of one machine through the public headers and
// libbxcore.so only: version checks, planner and interpreter from the
// machine file, a program run while the test steps the planner through
// ordinal 19 as the motion driver would, the results read back, and the
// shut-down.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "bx_diag_keys.h"
#include "bxcore/bxcore.h"

namespace {

const std::string kConfig = std::string(BX_HOST_FIXTURES) + "/mill.json";
const std::string kProgram = std::string(BX_HOST_FIXTURES) + "/square.ngc";

using CycleUpdate = bool (*)(BxTP*, BxMotorOutput*);

class MachineStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(bxAPI_version(), "0.18.0");
    ASSERT_TRUE(bx_config_version_supported(kConfig));
    EXPECT_EQ(bx_config_file_version(kConfig), 2);

    BxTPConfig tp_config;
    ASSERT_TRUE(bxAPI_tp_config_load_json(kConfig, &tp_config));
    EXPECT_EQ(tp_config.max_velocity, 100.0);
    EXPECT_EQ(tp_config.max_rpm, 18000.0);
    tp_ = bxAPI_tp_create(tp_config);
    ASSERT_NE(tp_, nullptr);
    bxAPI_tp_set_config_path(tp_, kConfig.c_str());
    ASSERT_TRUE(bxAPI_tp_load_motor_map_json(kConfig, tp_));
    ASSERT_TRUE(bxAPI_tp_load_axis_config_json(kConfig, tp_));
    ASSERT_TRUE(bxAPI_tp_load_aux_motors_json(kConfig, tp_));
    ASSERT_TRUE(bxAPI_tp_load_io_bindings_json(kConfig, tp_));
    publish_card();

    BxInterpConfig interp_config;
    ASSERT_TRUE(bxAPI_interp_config_load_json(kConfig, &interp_config));
    auto made = bxAPI_create(interp_config, bx_tp_as_sink(tp_));
    ASSERT_TRUE(made.ok()) << made.error().message;
    interp_ = made.value();
    ASSERT_TRUE(bxAPI_interp_load_soft_limits_json(kConfig, interp_));
    bxAPI_interp_start(interp_, tp_);
    EXPECT_NE(bx_create_core_registers(tp_), 0u);

    cycle_ = reinterpret_cast<CycleUpdate>(bxcore_proc_by_ordinal(19));
    ASSERT_NE(cycle_, nullptr);
    bx_tp_set_cycle_time(tp_, 0.001);
  }

  void TearDown() override {
    bxAPI_tp_abort(tp_);
    bxAPI_interp_stop(interp_);
    bxAPI_destroy(interp_);
    bxAPI_tp_destroy(tp_);
  }

  // What the motion driver does when its card comes online.
  void publish_card() {
    io_ = bxAPI_tp_io(tp_);
    ASSERT_NE(io_, nullptr);
    const int card = bxAPI_io_register_device(io_, "SIM", "Simulated card");
    bxAPI_io_register_io(io_, card, "DI.00", "Probe input", 0, &probe_);
    bxAPI_io_register_io(io_, card, "DO.00", "Flood relay", 1, &flood_);
    bxAPI_io_register_io(io_, card, "DO.01", "Mist relay", 1, &mist_);
    EXPECT_EQ(bxAPI_io_resolve_bindings(io_), 1);  // "Air Blast" names a pin the card lacks
  }

  // Steps the planner as the driver's stream thread does, until the
  // interpreter is idle and no motion is left. Notes whether the flood relay
  // was ever switched on.
  void run_until_idle() {
    long moving = 0, idle = 0;
    while (bxAPI_interp_busy(interp_) || bxAPI_tp_motion_pending(tp_)) {
      cycle_(tp_, &out_);
      flood_seen_ |= bxAPI_io_read(flood_) != 0.0;
      if (bxAPI_tp_motion_pending(tp_)) {
        ASSERT_LT(++moving, 1'000'000) << "motion never ends";
      } else {
        ASSERT_LT(++idle, 10'000'000) << "the interpreter never becomes idle";
        std::this_thread::yield();
      }
    }
  }

  BxTP* tp_ = nullptr;
  BxInterp* interp_ = nullptr;
  BxIO* io_ = nullptr;
  void* probe_ = nullptr;
  void* flood_ = nullptr;
  void* mist_ = nullptr;
  CycleUpdate cycle_ = nullptr;
  BxMotorOutput out_{};
  bool flood_seen_ = false;
};

TEST_F(MachineStartup, TheMachineIsSetUpFromItsFile) {
  EXPECT_STREQ(bxAPI_tp_config_path(tp_), kConfig.c_str());
  ASSERT_EQ(bxAPI_tp_motor_map_count(tp_), 4);
  BxMotorMap slave;
  ASSERT_TRUE(bxAPI_tp_motor_map_get(tp_, 2, &slave));
  EXPECT_EQ(slave.motor_idx, 2);
  EXPECT_EQ(slave.axis_idx, 1);
  EXPECT_FALSE(slave.is_master);
  EXPECT_TRUE(slave.reverse_direction);
  EXPECT_EQ(slave.counts_per_unit, 800.0);
  EXPECT_EQ(bxAPI_tp_motor_role(tp_, 2), 1);
  EXPECT_EQ(bxAPI_tp_motor_role(tp_, 6), 2);
  ASSERT_EQ(bxAPI_tp_aux_count(tp_), 1);
  BxAuxMotor conveyor;
  ASSERT_TRUE(bxAPI_tp_aux_get(tp_, 0, &conveyor));
  EXPECT_STREQ(conveyor.name, "Conveyor");

  double velocity = 0.0, acceleration = 0.0;
  auto axis_limits = reinterpret_cast<bool (*)(BxTP*, int, double*, double*)>(bxcore_proc_by_ordinal(71));
  ASSERT_NE(axis_limits, nullptr);
  EXPECT_TRUE(axis_limits(tp_, 2, &velocity, &acceleration));
  EXPECT_EQ(velocity, 50.0);
  EXPECT_EQ(acceleration, 500.0);

  EXPECT_EQ(bxAPI_io_binding_count(io_), 4);
  EXPECT_EQ(bxAPI_io_binding_status(io_, 1), 1);
  EXPECT_STREQ(bxAPI_io_binding_error(io_, 3), "no I/O pin 'DO.09' on device 'SIM'");
  EXPECT_EQ(bxAPI_io_output_handle_num(io_, 0), flood_);
  void* feed = bxAPI_io_find_point_path(io_, "core/probe/Feed", nullptr);
  ASSERT_NE(feed, nullptr);
  EXPECT_EQ(bxAPI_io_read(feed), 100.0);
}

TEST_F(MachineStartup, AProgramRunsToItsEnd) {
  bxAPI_submit_file(interp_, kProgram);
  run_until_idle();
  ASSERT_FALSE(bxAPI_interp_has_error(interp_)) << bxAPI_interp_last_error(interp_).message << " (line "
                                                << bxAPI_interp_last_error(interp_).line << ")";
  EXPECT_EQ(bxAPI_interp_last_line(interp_), 12);
  EXPECT_TRUE(bxAPI_tp_is_done(tp_));
  EXPECT_EQ(bxAPI_tp_actual_feed(tp_), 0.0);

  const BxPose at = bxAPI_tp_position(tp_);
  EXPECT_NEAR(at.x, 10.0, 1e-9);
  EXPECT_NEAR(at.y, 5.0, 1e-9);
  EXPECT_NEAR(at.z, 2.0, 1e-9);
  const BxPose interp_at = bxAPI_position_machine(interp_);
  EXPECT_NEAR(interp_at.x, 10.0, 1e-9);
  EXPECT_NEAR(interp_at.y, 5.0, 1e-9);
  EXPECT_NEAR(bxAPI_position_work(interp_).z, 2.0, 1e-9);

  // The last cycle's motor commands, in counts through the motor map.
  EXPECT_NEAR(out_.motor[0], 8000.0, 1e-6);
  EXPECT_NEAR(out_.motor[1], 4000.0, 1e-6);
  EXPECT_NEAR(out_.motor[2], -4000.0, 1e-6);  // the mirrored slave
  EXPECT_NEAR(out_.motor[3], 3200.0, 1e-6);

  // M8 switched the flood relay on during the run; M2 switched it off and
  // reset the modal state.
  EXPECT_TRUE(flood_seen_);
  EXPECT_EQ(bxAPI_io_read(flood_), 0.0);
  EXPECT_FALSE(bxAPI_io_get_signal(io_, "Coolant Flood"));
  EXPECT_EQ(bxAPI_active_modals(interp_), "G80 G17 G90 G91.1 G94 G21 G40 G49 G54 G64 M5 M9");
  EXPECT_EQ(bxAPI_units(interp_), Millimetres);
  EXPECT_GT(bx_tp_history_count(tp_), 0);
}

TEST_F(MachineStartup, AFailingLineIsReportedAndCleared) {
  bxAPI_submit_line(interp_, "G1 X[1+");
  run_until_idle();
  ASSERT_TRUE(bxAPI_interp_has_error(interp_));
  const BxError e = bxAPI_interp_last_error(interp_);
  EXPECT_EQ(e.code, -2);
  EXPECT_FALSE(e.message.empty());
  bxAPI_interp_clear_error(interp_);
  EXPECT_FALSE(bxAPI_interp_has_error(interp_));
  EXPECT_EQ(bxAPI_interp_last_error(interp_).code, -1);

  // The planner did not move.
  EXPECT_EQ(bxAPI_tp_position(tp_).x, 0.0);
  EXPECT_FALSE(bxAPI_tp_motion_pending(tp_));
}

TEST_F(MachineStartup, DriverFeedbackAndDiagnostics) {
  // The card reports motor 1 (Y master) at 1600 counts and its link state.
  bxAPI_set_motor_pos(tp_, 1, 1600.0);
  EXPECT_EQ(bxAPI_get_driver_pos(tp_).y, 2.0);
  bxAPI_io_diag_set_text(io_, bxdiag::kConnState, "online");
  bxAPI_io_diag_set(io_, "fifo.level", 96.0);
  char state[16];
  EXPECT_EQ(bxAPI_io_diag_get_text(io_, bxdiag::kConnState, state, sizeof state), 6);
  EXPECT_STREQ(state, "online");
  EXPECT_EQ(bxAPI_io_diag_get(io_, "fifo.level"), 96.0);

  bxAPI_io_write(probe_, 1.0);
  EXPECT_TRUE(bxAPI_io_get_signal(io_, "Probe"));
  EXPECT_TRUE(bxAPI_io_get_input_num(io_, 0));
  EXPECT_TRUE(bxAPI_io_wait_signal(tp_, "Probe", true, 0.0));
}

}  // namespace
