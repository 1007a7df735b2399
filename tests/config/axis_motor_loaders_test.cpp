// Axis configuration and motor map from machine files, both layouts.

#include <gtest/gtest.h>

#include "bxcore/settings_loaders.h"
#include "config/loader_test_support.h"
#include "planner/planner.h"

namespace {

// Loads machine files, written inline or taken from fixtures, into one planner through the axis
// config and motor map loaders, then reads back what the planner holds with axis_config() and
// motor_map(). A refusal shows in one of two ways. A file refused whole makes the loader return
// false, while a single bad entry or value leaves the return true and shows only in the printed
// text. Tests of refusals therefore call capture() before the load and search what captured()
// returns.
class AxisMotorLoaderTest : public bxtest::LoaderTest {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts from a default planner;
  // loads within one test act on the same one.
  BxTP tp_{BxTPConfig{}};
};

TEST_F(AxisMotorLoaderTest, InchAxesConvertLinearOnes) {
  const std::string path = machine_file(R"({"metric_units": false, "axes": [
      {"axis_idx": 1, "max_velocity": 60, "min_limit": -10, "max_limit": 10, "counts_per_unit": 254},
      {"axis_idx": 4, "max_velocity": 60, "max_accel": 90, "min_limit": -10, "max_limit": 10,
       "counts_per_unit": 254},
      {"axis_idx": 2, "max_accel": 2}]})");
  ASSERT_TRUE(bxAPI_tp_load_axis_config_json(path, &tp_));
  const BxAxisConfig y = tp_.axis_config(1);
  EXPECT_DOUBLE_EQ(y.max_velocity, 25.4);
  EXPECT_DOUBLE_EQ(y.min_limit, -254);
  EXPECT_DOUBLE_EQ(y.max_limit, 254);
  EXPECT_DOUBLE_EQ(y.counts_per_unit, 10);
  const BxAxisConfig b = tp_.axis_config(4);
  EXPECT_DOUBLE_EQ(b.max_velocity, 60) << "rotary axes keep degrees";
  EXPECT_DOUBLE_EQ(b.max_accel, 90);
  EXPECT_DOUBLE_EQ(b.min_limit, -10);
  EXPECT_DOUBLE_EQ(b.counts_per_unit, 254);
  // This axis gives no count in the file; dividing the default as well would leave about 0.039.
  EXPECT_DOUBLE_EQ(tp_.axis_config(2).counts_per_unit, 1.0) << "the default count is not divided";
  EXPECT_DOUBLE_EQ(tp_.axis_config(2).max_accel, 2 * 25.4);
}

// Three elements cannot be tied to an axis: an index out of range, no index, and a bare number.
// The load still succeeds, and the fourth element loses only its two bad values.
TEST_F(AxisMotorLoaderTest, AxisElementsWithBadIndexesOrValuesAreRefused) {
  const std::string path = machine_file(R"({"axes": [
      {"axis_idx": 9, "max_velocity": 10}, {"max_velocity": 10}, 7,
      {"axis_idx": 0, "counts_per_unit": 0, "max_velocity": -3, "max_accel": 500}]})");
  capture();
  ASSERT_TRUE(bxAPI_tp_load_axis_config_json(path, &tp_));
  const std::string err = captured();
  EXPECT_NE(err.find("[bxcore] axis config: axes[0].axis_idx = 9 is not an axis (must be 0-8) - "),
            std::string::npos)
      << err;
  // The 3 is the position in the file's list, with the skipped elements counted, not the axis
  // index, which is 0 here.
  EXPECT_NE(err.find("axes[3].counts_per_unit = 0 refused (must be above 0)"), std::string::npos) << err;
  EXPECT_NE(err.find("axes[3].max_velocity = -3 refused (must be 0 or more)"), std::string::npos) << err;
  const BxAxisConfig x = tp_.axis_config(0);
  EXPECT_EQ(x.axis_idx, 0);
  EXPECT_DOUBLE_EQ(x.counts_per_unit, 1.0);
  EXPECT_DOUBLE_EQ(x.max_accel, 500);
}

TEST_F(AxisMotorLoaderTest, NewerLayoutIsRefusedByBothLoaders) {
  // The file holds a usable entry for each loader, so a loader that went on past the version would
  // leave a trace in the planner.
  const std::string path =
      machine_file(R"({"config_version": 3, "axes": [{"axis_idx": 0, "max_velocity": 9}], "motors": [{}]})");
  for (const char* what : {"axis config", "motor map"}) {
    capture();
    // The std::string makes this a comparison of text; two char pointers would be compared by
    // address.
    const bool loaded = std::string(what) == "axis config" ? bxAPI_tp_load_axis_config_json(path, &tp_)
                                                           : bxAPI_tp_load_motor_map_json(path, &tp_);
    EXPECT_FALSE(loaded);
    // The whole text is compared, so a further message from either loader would fail here too.
    EXPECT_EQ(captured(),
              std::string("bxcore: ") + what +
                  " refused - config_version 3 was written by a newer version of this software "
                  "(this build reads up to 2). Upgrade rather than run the machine on a guess.\n");
  }
  EXPECT_NE(tp_.axis_config(0).max_velocity, 9);
  EXPECT_TRUE(tp_.motor_map().empty());
}

// An "axes" that is an object counts as no list, and an empty "motors" list is refused just as an
// absent one is.
TEST_F(AxisMotorLoaderTest, MissingListsAreRefusedAndAddNothing) {
  capture();
  EXPECT_FALSE(bxAPI_tp_load_axis_config_json(machine_file(R"({"axes": {}})"), &tp_));
  EXPECT_FALSE(bxAPI_tp_load_motor_map_json(machine_file(R"({"config_version": 0})"), &tp_));
  EXPECT_FALSE(bxAPI_tp_load_motor_map_json(machine_file(R"({"config_version": 2, "motors": []})"), &tp_));
  const std::string err = captured();
  EXPECT_NE(err.find("no \"axes\" list"), std::string::npos) << err;
  EXPECT_NE(err.find("no \"motors\" list"), std::string::npos) << err;
  EXPECT_FALSE(bxAPI_tp_load_motor_map_json("", nullptr));
}

TEST_F(AxisMotorLoaderTest, MotorsLayoutDefaultsAndReplacesThePreviousMap) {
  // The empty first entry still makes a motor: number 0, master of axis 0.
  const std::string path = machine_file(R"({"motors": [{}, {"motor_idx": 4, "axis_idx": 2, "is_master": false,
      "scale": 2, "offset": 1.5, "reverse_direction": true, "counts_per_unit": 400, "velocity": 50,
      "acceleration": 600}]})");
  ASSERT_TRUE(bxAPI_tp_load_motor_map_json(path, &tp_));
  // Had the second load appended its entries, the map would hold four instead of two.
  ASSERT_TRUE(bxAPI_tp_load_motor_map_json(path, &tp_));
  const auto& map = tp_.motor_map();
  ASSERT_EQ(map.size(), 2u) << "a second load replaces the map";
  EXPECT_EQ(map[0].motor_idx, 0);
  EXPECT_EQ(map[0].axis_idx, 0);
  EXPECT_TRUE(map[0].is_master);
  EXPECT_EQ(map[1].motor_idx, 4);
  EXPECT_EQ(map[1].axis_idx, 2);
  EXPECT_FALSE(map[1].is_master);
  EXPECT_DOUBLE_EQ(map[1].scale, 2);
  EXPECT_DOUBLE_EQ(map[1].offset, 1.5);
  EXPECT_TRUE(map[1].reverse_direction);
  EXPECT_DOUBLE_EQ(map[1].counts_per_unit, 400);
  EXPECT_DOUBLE_EQ(map[1].velocity, 50);
  EXPECT_DOUBLE_EQ(map[1].acceleration, 600);
}

// Motors 1 and 2 share axis 1, the first as master and the second as a reversed follower with its
// own offset. Positions in the map are not motor numbers: map[3] is motor 5.
TEST_F(AxisMotorLoaderTest, AxesLayoutTakesScalingFromTheMotorsList) {
  ASSERT_TRUE(bxAPI_tp_load_motor_map_json(bxtest::fixture("config/gantry_v2.json").string(), &tp_));
  const auto& map = tp_.motor_map();
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[0].motor_idx, 0);
  EXPECT_DOUBLE_EQ(map[0].counts_per_unit, 1.0) << "not in the motors list: defaults";
  EXPECT_EQ(map[1].motor_idx, 1);
  EXPECT_EQ(map[1].axis_idx, 1);
  EXPECT_TRUE(map[1].is_master);
  EXPECT_DOUBLE_EQ(map[1].counts_per_unit, 800);
  EXPECT_EQ(map[2].motor_idx, 2);
  EXPECT_EQ(map[2].axis_idx, 1);
  EXPECT_FALSE(map[2].is_master);
  EXPECT_TRUE(map[2].reverse_direction);
  EXPECT_DOUBLE_EQ(map[2].offset, 0.25);
  EXPECT_EQ(map[3].motor_idx, 5);
  EXPECT_EQ(map[3].axis_idx, 2);
  EXPECT_DOUBLE_EQ(map[3].velocity, 50);
  // No axis config is loaded in this test; the motor map load itself is expected to set the axis
  // limits.
  EXPECT_DOUBLE_EQ(tp_.axis_config(1).max_velocity, 150) << "axis limits follow the motors";
}

TEST_F(AxisMotorLoaderTest, InchMotorsConvertOnlyLinearAxesAndGivenValues) {
  ASSERT_TRUE(bxAPI_tp_load_motor_map_json(bxtest::fixture("config/inch_router.json").string(), &tp_));
  const auto& map = tp_.motor_map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_DOUBLE_EQ(map[0].counts_per_unit, 100);
  EXPECT_DOUBLE_EQ(map[0].velocity, 254);
  EXPECT_DOUBLE_EQ(map[0].acceleration, 508);
  EXPECT_DOUBLE_EQ(map[1].counts_per_unit, 100) << "a motor of a rotary axis keeps degrees";
  EXPECT_DOUBLE_EQ(map[1].velocity, 3600);

  ASSERT_TRUE(bxAPI_tp_load_motor_map_json(
      machine_file(R"({"metric_units": false, "motors": [{"motor_idx": 1, "axis_idx": 1}]})"), &tp_));
  // The map is asked for again, since the reference above was bound before this load.
  EXPECT_DOUBLE_EQ(tp_.motor_map()[0].counts_per_unit, 1.0) << "a default is not divided";
}

// A bad motor index drops its whole entry, whereas a bad value drops only itself and leaves the
// default, here 1.0 for the count and 0 for the velocity.
TEST_F(AxisMotorLoaderTest, RefusedEntriesDoNotStopTheOthers) {
  const std::string path = machine_file(R"({"motors": [{"motor_idx": 24, "axis_idx": 0},
      {"motor_idx": 3, "axis_idx": 1, "counts_per_unit": -80, "velocity": -1}]})");
  capture();
  ASSERT_TRUE(bxAPI_tp_load_motor_map_json(path, &tp_));
  const std::string err = captured();
  EXPECT_NE(err.find("[bxcore] motor map entry rejected: motor_idx=24 axis_idx=0"), std::string::npos) << err;
  EXPECT_NE(err.find("[bxcore] motor map: motors[1].counts_per_unit = -80 refused"), std::string::npos)
      << err;
  // The rejected entry leaves no gap: motors[1] in the file becomes the map's element 0.
  ASSERT_EQ(tp_.motor_map().size(), 1u);
  EXPECT_DOUBLE_EQ(tp_.motor_map()[0].counts_per_unit, 1.0);
  EXPECT_DOUBLE_EQ(tp_.motor_map()[0].velocity, 0.0);
}

}  // namespace
