// Aux motors, signal bindings and kinematics from machine files, and the
// example machine through every loader in start-up order.

#include <gtest/gtest.h>

#include <cstring>

#include "bxcore/config.h"
#include "bxcore/settings_loaders.h"
#include "config/loader_test_support.h"
#include "config/machine_loaders.h"
#include "interp/interp.h"
#include "io/io_catalogue.h"
#include "planner/planner.h"
#include "support/recording_sink.h"

namespace {

// GoogleTest builds a new fixture for each test, so every test starts with its own planner,
// without aux motors or bindings from another.
class MachineLoaderTest : public bxtest::LoaderTest {
 protected:
  // A missing motor is recorded as a failure but does not end the test; the caller then compares a
  // default record.
  BxAuxMotor aux(int i) {
    BxAuxMotor m;
    EXPECT_TRUE(tp_.aux_get(i, &m)) << "aux motor " << i;
    return m;
  }
  BxTP tp_{BxTPConfig{}};
};

TEST_F(MachineLoaderTest, AuxMotorDefaultsRoleAndMotorsEntry) {
  // The first aux motor shares motor_idx 5 with the motors entry, the second leaves out part of
  // its analog settings, the third has no analog object, and the last item is not an object and
  // must be skipped.
  const std::string path = machine_file(R"({
      "motors": [{"motor_idx": 5, "velocity": 200, "counts_per_unit": 40}],
      "aux_motors": [
        {"name": "Second spindle", "type": "", "role": "spindle", "motor_idx": 5, "velocity": 100,
         "acceleration": 50},
        {"name": "Pot", "motor_idx": 6, "source": "analog", "mode": "Position",
         "analog": {"path": "ai/AI.00", "centre_volts": 5, "units_per_volt": 2, "invert": true}},
        {"name": "Gate", "motor_idx": 7, "mode": "position", "in_position_band": 0.2}, "not a motor"]})");
  ASSERT_TRUE(bxAPI_tp_load_aux_motors_json(path, &tp_));
  // Three, not four: the text at the end of the list adds no motor.
  ASSERT_EQ(tp_.aux_count(), 3);
  const BxAuxMotor spindle = aux(0);
  EXPECT_STREQ(spindle.name, "Second spindle");
  EXPECT_STREQ(spindle.type, "spindle") << "an empty type takes the role";
  EXPECT_DOUBLE_EQ(spindle.velocity, 200) << "the motors entry wins";
  EXPECT_DOUBLE_EQ(spindle.counts_per_unit, 40);
  // The motors entry gives no acceleration, so the aux motor's own 50 stands. Precedence is
  // decided member by member.
  EXPECT_DOUBLE_EQ(spindle.acceleration, 50);
  const BxAuxMotor pot = aux(1);
  EXPECT_EQ(pot.source, 1);
  EXPECT_EQ(pot.mode, 0) << "only the exact text \"position\" selects position mode";
  EXPECT_STREQ(pot.path, "ai/AI.00");
  EXPECT_TRUE(pot.invert);
  // The file's analog object lacks this value and the next, so both come from the defaults.
  EXPECT_DOUBLE_EQ(pot.deadband_volts, 0.15);
  EXPECT_DOUBLE_EQ(pot.max_volts, 10.0);
  const BxAuxMotor gate = aux(2);
  EXPECT_EQ(gate.mode, 1);
  EXPECT_DOUBLE_EQ(gate.in_position_band, 0.2);
  EXPECT_DOUBLE_EQ(gate.deadband_volts, 0.15) << "no analog object keeps the defaults";
  // Loading also publishes the motor's I/O points, under a device name that counts from 0; the
  // third motor is core/aux_motor2.
  EXPECT_NE(tp_.io()->find_point("core/aux_motor2", "CmdPosition"), nullptr);

  // A load replaces the earlier list rather than adding to it.
  ASSERT_TRUE(bxAPI_tp_load_aux_motors_json(machine_file("{}"), &tp_));
  EXPECT_EQ(tp_.aux_count(), 0) << "a file without aux motors leaves none";
}

TEST_F(MachineLoaderTest, InchAuxMotorsConvertGivenLinearValuesOnly) {
  // With metric_units false, linear values are in inches. The second motor is rotary, so its
  // figures are not lengths and stay as given.
  const std::string path = machine_file(R"({"metric_units": false,
      "motors": [{"motor_idx": 5, "velocity": 200}],
      "aux_motors": [
        {"motor_idx": 5, "velocity": 100, "acceleration": 10, "min_limit": -1, "max_limit": 2},
        {"motor_idx": 6, "rotary": true, "velocity": 100, "acceleration": 10, "counts_per_unit": 50},
        {"motor_idx": 7, "velocity": 60}]})");
  ASSERT_TRUE(bxAPI_tp_load_aux_motors_json(path, &tp_));
  ASSERT_EQ(tp_.aux_count(), 3);
  // Inches per minute become millimetres per second: 200 * 25.4 / 60 is about 84.67. The 200 comes
  // from the motors entry, which is converted like the aux motor's own values.
  EXPECT_DOUBLE_EQ(aux(0).velocity, 200 * 25.4 / 60);
  // Acceleration has no minutes in it, so just the length is converted: 10 * 25.4.
  EXPECT_DOUBLE_EQ(aux(0).acceleration, 254);
  EXPECT_DOUBLE_EQ(aux(0).min_limit, -25.4);
  EXPECT_DOUBLE_EQ(aux(0).max_limit, 50.8);
  EXPECT_DOUBLE_EQ(aux(1).velocity, 100) << "rotary: unconverted";
  EXPECT_DOUBLE_EQ(aux(1).counts_per_unit, 50);
  // 60 inches per minute is one inch per second.
  EXPECT_DOUBLE_EQ(aux(2).velocity, 25.4);
  EXPECT_DOUBLE_EQ(aux(2).counts_per_unit, 1.0) << "a default is not divided";
}

TEST_F(MachineLoaderTest, AuxMotorRefusalsComeFromThePlanner) {
  // A default map entry occupies motor 0, which sets up the conflict for the motor named "on X".
  tp_.add_motor_map(BxMotorMap{});
  const std::string path = machine_file(R"({"aux_motors": [
      {"name": "on X", "motor_idx": 0}, {"name": "far", "motor_idx": 30},
      {"name": "bad", "motor_idx": 8, "velocity": -4, "units_per_rev": 0}]})");
  // Capturing has to start before the load; captured() ends it and returns the text, so each load
  // under test needs its own pair.
  capture();
  ASSERT_TRUE(bxAPI_tp_load_aux_motors_json(path, &tp_));
  const std::string err = captured();
  EXPECT_NE(err.find("[bxcore] aux motor 'on X' rejected: motor 0 is mapped to a coordinated axis"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[bxcore] aux motor 'far' rejected: motor_idx=30 (must be 0-23)"), std::string::npos);
  EXPECT_NE(err.find("[bxcore] aux motors: aux_motors[2].velocity = -4 refused (must be 0 or more)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("aux_motors[2].units_per_rev = 0 refused (must be above 0)"), std::string::npos) << err;
  // Two motors were rejected outright. The third is kept although two of its values were refused,
  // and those fields hold their defaults.
  ASSERT_EQ(tp_.aux_count(), 1);
  EXPECT_DOUBLE_EQ(aux(0).velocity, 0);
  EXPECT_DOUBLE_EQ(aux(0).units_per_rev, 1);

  // While armed, the planner refuses to clear its list, and the loader gives up there: one line is
  // printed, no motor is added and the earlier one stays.
  tp_.set_aux_armed(true);
  capture();
  EXPECT_FALSE(bxAPI_tp_load_aux_motors_json(path, &tp_));
  EXPECT_EQ(captured(), "[bxcore] aux motor clear refused: machine not idle/disarmed\n");
  EXPECT_EQ(tp_.aux_count(), 1);
}

TEST_F(MachineLoaderTest, BindingsReplaceTheListAndSkipRowsWithoutSignal) {
  BxIO* io = tp_.io();
  // Added by hand, so the count of 2 further down also proves that the load removed it.
  io->add_binding("Old", "dev", "pin", "", -1, true, false, false);
  // The first row has no signal and is skipped, so row numbers in the file and binding numbers
  // drift apart: the third row becomes binding 1.
  const std::string path = machine_file(R"({"io": [
      {"device": "R56", "pin": "DO.00"},
      {"signal": "Coolant Flood", "device": "R56", "pin": "DO.00", "number": 3.9, "activeLow": true,
       "log": true, "description": "pump"},
      {"signal": "Air Blast", "device": "R56", "pin": "DO.02", "enabled": false, "number": -7}]})");
  capture();
  ASSERT_TRUE(bxAPI_tp_load_io_bindings_json(path, &tp_));
  // The message counts rows as they stand in the file, including the skipped one, so a user can
  // find the line.
  EXPECT_NE(captured().find("[bxcore] io bindings: io[2].number = -7 refused"), std::string::npos);
  ASSERT_EQ(io->binding_count(), 2);
  EXPECT_STREQ(io->binding_signal(0), "Coolant Flood");
  // The fraction of 3.9 is cut off, not rounded.
  EXPECT_EQ(io->binding_number(0), 3);
  EXPECT_TRUE(io->binding_active_low(0));
  EXPECT_TRUE(io->binding_log(0));
  EXPECT_STREQ(io->binding_description(0), "pump");
  // The row does not mention "enabled"; a binding is on unless the file says otherwise.
  EXPECT_TRUE(io->binding_enabled(0));
  EXPECT_EQ(io->binding_status(0), 0) << "not resolved by the loader";
  EXPECT_FALSE(io->binding_enabled(1));
  // The refused -7 leaves the field at -1, and the rest of the row is still used.
  EXPECT_EQ(io->binding_number(1), -1);

  ASSERT_TRUE(bxAPI_tp_load_io_bindings_json(machine_file("{}"), &tp_));
  EXPECT_EQ(io->binding_count(), 0);
}

TEST_F(MachineLoaderTest, KinematicsReadsAndNormalises) {
  BxKinematics k;
  // Directions are given with lengths 2 and 5 and axis letters in lower case, to show that both
  // are brought to a standard form.
  ASSERT_TRUE(bx_kin_load_json(machine_file(R"({"kinematics": {"type": "head_table", "rot1_axis": "b",
      "rot2_axis": "c", "rot1_dir": [0, 2, 0], "rot2_dir": [0, 0, 5], "head_rotary": 2,
      "pivot1_offset": {"x": 1, "z": -3}, "table_pivot": {"y": 7}}})"),
                               &k));
  EXPECT_EQ(k.type, kBxKinHeadTable);
  EXPECT_EQ(k.rot1_axis, 'B');
  EXPECT_EQ(k.rot2_axis, 'C');
  // [0, 2, 0] divided by its length 2 gives a unit vector along y.
  EXPECT_DOUBLE_EQ(k.rot1_dir[1], 1.0);
  EXPECT_DOUBLE_EQ(k.rot2_dir[2], 1.0);
  EXPECT_EQ(k.head_rotary, 2);
  EXPECT_DOUBLE_EQ(k.pivot1_offset[0], 1);
  EXPECT_DOUBLE_EQ(k.pivot1_offset[2], -3);
  EXPECT_DOUBLE_EQ(k.table_pivot[1], 7);
}

TEST_F(MachineLoaderTest, KinematicsWithBadGeometryFallsBackToNone) {
  BxKinematics k;
  // Preset to values other than the defaults, so that the checks below can tell a reset record
  // from an untouched one.
  k.type = kBxKinTableTable;
  k.pivot1_offset[0] = 9;
  capture();
  // "b" and "B" are the same axis once upper-cased, and two rotary axes may not share a letter.
  EXPECT_FALSE(bx_kin_load_json(
      machine_file(R"({"kinematics": {"type": "head_table", "rot1_axis": "b", "rot2_axis": "B"}})"), &k));
  EXPECT_NE(captured().find("[bxcore] kinematics refused from"), std::string::npos);
  EXPECT_EQ(k.type, kBxKinNone);
  EXPECT_EQ(k.rot1_axis, 'B');
  // The file asked for B here, so C shows that the whole record went back to its defaults, not
  // just the type.
  EXPECT_EQ(k.rot2_axis, 'C');
  EXPECT_DOUBLE_EQ(k.pivot1_offset[0], 0);

  capture();
  // A vector of length zero has no direction and cannot be normalised.
  EXPECT_FALSE(
      bx_kin_load_json(machine_file(R"({"kinematics": {"type": "head_head", "rot1_dir": [0, 0, 0]}})"), &k));
  EXPECT_EQ(k.type, kBxKinNone);
  EXPECT_FALSE(captured().empty());
}

TEST_F(MachineLoaderTest, KinematicsKeepsWhatTheSectionLacks) {
  BxKinematics k;
  // 0.6 and 0.8 already form a unit vector (0.36 + 0.64 = 1), so normalising would not alter them
  // and a kept value can be compared directly.
  k.rot1_dir[0] = 0.6;
  k.rot1_dir[1] = 0.8;
  ASSERT_TRUE(bx_kin_load_json(
      machine_file(R"({"kinematics": {"type": "five_axis", "rot1_dir": [1, 0, 0, 0]}})"), &k));
  EXPECT_EQ(k.type, kBxKinNone) << "an unknown type name is no kinematics";
  EXPECT_DOUBLE_EQ(k.rot1_dir[0], 0.6) << "four numbers are not a direction";
  // Set to a type the loader would not choose by itself, since a section that is a number must
  // leave the record alone.
  k.type = kBxKinHeadHead;
  EXPECT_FALSE(bx_kin_load_json(machine_file(R"({"kinematics": 3})"), &k));
  EXPECT_EQ(k.type, kBxKinHeadHead) << "untouched without the section";
  // With no section to read, a null record yields false as well.
  EXPECT_FALSE(bx_kin_load_json(machine_file("{}"), nullptr));
}

// What the reader passes over in the section is said, one line a member,
// naming the member and what its field keeps; the record reads as it would
// without the line (the array offset is still no offset).
TEST_F(MachineLoaderTest, KinematicsNamesWhatItPassesOver) {
  // A valid type and two different axes, so the geometry is accepted and the one line printed
  // concerns the added member. The trailing comma lets a section be appended directly.
  const std::string base = R"("type": "table_table", "rot1_axis": "A", "rot2_axis": "C", )";
  // Each row pairs a section with the exact line expected for it. Where the values given can be
  // carried over, the line also spells out the right form: [0, 0, 40] is answered with x 0, y 0, z
  // 40. Member names are case-sensitive, so "Z" is unknown although "z" is read.
  const struct Case {
    std::string section;
    const char* said;
  } cases[] = {
      {base + R"("pivot1_offset": [0, 0, 40])",
       "kinematics.pivot1_offset is an array, not an object {\"x\": ..., \"y\": ..., \"z\": ...}: ignored, "
       "so "
       "it stays (0, 0, 0) - write it as {\"x\": 0, \"y\": 0, \"z\": 40}"},
      {base + R"("rot1_dir": {"x": 1, "y": 0, "z": 0})",
       "kinematics.rot1_dir is an object, not an array [x, y, z]: ignored, so it stays (0, 1, 0) - write it "
       "as "
       "[1, 0, 0]"},
      {base + R"("rot2_dir": [0, 0, 1, 0])",
       "kinematics.rot2_dir has 4 elements, not 3: ignored, so it stays (0, 0, 1)"},
      {base + R"("rot1_dir": [1, "0", 0])",
       "kinematics.rot1_dir[1] is a text, not a number: ignored, so it stays 1"},
      {base + R"("table_pivot": {"x": 5, "Z": 40})",
       "kinematics.table_pivot.Z is no member the core reads (x, y, z): ignored"},
      {base + R"("table_pivot": {"y": null})",
       "kinematics.table_pivot.y is null, not a number: ignored, so it stays 0"},
      {base + R"("tablePivot": {"x": 1})",
       "kinematics.tablePivot is no member the core reads (type, rot1_axis, "
       "rot1_dir, rot2_axis, rot2_dir, pivot1_offset, pivot2_offset, table_pivot, "
       "head_rotary, preview_tool_length): ignored"},
      {base + R"("head_rotary": "2")",
       "kinematics.head_rotary is a text, not a number: ignored, so it stays 1"},
      {base + R"("preview_tool_length": "50")",
       "kinematics.preview_tool_length is a text, not a number: ignored, so it stays 0 for the preview"},
      {R"("type": 2, "rot1_axis": "A")",
       "kinematics.type is a number, not a text (\"head_head\", \"table_table\" or \"head_table\"): ignored, "
       "so it "
       "stays none"},
      {R"("type": "table-table")",
       "kinematics.type \"table-table\" is none of \"head_head\", \"table_table\", \"head_table\" (or "
       "\"none\"): "
       "read as no five-axis kinematics"},
      {base + R"("rot2_axis": "")",
       "kinematics.rot2_axis is an empty text, not the text of a rotary axis (\"A\", \"B\" or \"C\"): "
       "ignored, so it "
       "stays C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    // A new record for each row, so the values a line says a field keeps are the defaults, such as
    // (0, 1, 0) for rot1_dir.
    BxKinematics k;
    capture();
    const bool loaded = bx_kin_load_json(machine_file("{\"kinematics\": {" + c.section + "}}"), &k);
    // The whole output is compared, so a second line would fail the test too.
    EXPECT_EQ(captured(), "[bxcore] " + std::string(c.said) + "\n");
    // A passed-over member is reported but does not fail the load.
    EXPECT_TRUE(loaded);
    // Matters most for the first row, where the 40 from the array must not get through.
    EXPECT_DOUBLE_EQ(k.pivot1_offset[2], 0.0);
  }
  capture();
  BxKinematics k;
  ASSERT_TRUE(
      bx_kin_load_json(machine_file(R"({"kinematics": {"type": "none", "preview_tool_length": 50}})"), &k));
  EXPECT_EQ(captured(), "") << "\"none\" is no kinematics, said as such";
}

TEST_F(MachineLoaderTest, PreviewToolLength) {
  EXPECT_DOUBLE_EQ(load_preview_tool_length(machine_file(R"({"kinematics": {"preview_tool_length": 42.5}})")),
                   42.5);
  // A file without the section and a file that does not exist both give 0, so the caller needs no
  // error path.
  EXPECT_DOUBLE_EQ(load_preview_tool_length(machine_file("{}")), 0.0);
  EXPECT_DOUBLE_EQ(load_preview_tool_length((dir_.path() / "missing.json").string()), 0.0);
}

// The shipped example goes through every loader in start-up order, silently.
TEST_F(MachineLoaderTest, ExampleMachineLoadsWhole) {
  const std::string path = bxtest::example_machine_path();
  // One capture spans all the loaders below, so a line from any of them shows up in the single
  // check at the end.
  capture();
  BxTPConfig config;
  ASSERT_TRUE(bxAPI_tp_config_load_json(path, &config));
  // The planner is built from the loaded settings, so the configuration has to be read before it
  // exists. The motor map comes before the aux motors because an aux motor on a mapped motor is
  // refused.
  BxTP tp(config);
  ASSERT_TRUE(bxAPI_tp_load_motor_map_json(path, &tp));
  ASSERT_TRUE(bxAPI_tp_load_axis_config_json(path, &tp));
  ASSERT_TRUE(bxAPI_tp_load_aux_motors_json(path, &tp));
  ASSERT_TRUE(bxAPI_tp_load_io_bindings_json(path, &tp));
  BxInterpConfig interp_config;
  ASSERT_TRUE(bxAPI_interp_config_load_json(path, &interp_config));
  // Declared before the interpreter that receives its address, and so destroyed after it.
  bxtest::RecordingSink sink;
  BxInterp interp(interp_config, &sink);
  ASSERT_TRUE(bxAPI_interp_load_soft_limits_json(path, &interp));
  BxKinematics kin;
  ASSERT_TRUE(bx_kin_load_json(path, &kin));
  EXPECT_EQ(captured(), "") << "the example needs no refusal";

  EXPECT_DOUBLE_EQ(config.max_velocity, 250);
  EXPECT_DOUBLE_EQ(config.max_rpm, 24000);
  // From here on the numbers are those of the shipped file; changing the example means changing
  // these checks as well.
  ASSERT_EQ(tp.motor_map().size(), 4u);
  EXPECT_EQ(tp.motor_map()[2].motor_idx, 2);
  EXPECT_FALSE(tp.motor_map()[2].is_master) << "the gantry's slave";
  EXPECT_TRUE(tp.motor_map()[2].reverse_direction);
  EXPECT_DOUBLE_EQ(tp.axis_config(2).counts_per_unit, 1600);
  EXPECT_EQ(tp.motor_role(5), 2);
  EXPECT_EQ(tp.aux_count(), 1);
  EXPECT_EQ(tp.io()->binding_count(), 13);
  EXPECT_EQ(interp_config.units, Millimetres);
  EXPECT_FALSE(interp_config.tcp_in_tp);
  EXPECT_DOUBLE_EQ(interp.soft_limit_max[1], 2440);
  EXPECT_EQ(kin.type, kBxKinNone);
  // The preview length is read even though the file's kinematics type is none, as the line above
  // shows.
  EXPECT_DOUBLE_EQ(load_preview_tool_length(path), 50);
  EXPECT_EQ(bx_config_file_version(path), 2);
}

}  // namespace
