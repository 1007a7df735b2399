// Interpreter settings, soft limits and planner settings from machine files.

#include <gtest/gtest.h>

#include <climits>

#include "bxcore/settings_loaders.h"
#include "config/loader_test_support.h"
#include "interp/interp.h"
#include "planner/planner_config.h"
#include "support/recording_sink.h"

namespace {

using bxtest::LoaderTest;

// Checks the loaders that read a JSON machine file into an interpreter config, an interpreter's
// soft limits or a planner config. Each test presets a few fields, loads a fixture or inline text
// through machine_file(), and then checks which fields were set, converted or kept. Where the
// diagnostics matter, capture() comes before the load and captured() after it. A refused load
// keeps the checked fields, while a bad value in an accepted file costs only its own setting.
TEST_F(LoaderTest, InterpSettingsFromAnInchFile) {
  BxInterpConfig c;
  c.max_iterations = 77;
  ASSERT_TRUE(bxAPI_interp_config_load_json(bxtest::fixture("config/inch_router.json").string(), &c));
  EXPECT_EQ(c.units, Inches);
  EXPECT_EQ(c.dialect, 1);
  EXPECT_TRUE(c.rigid_tap_always);
  EXPECT_FALSE(c.lathe);
  EXPECT_EQ(c.miter_outer_corners, 1);
  EXPECT_FALSE(c.tcp_in_tp);
  EXPECT_TRUE(c.wrapped_a);
  EXPECT_FALSE(c.wrapped_b);
  EXPECT_EQ(c.max_iterations, 77) << "a field the file cannot set keeps the caller's value";
}

TEST_F(LoaderTest, InterpSettingsCompareTextsExactlyAndSkipWrongKinds) {
  struct Case {
    const char* text;
    int dialect;
    bool lathe;
    bool tcp;
  };
  // Case by case: "Torvane" is a text but not the exact one, so it gives 0 rather than keeping the
  // 5; the number 1 is the wrong kind, so 5 stays; only "torvane" gives 1. Likewise "Lathe" does
  // not select a lathe, and tcp_in_tp changes for false but not for 0.
  const Case cases[] = {
      {R"({"dialect": "Torvane", "machine_type": "lathe"})", 0, true, true},
      {R"({"dialect": 1, "machine_type": "Lathe", "tcp_in_tp": 0})", 5, false, true},
      {R"({"dialect": "torvane", "tcp_in_tp": false, "lathe": {"x_diameter": 1}})", 1, false, false},
  };
  for (const Case& k : cases) {
    BxInterpConfig c;
    // 5 differs from both results the loader can write here, 0 and 1, so a kept value cannot be
    // mistaken for a loaded one.
    c.dialect = 5;
    ASSERT_TRUE(bxAPI_interp_config_load_json(machine_file(k.text), &c)) << k.text;
    EXPECT_EQ(c.dialect, k.dialect) << k.text;
    EXPECT_EQ(c.lathe, k.lathe) << k.text;
    EXPECT_EQ(c.tcp_in_tp, k.tcp) << k.text;
    EXPECT_TRUE(c.x_diameter) << "a number is not a flag: " << k.text;
  }
}

TEST_F(LoaderTest, MissingFileIsRefusedWithItsPathAndLeavesTheRecord) {
  BxInterpConfig c;
  c.dialect = 1;
  const std::string path = (dir_.path() / "nowhere.json").string();
  capture();
  EXPECT_FALSE(bxAPI_interp_config_load_json(path, &c));
  const std::string err = captured();
  // rfind with position 0 can match only at the start, so the result 0 means that the message
  // begins with this text.
  EXPECT_EQ(err.rfind("[bxcore] interpreter settings not loaded from '" + path + "'", 0), 0u) << err;
  EXPECT_NE(err.find(" - "), std::string::npos) << "names a remedy: " << err;
  EXPECT_EQ(c.dialect, 1);
  EXPECT_FALSE(bxAPI_interp_config_load_json(path, nullptr));
}

// The sink must be declared before the interpreter: members are built in declaration order and
// destroyed in reverse, so the pointer handed to interp_ stays valid for its whole life.
class SoftLimitLoaderTest : public LoaderTest {
 protected:
  bxtest::RecordingSink sink_;
  BxInterp interp_{BxInterpConfig{}, &sink_};
};

TEST_F(SoftLimitLoaderTest, InchFileConvertsLinearAxesOnly) {
  ASSERT_TRUE(
      bxAPI_interp_load_soft_limits_json(bxtest::fixture("config/inch_router.json").string(), &interp_));
  // Axis 0 is linear, so its limits are scaled by 25.4: -1 inch becomes -25.4 and 24 inches become
  // 609.6. Axis 3 keeps its -90 and 90 unscaled.
  EXPECT_DOUBLE_EQ(interp_.soft_limit_min[0], -25.4);
  EXPECT_DOUBLE_EQ(interp_.soft_limit_max[0], 609.6);
  EXPECT_TRUE(interp_.soft_limit_axis_enabled[0]);
  EXPECT_DOUBLE_EQ(interp_.soft_limit_min[3], -90.0);
  EXPECT_DOUBLE_EQ(interp_.soft_limit_max[3], 90.0);
}

TEST_F(SoftLimitLoaderTest, ClearsEveryAxisAndReportsBadIndexes) {
  // Axis 4 is switched on here and the file does not name it, so only a load that clears all axes
  // first can leave it off.
  interp_.set_soft_limits(4, -5, 5);
  const std::string path = machine_file(R"({"axes": [
      {"axis_idx": 1, "min_limit": 5, "max_limit": 5},
      {"axis_idx": 9, "min_limit": -1, "max_limit": 1},
      {"axis_idx": 2, "max_limit": -100}]})");
  capture();
  ASSERT_TRUE(bxAPI_interp_load_soft_limits_json(path, &interp_));
  const std::string err = captured();
  // The message gives the entry's position in the array, 1, as well as the bad index, 9. Such an
  // entry is reported but does not fail the load.
  EXPECT_NE(err.find("[bxcore] soft limits: axes[1].axis_idx = 9 is not an axis"), std::string::npos) << err;
  EXPECT_FALSE(interp_.soft_limit_axis_enabled[4]) << "limits of a previous load are cleared";
  EXPECT_FALSE(interp_.soft_limit_axis_enabled[1]) << "equal limits switch the axis off";
  EXPECT_FALSE(interp_.soft_limit_axis_enabled[2]) << "a missing min is 0, above the max";
  EXPECT_TRUE(bxAPI_interp_load_soft_limits_json(machine_file("{}"), &interp_));
}

TEST_F(LoaderTest, PlannerSettingsConvertOnlyWhatAnInchFileGives) {
  BxTPConfig c;
  c.max_accel = 1000.0;
  c.junction_deviation = 0.02;
  ASSERT_TRUE(
      bxAPI_tp_config_load_json(machine_file(R"({"metric_units": false, "tp": {"max_velocity": 60}})"), &c));
  // Inches per minute become millimetres per second: 60 * 25.4 / 60 = 25.4.
  EXPECT_DOUBLE_EQ(c.max_velocity, 25.4);
  EXPECT_DOUBLE_EQ(c.max_accel, 1000.0) << "a default is already in millimetres";
  EXPECT_DOUBLE_EQ(c.junction_deviation, 0.02);
}

TEST_F(LoaderTest, PlannerSettingsFromAnInchFixture) {
  BxTPConfig c;
  ASSERT_TRUE(bxAPI_tp_config_load_json(bxtest::fixture("config/inch_router.json").string(), &c));
  EXPECT_DOUBLE_EQ(c.max_velocity, 600 * 25.4 / 60);
  // Acceleration is scaled by length only, 20 * 25.4 = 508, without the division by 60 that
  // velocity gets.
  EXPECT_DOUBLE_EQ(c.max_accel, 20 * 25.4);
  EXPECT_DOUBLE_EQ(c.rotary_feed, 3600) << "rotary feed stays in degrees";
  EXPECT_EQ(c.lookahead_segments, 128);
  EXPECT_DOUBLE_EQ(c.max_rpm, 18000);
  EXPECT_DOUBLE_EQ(c.min_rpm, 6000);
}

TEST_F(LoaderTest, PlannerSettingsWithoutTpAreRefusedUntouched) {
  BxTPConfig c;
  c.max_rpm = 123;
  capture();
  // The spindle part is valid, yet max_rpm stays 123: a "tp" that is not an object refuses the
  // whole file before the spindle values are applied.
  EXPECT_FALSE(bxAPI_tp_config_load_json(machine_file(R"({"spindle": {"max_rpm": 24000}, "tp": 5})"), &c));
  EXPECT_NE(captured().find("[bxcore] planner settings not loaded from"), std::string::npos);
  EXPECT_DOUBLE_EQ(c.max_rpm, 123);
}

TEST_F(LoaderTest, PlannerSettingsRefuseValuesThatCannotBeRight) {
  BxTPConfig c;
  const std::string path = machine_file(R"({"tp": {
      "max_velocity": -5, "max_accel": 800, "lookahead_segments": 0, "queue_depth": 1e30,
      "laser_max_power": 0, "laser_mode": true, "enable_blend_arcs": 0},
      "spindle": {"max_rpm": -1, "min_rpm": 100}})");
  capture();
  ASSERT_TRUE(bxAPI_tp_config_load_json(path, &c));
  const std::string err = captured();
  // The lower bound differs by key: 0 would pass for a velocity or a spindle speed, but not for
  // the lookahead count or the laser power.
  for (const char* key : {"tp.max_velocity = -5 refused (must be 0 or more)",
                          "tp.lookahead_segments = 0 refused (must be 1 or more)",
                          "tp.laser_max_power = 0 refused (must be above 0)",
                          "spindle.max_rpm = -1 refused (must be 0 or more)"}) {
    EXPECT_NE(err.find(std::string("[bxcore] planner settings: ") + key), std::string::npos) << key << "\n"
                                                                                             << err;
  }
  // Refused keys keep the record's defaults, here 0, 256 and 1000, while valid neighbours such as
  // max_accel and min_rpm are still applied.
  EXPECT_DOUBLE_EQ(c.max_velocity, 0.0);
  EXPECT_DOUBLE_EQ(c.max_accel, 800.0);
  EXPECT_EQ(c.lookahead_segments, 256);
  EXPECT_EQ(c.queue_depth, INT_MAX) << "a huge count saturates";
  EXPECT_DOUBLE_EQ(c.laser_max_power, 1000.0);
  EXPECT_TRUE(c.laser_mode);
  EXPECT_TRUE(c.enable_blend_arcs) << "a number is not a flag";
  EXPECT_DOUBLE_EQ(c.min_rpm, 100.0);
}

}  // namespace
