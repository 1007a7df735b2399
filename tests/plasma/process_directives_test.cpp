/*
 * Checks how a posted kind, key and value become fields of the block. A recognised pair sets its
 * field and raises the change count by one, while an unknown or null part leaves both alone.
 * Numbers go through the lenient parsers, gas names through gas_code, and SEQ is compared with BX
 * in either case. Resetting the job clears what was posted but keeps the loaded libraries.
 */
#include <gtest/gtest.h>

#include "plasma_fixture.h"

namespace {

using bx::plasma::gas_code;
using plasmatest::PlasmaBlock;

class Directives : public PlasmaBlock {};

TEST_F(Directives, ThcPairsSetTheirFieldsAndCountEach) {
  const uint64_t before = block.change_count;
  block.parse_process_params("THC", "VOLTAGE", "118.5");
  block.parse_process_params("THC", "DEADBAND", "2");
  EXPECT_DOUBLE_EQ(block.thc_arc_voltage, 118.5);
  EXPECT_DOUBLE_EQ(block.thc_deadband, 2);
  EXPECT_EQ(block.change_count - before, 2u);
}

TEST_F(Directives, EveryKeyReachesItsField) {
  struct Case {
    const char* kind;
    const char* key;
    const char* value;
    double expected;
    // Lambdas without captures convert to this plain function pointer. Returning double lets one
    // table cover flag, integer and floating-point fields.
    double (*read)(const BxPlasmaState&);
  };
  // Some values change on the way in: AUTOREF 2 counts as on and is read back as 1, ANTIDIVE 75.9
  // is cut to 75, 45A loses its unit, and the gas names become codes, 1 for O2 and 2 for N2.
  const Case cases[] = {
      {"THC", "AUTOREF", "2", 1, [](const BxPlasmaState& s) { return s.thc_auto_reference ? 1.0 : 0.0; }},
      {"THC", "DELAY", "0.5", 0.5, [](const BxPlasmaState& s) { return s.thc_delay.load(); }},
      {"THC", "HEIGHTMAX", "3", 3, [](const BxPlasmaState& s) { return s.thc_height_max.load(); }},
      {"THC", "HEIGHTMIN", "-2", -2, [](const BxPlasmaState& s) { return s.thc_height_min.load(); }},
      {"THC", "ANTIDIVE", "75.9", 75, [](const BxPlasmaState& s) { return double(s.thc_anti_dive); }},
      {"PLASMA", "AMPS", "45A", 45, [](const BxPlasmaState& s) { return s.plasma_amps.load(); }},
      {"PLASMA", "PRESSURE", "5.5", 5.5, [](const BxPlasmaState& s) { return s.plasma_pressure.load(); }},
      {"PLASMA", "GAS", "N2", 2, [](const BxPlasmaState& s) { return double(s.plasma_gas); }},
      {"LASER", "FREQ", "5000", 5000, [](const BxPlasmaState& s) { return s.laser_frequency.load(); }},
      {"LASER", "DUTY", "40", 40, [](const BxPlasmaState& s) { return s.laser_duty.load(); }},
      {"LASER", "PRESSURE", "8", 8, [](const BxPlasmaState& s) { return s.laser_pressure.load(); }},
      {"LASER", "MINPOWER", "12", 12, [](const BxPlasmaState& s) { return double(s.laser_min_power); }},
      {"LASER", "GAS", "O2", 1, [](const BxPlasmaState& s) { return double(s.laser_gas); }},
      {"CUT", "KERF", "1.5", 1.5, [](const BxPlasmaState& s) { return s.posted_kerf.load(); }},
  };
  for (const Case& c : cases) {
    // Taken afresh for each row, so a key that counted twice or not at all is reported by name.
    const uint64_t before = block.change_count;
    block.parse_process_params(c.kind, c.key, c.value);
    EXPECT_DOUBLE_EQ(c.read(block), c.expected) << c.kind << " " << c.key;
    EXPECT_EQ(block.change_count - before, 1u) << c.kind << " " << c.key;
  }
}

TEST_F(Directives, UnknownKindsKeysAndNullsChangeNothing) {
  const uint64_t before = block.change_count;
  // Kinds and keys are case-sensitive, and a key works only under its own kind: AMPS belongs to
  // PLASMA and does nothing under THC.
  block.parse_process_params("thc", "VOLTAGE", "100");
  block.parse_process_params("THC", "voltage", "100");
  block.parse_process_params("THC", "AMPS", "100");
  block.parse_process_params("CUT", "VOLTAGE", "100");
  block.parse_process_params("SPINDLE", "RPM", "100");
  block.parse_process_params(nullptr, "VOLTAGE", "100");
  block.parse_process_params("THC", nullptr, "100");
  block.parse_process_params("THC", "VOLTAGE", nullptr);
  EXPECT_DOUBLE_EQ(block.thc_arc_voltage, 0);
  // The field check alone could not tell an ignored null from one read as 0, since the voltage
  // starts at 0. The unchanged count shows that the pair was dropped.
  EXPECT_EQ(block.change_count, before);
}

TEST_F(Directives, NumbersReadLikeAtofAndAtoi) {
  // Text without a number reads as 0, which means off.
  block.parse_process_params("THC", "AUTOREF", "abc");
  EXPECT_FALSE(block.thc_auto_reference);
  block.parse_process_params("THC", "AUTOREF", "2");
  EXPECT_TRUE(block.thc_auto_reference);
  block.parse_process_params("PLASMA", "AMPS", "  45A");
  EXPECT_DOUBLE_EQ(block.plasma_amps, 45);
  // Beyond the 32-bit range, so the value stops at the largest int and does not wrap.
  block.parse_process_params("THC", "ANTIDIVE", "99999999999");
  EXPECT_EQ(block.thc_anti_dive, 2147483647);
  block.parse_process_params("CUT", "PROC", "-99999999999");
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would give a wider type.
  EXPECT_EQ(block.process_id, -2147483647 - 1);
}

TEST(GasCode, OnlyExactOxygenAndNitrogen) {
  EXPECT_EQ(gas_code("O2"), 1);
  EXPECT_EQ(gas_code("N2"), 2);
  // Case and a trailing space both matter. Air and H35 share code 0 with unknown text, so the code
  // cannot tell them apart.
  for (const char* other : {"Air", "o2", "", "O2 ", "n2", "H35"}) EXPECT_EQ(gas_code(other), 0) << other;
  EXPECT_EQ(gas_code(nullptr), 0);
}

TEST_F(Directives, SeqIsBxInEitherCaseOnly) {
  struct Case {
    const char* value;
    bool on;
  };
  // BXX comes right after BX, so it shows that other text switches the sequence off and does not
  // merely fail to switch it on.
  for (const Case c : {Case{"bx", true}, Case{"Bx", true}, Case{"BX", true}, Case{"BXX", false},
                       Case{"B", false}, Case{"", false}, Case{"xb", false}}) {
    block.parse_process_params("CUT", "SEQ", c.value);
    EXPECT_EQ(block.controller_sequence, c.on) << c.value;
    EXPECT_EQ(cut_reg("ControllerSequence"), c.on ? 1 : 0) << c.value;
  }
}

TEST_F(Directives, ResetJobClearsThePostedValuesButKeepsLibraries) {
  load_fixture("mm_library.json");
  block.parse_process_params("THC", "VOLTAGE", "118");
  block.parse_process_params("CUT", "CUTH", "1.5");
  // The aluminium row turns THC off, which gives the reset something to undo.
  post_cut(12, "Aluminium", "3");
  ASSERT_FALSE(block.thc_enabled);
  const uint32_t starts = block.program_starts;
  const uint64_t count = block.change_count;
  block.reset_job();
  EXPECT_DOUBLE_EQ(block.thc_arc_voltage, 0);
  EXPECT_EQ(block.process_id, 0);
  EXPECT_EQ(block.material.copy(), "");
  EXPECT_FALSE(block.posted_cut_height_set);
  // THC goes back to on, not to zero like the numbers around it.
  EXPECT_TRUE(block.thc_enabled);
  EXPECT_FALSE(block.from_library);
  EXPECT_EQ(block.note.copy(), "");
  // Both sources of a height are gone, the posted 1.5 and the chart row.
  EXPECT_DOUBLE_EQ(block.cut_height, 0);
  EXPECT_EQ(block.library_count(), 1);
  EXPECT_EQ(block.program_starts, starts + 1);
  // The whole reset counts as one change, however many fields it clears.
  EXPECT_EQ(block.change_count, count + 1);
  EXPECT_EQ(cut_reg("ProgramStarts"), starts + 1);
  EXPECT_EQ(cut_reg("ThcEnabled"), 1);
  EXPECT_EQ(cut_text("Material"), "");
}

}  // namespace
