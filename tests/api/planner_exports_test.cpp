// The exported planner family: overrides, notices, the E-stop mailbox, host
// commands, driver feedback, axis limits (ordinals 71 and 72), texts that
// stay valid, and the null handle.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "planner/planner.h"

namespace {

// Gives each test a new planner with global limits of 50 and 500, the values the axis limit test
// expects as its fallback.
class PlannerExports : public ::testing::Test {
 protected:
  void SetUp() override {
    BxTPConfig config;
    config.max_velocity = 50.0;
    config.max_accel = 500.0;
    tp_ = bxAPI_tp_create(config);
    // A fatal failure here skips the test body, but TearDown still runs and passes the null handle
    // to bxAPI_tp_destroy, a call the null handle test makes as well.
    ASSERT_NE(tp_, nullptr);
  }
  void TearDown() override { bxAPI_tp_destroy(tp_); }

  BxTP* tp_ = nullptr;
};

TEST_F(PlannerExports, OverridesClampBelowZeroAndNaN) {
  // Pairs a setter with its getter, so that the four overrides go through identical steps and a
  // failure names the one at fault.
  struct Override {
    const char* name;
    void (*set)(BxTP*, double);
    double (*get)(BxTP*);
  };
  const Override overrides[] = {
      {"feed", bxAPI_tp_set_fro, bxAPI_tp_get_fro},
      {"rapid", bxAPI_tp_set_rapid_override, bxAPI_tp_get_rapid_override},
      {"rotary", bxAPI_tp_set_rotary_override, bxAPI_tp_get_rotary_override},
      {"spindle", bxAPI_tp_set_spindle_override, bxAPI_tp_get_spindle_override},
  };
  for (const Override& o : overrides) {
    EXPECT_EQ(o.get(tp_), 1.0) << o.name;
    o.set(tp_, 1.5);
    EXPECT_EQ(o.get(tp_), 1.5) << o.name;
    o.set(tp_, -0.5);
    EXPECT_EQ(o.get(tp_), 0.0) << o.name;
    // NaN compares false with everything, so a plain "less than zero" test would let it through.
    // The getter must still give 0.
    o.set(tp_, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(o.get(tp_), 0.0) << o.name;
    // Setting through a null handle is ignored, and reading through one gives 0, not the 1.0 a new
    // planner starts with.
    o.set(nullptr, 2.0);
    EXPECT_EQ(o.get(nullptr), 0.0) << o.name;
  }

  // The coolant override is held between -1 and 3: 7 becomes 3, and -2 becomes -1.
  bxAPI_tp_coolant_override(tp_, 7);
  EXPECT_EQ(tp_->coolant_override(), 3);
  bxAPI_tp_coolant_override(tp_, -2);
  EXPECT_EQ(tp_->coolant_override(), -1);
  bxAPI_tp_set_feedhold(tp_, true);
  EXPECT_TRUE(bxAPI_tp_get_feedhold(tp_));
}

TEST_F(PlannerExports, ReferencedAxesAndSpindleFeedback) {
  // A new planner reports its axes as referenced, and an index as high as 9 gets the same answer.
  EXPECT_TRUE(bxAPI_tp_axis_referenced(tp_, 9));
  EXPECT_TRUE(bxAPI_tp_axis_referenced(tp_, 2));
  // Index 12 takes no setting: it still reads true below, while axis 2 changes to false.
  bxAPI_tp_set_axis_referenced(tp_, 12, false);
  bxAPI_tp_set_axis_referenced(tp_, 2, false);
  EXPECT_FALSE(bxAPI_tp_axis_referenced(tp_, 2));
  EXPECT_TRUE(bxAPI_tp_axis_referenced(tp_, 12));

  bx_tp_set_spindle_actual_rpm(tp_, 0, 1200.0);
  EXPECT_EQ(bxAPI_tp_spindle_actual_rpm(tp_, 0), 1200.0);
  EXPECT_EQ(bxAPI_tp_spindle_actual_rpm(tp_, 1), 0.0);
  bx_tp_set_spindle_caps(tp_, 6);
  EXPECT_EQ(bxAPI_tp_spindle_caps(tp_), 6u);
}

TEST_F(PlannerExports, NoticesComeOutOldestFirstWithTheirFullLength) {
  char buf[10];
  // The fill tells a buffer left alone from one that received an empty text.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(bxAPI_tp_take_notice(tp_, buf, sizeof buf), -1);
  EXPECT_EQ(buf[0], 'x');  // untouched

  const std::string forty(40, 'n');
  tp_->post_notice(forty);
  tp_->post_notice("second");
  // The result is the full length, 40, although only 9 characters and the terminator fit in the 10
  // bytes. A caller can thus detect a cut text by a result not smaller than its buffer.
  EXPECT_EQ(bxAPI_tp_take_notice(tp_, buf, sizeof buf), 40);
  EXPECT_EQ(std::string(buf), std::string(9, 'n'));
  // A null buffer still consumes the notice: the length 6 comes back and the queue is empty
  // afterwards. The call therefore cannot be used to ask for the length first and fetch the text
  // later.
  EXPECT_EQ(bxAPI_tp_take_notice(tp_, nullptr, 0), 6);
  EXPECT_EQ(bxAPI_tp_take_notice(tp_, buf, sizeof buf), -1);
  EXPECT_EQ(bxAPI_tp_take_notice(nullptr, buf, sizeof buf), -1);
}

TEST_F(PlannerExports, EstopMailboxIsReadWithoutConsumingIt) {
  // The odd starting values show that the outputs are really written, even when the handle is null
  // and the answer is 0.
  unsigned count = 99;
  int holding = 99;
  char reason[8] = "garbage";
  EXPECT_EQ(bxAPI_tp_estop_request(nullptr, &count, &holding, reason, sizeof reason), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(holding, 0);
  EXPECT_STREQ(reason, "");
  EXPECT_EQ(bxAPI_tp_estop_request(tp_, &count, &holding, reason, sizeof reason), 0);

  // The third argument is how long the request holds. 60000 keeps holding at 1 for the read that
  // follows, while the 0 further down gives 0 at once.
  bxAPI_tp_request_estop(tp_, "door opened", 60000);
  EXPECT_EQ(bxAPI_tp_estop_request(tp_, &count, &holding, reason, sizeof reason), 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(holding, 1);
  // The 11 characters of the reason are cut to 7 plus the terminator, to fit the 8 bytes.
  EXPECT_STREQ(reason, "door op");
  bxAPI_tp_request_estop(tp_, "light curtain", 0);
  // The first request was read and not taken away, and the second raises the count to 2. Each
  // output may be null independently of the others.
  EXPECT_EQ(bxAPI_tp_estop_request(tp_, &count, nullptr, nullptr, 0), 1);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bxAPI_tp_estop_request(tp_, nullptr, &holding, nullptr, 0), 1);
  EXPECT_EQ(holding, 0);
}

TEST_F(PlannerExports, HostCommandsQueueUpToSixteen) {
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bxAPI_tp_post_host_cmd(tp_, i, "cycle start"), 1) << i;
  // The seventeenth command is refused and pushes nothing out: the first one taken below still has
  // code 0, the oldest.
  EXPECT_EQ(bxAPI_tp_post_host_cmd(tp_, 16, "one too many"), 0);
  int code = -1;
  char text[6];
  EXPECT_EQ(bxAPI_tp_take_host_cmd(tp_, &code, text, sizeof text), 1);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(text, "cycle");
  // Null outputs discard a command. These 15 calls and the one above empty the queue of 16.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(bxAPI_tp_take_host_cmd(tp_, nullptr, nullptr, 0), 1);
  // Reset so that the next call shows an empty queue leaving the code as it was.
  code = -1;
  EXPECT_EQ(bxAPI_tp_take_host_cmd(tp_, &code, text, sizeof text), 0);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(bxAPI_tp_post_host_cmd(tp_, 1, nullptr), 1);
}

TEST_F(PlannerExports, MotorMapAndDriverFeedback) {
  BxMotorMap master;
  master.motor_idx = 3;
  master.axis_idx = 1;
  master.counts_per_unit = 0.0;  // taken as 1
  // Shares axis 1 with the master, but its feedback must not move that axis.
  BxMotorMap slave = master;
  slave.motor_idx = 4;
  slave.is_master = false;
  BxMotorMap scaled = master;
  // Feeds axis 2 with 1000 counts to the unit and the sign turned round.
  scaled.motor_idx = 5;
  scaled.axis_idx = 2;
  scaled.counts_per_unit = 1000.0;
  scaled.reverse_direction = true;
  bxAPI_tp_add_motor_map(tp_, master);
  bxAPI_tp_add_motor_map(tp_, slave);
  bxAPI_tp_add_motor_map(tp_, scaled);
  BxMotorMap refused = master;
  // An index of 24 is out of range. The entry is dropped without a result to say so, which is why
  // the count is checked.
  refused.motor_idx = 24;
  bxAPI_tp_add_motor_map(tp_, refused);
  ASSERT_EQ(bxAPI_tp_motor_map_count(tp_), 3);

  BxMotorMap got;
  EXPECT_TRUE(bxAPI_tp_motor_map_get(tp_, 1, &got));
  EXPECT_EQ(got.motor_idx, 4);
  EXPECT_FALSE(got.is_master);
  // With three entries the valid indices are 0 to 2. An index outside them, or a null output,
  // gives false.
  EXPECT_FALSE(bxAPI_tp_motor_map_get(tp_, 3, &got));
  EXPECT_FALSE(bxAPI_tp_motor_map_get(tp_, -1, &got));
  EXPECT_FALSE(bxAPI_tp_motor_map_get(tp_, 0, nullptr));
  EXPECT_EQ(bxAPI_tp_motor_role(tp_, 4), 1);
  EXPECT_EQ(bxAPI_tp_motor_role(tp_, 9), 0);

  bxAPI_set_motor_pos(tp_, 4, 77.0);  // a slave changes nothing
  EXPECT_EQ(bxAPI_get_driver_pos(tp_).y, 0.0);
  bxAPI_set_motor_pos(tp_, 3, 12.5);  // stored unscaled
  EXPECT_EQ(bxAPI_get_driver_pos(tp_).y, 12.5);
  bxAPI_set_motor_pos(tp_, 5, 2500.0);
  // 2500 counts / 1000 per unit = 2.5, reversed to -2.5, on z because the map names axis 2.
  EXPECT_EQ(bxAPI_get_driver_pos(tp_).z, -2.5);
  // One bit for each axis that has had feedback, here axes 1 and 2.
  EXPECT_EQ(tp_->driver_known_mask(), (1u << 1) | (1u << 2));

  bxAPI_set_executing_gcode_line(tp_, 42);
  EXPECT_EQ(bxAPI_get_executing_gcode_line(tp_), 42);

  bxAPI_tp_clear_motor_map(tp_);
  EXPECT_EQ(bxAPI_tp_motor_map_count(tp_), 0);
}

TEST_F(PlannerExports, AxisLimitsFallBackToTheGlobalOnes) {
  BxAxisConfig x;
  x.axis_idx = 0;
  x.max_velocity = 20.0;
  x.max_accel = 200.0;
  bxAPI_tp_add_axis_config(tp_, x);

  double v = -1.0, a = -1.0;
  EXPECT_TRUE(bx_tp_axis_limits(tp_, 0, &v, &a));
  EXPECT_EQ(v, 20.0);
  EXPECT_EQ(a, 200.0);
  EXPECT_TRUE(bx_tp_axis_limits(tp_, 4, &v, &a));  // its own are 0
  EXPECT_EQ(v, 50.0);
  EXPECT_EQ(a, 500.0);
  EXPECT_TRUE(bx_tp_axis_limits(tp_, 4, nullptr, nullptr));
  // 8 is the highest valid axis; the loop below shows -1 and 9 refused.
  EXPECT_TRUE(bx_tp_axis_has_limits(tp_, 8));

  for (int bad : {-1, 9}) {
    // Set to -1 before each call, so that the zeros prove a refused query clears both outputs.
    v = a = -1.0;
    EXPECT_FALSE(bx_tp_axis_limits(tp_, bad, &v, &a)) << bad;
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(a, 0.0);
    EXPECT_FALSE(bx_tp_axis_has_limits(tp_, bad));
  }
  v = a = -1.0;
  EXPECT_FALSE(bx_tp_axis_limits(nullptr, 0, &v, &a));
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(a, 0.0);
  EXPECT_FALSE(bx_tp_axis_has_limits(nullptr, 0));

  // A default configuration brings no global limits to fall back on, so even the valid axis 0
  // reports none.
  BxTP* unlimited = bxAPI_tp_create(BxTPConfig());
  EXPECT_FALSE(bx_tp_axis_has_limits(unlimited, 0));
  EXPECT_FALSE(bx_tp_axis_limits(unlimited, 0, &v, &a));
  bxAPI_tp_destroy(unlimited);
}

TEST_F(PlannerExports, ConfigPathStaysValidWhileThePlannerLives) {
  EXPECT_STREQ(bxAPI_tp_config_path(tp_), "");
  bxAPI_tp_set_config_path(tp_, "/machines/mill.json");
  const char* first = bxAPI_tp_config_path(tp_);
  EXPECT_STREQ(first, "/machines/mill.json");
  EXPECT_EQ(bxAPI_tp_config_path(tp_), first);  // the same text while the path stays
  // Longer than the first path, so a single string that was simply reassigned would probably move
  // its text and leave the first pointer dangling. Texts already handed out must keep their
  // contents.
  bxAPI_tp_set_config_path(tp_, "/machines/a-much-longer-path-for-the-lathe-configuration.json");
  EXPECT_STREQ(bxAPI_tp_config_path(tp_), "/machines/a-much-longer-path-for-the-lathe-configuration.json");
  EXPECT_STREQ(first, "/machines/mill.json");
  bxAPI_tp_set_config_path(tp_, nullptr);
  EXPECT_STREQ(bxAPI_tp_config_path(tp_), "");
  EXPECT_STREQ(bxAPI_tp_config_path(nullptr), "");
}

TEST_F(PlannerExports, LastFaultIsTheCallersCopy) {
  // Without a fault the text is empty, not null, so a caller can print it unchecked. The same
  // holds for a null handle.
  EXPECT_STREQ(bxAPI_tp_last_fault(tp_), "");
  EXPECT_STREQ(bxAPI_tp_last_fault(nullptr), "");
}

TEST_F(PlannerExports, StateQueriesOfAnIdlePlanner) {
  EXPECT_FALSE(bxAPI_tp_motion_pending(tp_));
  EXPECT_FALSE(bxAPI_tp_is_jogging(tp_));
  EXPECT_EQ(bxAPI_tp_commanded_feed(tp_), 0.0);
  EXPECT_EQ(bxAPI_tp_dwell_remaining(tp_), 0.0);
  EXPECT_EQ(bxAPI_tp_line_is_straight(tp_, 1), 0);
  const BxPose stop;
  // A marker: when the planner is not stopped in the line, the outputs stay as the caller set
  // them.
  int line = -7;
  EXPECT_EQ(bxAPI_tp_stopped_in_line(tp_, 1, &stop, &line, nullptr, nullptr), 0);
  EXPECT_EQ(line, -7);
  EXPECT_EQ(bxAPI_tp_stopped_in_line(tp_, 1, nullptr, &line, nullptr, nullptr), 0);
  EXPECT_NE(bxAPI_tp_io(tp_), nullptr);
  EXPECT_TRUE(bxAPI_tp_soft_limits_enabled(tp_));
  bxAPI_tp_set_soft_limits_enabled(tp_, false);
  EXPECT_FALSE(bxAPI_tp_soft_limits_enabled(tp_));
  bxAPI_tp_mark_done(tp_);
  EXPECT_TRUE(bxAPI_tp_is_done(tp_));
  bxAPI_tp_abort(tp_);
  bxAPI_tp_reset_done(tp_);
  EXPECT_FALSE(bxAPI_tp_motion_pending(tp_));
  EXPECT_EQ(bxAPI_tp_spindle_hold_stopped(tp_), 0);
  // The stop reports 1 when it takes effect and sets the state that the query reads, and ending
  // the hold clears it again.
  EXPECT_EQ(bxAPI_tp_spindle_hold_stop(tp_), 1);
  EXPECT_EQ(bxAPI_tp_spindle_hold_stopped(tp_), 1);
  bxAPI_tp_spindle_hold_end_off(tp_);
  EXPECT_EQ(bxAPI_tp_spindle_hold_stopped(tp_), 0);
  EXPECT_EQ(bxAPI_tp_aux_count(tp_), 0);
  BxAuxMotor aux;
  EXPECT_FALSE(bxAPI_tp_aux_get(tp_, 0, &aux));
}

TEST(PlannerExportsThreads, PriorityLevelsNeverFailTheCaller) {
  // Each level on a thread of its own, so the test runner keeps its priority.
  for (int level : {-1, 0, 1, 2, 3, 7}) {
    // Joined at once, so the levels run one after another. The call returns nothing to check; the
    // levels outside the usual range only have to return as well.
    std::thread([level] { bx_set_thread_priority(level); }).join();
  }
}

TEST(PlannerExportsNull, ANullPlannerGivesNeutralResults) {
  // Calls without a result only have to return. The others must give 0, false, null or a zero
  // pose.
  bxAPI_tp_destroy(nullptr);
  bxAPI_tp_update_config(nullptr, BxTPConfig());
  bxAPI_tp_set_config_path(nullptr, "x");
  bxAPI_tp_add_axis_config(nullptr, BxAxisConfig());
  bxAPI_tp_add_motor_map(nullptr, BxMotorMap());
  EXPECT_EQ(bxAPI_tp_motor_map_count(nullptr), 0);
  EXPECT_EQ(bxAPI_tp_motor_role(nullptr, 0), 0);
  EXPECT_FALSE(bxAPI_tp_motor_drive_params(nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(bxAPI_tp_io(nullptr), nullptr);
  bxAPI_tp_abort(nullptr);
  bxAPI_tp_abort_keep_spindle_coolant(nullptr);
  EXPECT_FALSE(bxAPI_tp_is_done(nullptr));
  EXPECT_FALSE(bxAPI_tp_motion_pending(nullptr));
  EXPECT_EQ(bxAPI_tp_position(nullptr).x, 0.0);
  EXPECT_EQ(bxAPI_tp_actual_feed(nullptr), 0.0);
  EXPECT_EQ(bxAPI_tp_line_is_straight(nullptr, 1), 0);
  EXPECT_EQ(bxAPI_tp_coolant_output(nullptr), 0);
  bxAPI_tp_coolant_override(nullptr, 1);
  bxAPI_tp_jog_start(nullptr, 0, 1, 1.0);
  bxAPI_tp_jog_stop(nullptr);
  bxAPI_tp_mpg_counts(nullptr, 0, 4, 0.01, 1.0);
  EXPECT_EQ(bxAPI_tp_mpg_pending(nullptr, 0), 0.0);
  bxAPI_tp_spindle_coolant_off(nullptr);
  EXPECT_EQ(bxAPI_tp_spindle_hold_stop(nullptr), 0);
  bxAPI_tp_spindle_hold_restart(nullptr, 1.0);
  EXPECT_EQ(bxAPI_tp_spindle_caps(nullptr), 0u);
  bxAPI_tp_request_estop(nullptr, "x", 1);
  EXPECT_EQ(bxAPI_tp_post_host_cmd(nullptr, 1, "x"), 0);
  EXPECT_EQ(bxAPI_tp_take_host_cmd(nullptr, nullptr, nullptr, 0), 0);
  EXPECT_FALSE(bxAPI_tp_probe_pending(nullptr));
  EXPECT_FALSE(bxAPI_tp_rigid_tap_pending(nullptr));
  EXPECT_FALSE(bxAPI_tp_thread_pending(nullptr));
  EXPECT_FALSE(bxAPI_tp_add_aux_motor(nullptr, BxAuxMotor()));
  EXPECT_FALSE(bxAPI_tp_clear_aux_motors(nullptr));
  bxAPI_tp_aux_stop_all(nullptr);
  bxAPI_tp_set_aux_armed(nullptr, 1);
  bxAPI_set_motor_pos(nullptr, 0, 1.0);
  bxAPI_set_motor_vel(nullptr, 0, 1.0);
  EXPECT_EQ(bxAPI_get_driver_pos(nullptr).x, 0.0);
  EXPECT_EQ(bxAPI_get_executing_gcode_line(nullptr), 0);
  // False here, although a live planner answers true for an axis nobody has set.
  EXPECT_FALSE(bxAPI_tp_axis_referenced(nullptr, 0));
}

}  // namespace
