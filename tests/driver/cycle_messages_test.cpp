// The card-run cycles' messages as bytes: the homing start for each method,
// direction, unit and gantry role, the tuning test move in inches, the probe
// arm and disarm, and the operator texts of the card's homing refusals.

#include <gtest/gtest.h>

#include <string>

#include "link/card_protocol.h"
#include "stream/homing_sequencer.h"
#include "stream/pid_tuner.h"
#include "stream/probe_latch.h"

namespace {

using namespace bxtarvik;

// Gives every numeric field it sets a different value, so a field written to the wrong offset
// shows up in the checks. homeAccel keeps its default here, which the acceleration fallback test
// relies on.
MotorRecord homingRecord(bool sensor, bool index, bool ecat, bool inPlace, int dir) {
  MotorRecord r;
  r.motor = 4;
  r.useHomeSensor = sensor;
  r.useIndexPulse = index;
  r.useEcatHoming = ecat;
  r.useInPlaceHoming = inPlace;
  r.homeDir = dir;
  r.homeSpeed = 5;
  r.backoffSpeed = 1;
  r.homeOffset = 2;
  r.slaveMisalignment = 0.25;
  return r;
}

// The expected words add up from parts: 0x14 for the switch, 0x200 more for a negative direction,
// 0x800 more for a slave that runs its own homing. A negative switch start is thus 0x214 and an
// independent slave 0x814. Drive homing stays 0x3C even with direction -1.
TEST(HomingStart, MethodWordFromTheRecordAndTheMotorsRole) {
  struct Case {
    const char* what;
    bool sensor, index, ecat;
    int dir;
    // A slave gets the 0x800 bit only when runs is true; with both flags false the word is the
    // plain 0x14.
    bool master, runs;
    uint32_t word;
    const char* name;
  };
  const Case cases[] = {
      {"switch, positive", true, false, false, 1, true, true, 0x14, "home switch"},
      {"switch, negative", true, false, false, -1, true, true, 0x214, "home switch"},
      {"index alone", false, true, false, 1, true, true, 0x28, "index pulse"},
      {"switch and index, negative", true, true, false, -1, true, true, 0x614, "switch + index"},
      {"drive homing ignores direction", true, true, true, -1, true, true, 0x3C, "drive (EtherCAT)"},
      {"independent slave", true, false, false, 1, false, true, 0x814, "home switch"},
      {"independent drive slave", false, false, true, 1, false, true, 0x83C, "drive (EtherCAT)"},
      {"following slave runs nothing of its own", true, false, false, 1, false, false, 0x14, "home switch"},
      {"no method", false, false, false, -1, true, true, 0x200, "not set up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MotorRecord r = homingRecord(c.sensor, c.index, c.ecat, false, c.dir);
    uint8_t m[80];
    buildStartHomeMessage(r, c.master, c.runs, true, 0, m);
    EXPECT_EQ(getU32(m), FRAME_MAGIC);
    EXPECT_EQ(getU32(m + 4), msg::START_HOME_SEQ);
    EXPECT_EQ(getU32(m + 8), c.word);
    EXPECT_EQ(m[72], 4);
    EXPECT_EQ(homingMethodName(r), c.name);
    // A master sends its home offset, a slave its squaring distance.
    EXPECT_EQ(getF32(m + 40), c.master ? 2.0f : 0.25f);
  }
  // Checked apart from the table, whose records all have in-place homing off.
  EXPECT_EQ(homingMethodName(homingRecord(false, false, false, true, 1)), "in place");
}

TEST(HomingStart, UnitsAndTheAccelerationFallback) {
  MotorRecord r = homingRecord(true, false, false, false, -1);
  uint8_t m[80];
  buildStartHomeMessage(r, true, true, false, 40, m);  // inches
  EXPECT_FLOAT_EQ(getF32(m + 40), 2 * 25.4f);
  EXPECT_FLOAT_EQ(getF32(m + 44), 5 * 25.4f);
  // Only the record's own acceleration is converted from inches; the planner's 40 goes out
  // unscaled.
  EXPECT_FLOAT_EQ(getF32(m + 48), 40.0f);  // the planner's acceleration as it stands
  EXPECT_FLOAT_EQ(getF32(m + 52), 1 * 25.4f);
  buildStartHomeMessage(r, true, true, true, 0, m);
  EXPECT_FLOAT_EQ(getF32(m + 48), 100.0f);  // neither the record nor the planner has one
  // The record's acceleration wins over the planner's 40 once it is set: 30 * 25.4 = 762.
  r.homeAccel = 30;
  buildStartHomeMessage(r, true, true, false, 40, m);
  EXPECT_FLOAT_EQ(getF32(m + 48), 30 * 25.4f);
  // The buffer starts uninitialised, so these bytes are zero only if the builder clears what it
  // does not fill.
  for (int i : {12, 36, 56, 68, 73, 79}) EXPECT_EQ(m[i], 0) << "byte " << i;
}

TEST(HomingStart, RefusalTextsNameTheMotorAndTheRemedy) {
  const std::pair<int, const char*> cases[] = {
      {10000, "motor 3 is not enabled"},
      {10001, "motor 3 is executing motion"},
      {10100, "motor 3 home sensor is invalid"},
      {10101, "motor 3 home sensor is already triggered — move the axis away from the sensor"},
      {10102, "motor 3 index pulse is active — jog away from the index position"},
      {10103, "motor 3 has no homing method selected"},
      {-7, "homing start failed on motor 3 (code -7)"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(homingRefusalText(code, 3), text) << code;
}

TEST(TuneMove, InchesAreSentInMillimetres) {
  uint8_t m[28];
  // The sixth argument is the unit scale. It multiplies the distance 1, the 10 and the 2, giving
  // 25.4, 254 and 50.8; the 10 lands ahead of the 2 in the message.
  buildTuneMoveMessage(3, 1, 2, 10, false, 25.4, 7, m);
  EXPECT_EQ(getU32(m + 4), msg::SET_TUNE_GAINS);
  EXPECT_EQ(getU16(m + 8), 0x8004);
  EXPECT_EQ(getU16(m + 10), 3);
  EXPECT_FLOAT_EQ(getF32(m + 12), 25.4f);
  EXPECT_FLOAT_EQ(getF32(m + 16), 254.0f);
  EXPECT_FLOAT_EQ(getF32(m + 20), 50.8f);
  EXPECT_EQ(getU32(m + 24), 7u);
  // With scale 1 the values pass unchanged, and a negative distance keeps its sign. The flag
  // switches the command word from 0x8004 to 0x8002.
  buildTuneMoveMessage(3, -1, 2, 10, true, 1, 8, m);
  EXPECT_EQ(getU16(m + 8), 0x8002);
  EXPECT_FLOAT_EQ(getF32(m + 12), -1.0f);
}

TEST(ProbeArm, ArmNamesTheInputAndDisarmNamesNone) {
  uint8_t m[32];
  buildProbeArmMessage(0x8003, true, m);
  EXPECT_EQ(getU32(m + 4), msg::PROBE_ARM);
  EXPECT_EQ(getU32(m + 8), 0x8003u);
  EXPECT_EQ(getU32(m + 12), 1u);
  // The input passed in is ignored on a disarm: 0xFFFF goes out in place of 0x0003.
  buildProbeArmMessage(0x0003, false, m);
  EXPECT_EQ(getU32(m + 8), 0xFFFFu);
  EXPECT_EQ(getU32(m + 12), 0u);
  for (int i = 16; i < 32; ++i) EXPECT_EQ(m[i], 0) << "byte " << i;
}

}  // namespace
