// Driver settings from the profile: keys, defaults, clamps, both motor-record
// layouts, homing order and groups, and the protocol constants.

#include <gtest/gtest.h>

#include <cstdio>

#include "link/driver_config.h"
#include "support/temp_dir.h"

namespace drivertest {
namespace {

using bxtarvik::builtInEcatScrambleKeys;
using bxtarvik::builtInFirmwareKeys;
using bxtarvik::DriverConfig;
using bxtarvik::EcatScrambleKeys;
using bxtarvik::LaserKind;
using bxtarvik::MotorRecord;
using bxtarvik::ProtocolConstants;
using bxtarvik::QuarterPermutation;
using bxtarvik::SpindleFeedbackSource;
using bxtarvik::SpindleOutputKind;

// Checks how loadDriverConfig turns a JSON profile into a DriverConfig: what it reads, what it
// clamps, what it refuses and what it leaves as it was. Each test writes its profile as a raw
// string and passes it through load, which returns the success flag together with the resulting
// settings, so a refused profile can still be inspected. Loading works on top of a starting
// config, which is how the tests tell a kept value from a freshly read one. Where a warning is
// expected, stderr is captured around the load and its text compared. The tests share no state,
// but every capture has to be closed before the next one starts.
struct Loaded {
  bool ok = false;
  DriverConfig config;
};

// The profile goes through a real file because the loader takes a path. `start` is moved into the
// result first and loaded over, so a setting the profile does not mention shows whatever `start`
// held. Without a second argument the run begins from the built-in defaults.
Loaded load(const std::string& json, DriverConfig start = {}) {
  bxtest::TempDir dir;
  Loaded result;
  result.config = std::move(start);
  result.ok = bxtarvik::loadDriverConfig(dir.write("profile.json", json).string(), result.config);
  return result;
}

TEST(DriverConfig, DefaultsWithoutATarvikSection) {
  // The profile is valid but has no driver section, so everything checked below has to come from
  // the defaults and the load still counts as a success.
  const Loaded l = load(R"({ "config_version": 2 })");
  ASSERT_TRUE(l.ok);
  const DriverConfig& c = l.config;
  EXPECT_EQ(c.devicePort, 62095);
  EXPECT_EQ(c.servoPeriod, 0.001);
  EXPECT_EQ(c.fifoPollMs, 10.0);
  EXPECT_EQ(c.fifoTargetVectors, 100);
  EXPECT_EQ(c.name, "Tarvik");
  EXPECT_TRUE(c.metricUnits);
  EXPECT_EQ(c.linkTimeoutMs, 2000.0);
  EXPECT_TRUE(c.discovery);
  EXPECT_FALSE(c.spindlesPresent);
  EXPECT_FALSE(c.encodersPresent);
  EXPECT_FALSE(c.miscPresent);
  EXPECT_TRUE(c.disableAutoSync);
  EXPECT_EQ(c.dacWatchdogMs, 10);
  EXPECT_EQ(c.plasmaConsolePort, "COM3");
  EXPECT_EQ(c.protocol.sessionKey, 0x5BC1A7E3u);
  EXPECT_EQ(c.protocol.sessionKeyLegacy, 0x3A9D0C41u);
  EXPECT_EQ(c.protocol.axisConfigSignature, 0xC3A95Eu);
  // A path that cannot be opened makes the load return false, unlike a readable profile that
  // merely lacks the section.
  DriverConfig none;
  EXPECT_FALSE(bxtarvik::loadDriverConfig("/nonexistent/profile.json", none));
}

// One profile mixes ordinary values with out-of-range ones, so each expectation shows either a
// plain read or the limit applied. It also has no homing sequences, which is why homingOrder is
// taken as listed.
TEST(DriverConfig, ValuesAreReadAndClamped) {
  const Loaded l = load(R"({
    "metric_units": false,
    "tarvik": {
      "deviceIp": "10.77.0.2", "adapterIp": "10.77.0.1", "devicePort": 5000, "localPort": 6000,
      "name": "Mill", "showConsole": true, "servoRateHz": 2000, "fifoPollMs": 20, "fifoTargetVectors": 5,
      "serialNumber": 4000000000, "targetIp": "10.0.0.9", "homingOrder": [2, 0, 1], "linkTimeoutMs": 500,
      "laser": { "kind": "dac", "channel": 2, "freqHz": 0, "minPct": 80, "maxPct": 50, "invert": true },
      "ladder": { "pollMs": 5000, "mdi2": "G0 X0" },
      "thc": { "enabled": true, "zAxis": 9, "deadbandV": 2.5 },
      "plasmaConsole": { "enabled": true, "port": "COM7", "address": 0, "cutMode": 3 },
      "rigidTap": { "retractRatio": -1, "minTapRpm": -5, "seekRpm": 120 },
      "encoders": [ { "debounce": 40, "polarity": 0 }, { "index": 3, "polarity": -3, "debounce": -2 },
                    { "index": 16, "polarity": -1 } ],
      "misc": { "sensorDebounceMs": 300, "dacWatchdogMs": 70000, "dacScale": -1 },
      "spindles": [ { "index": 3, "outputType": "PWM", "maxRpm": 12000, "feedback": { "source": "none" } },
                    { "index": 12, "outputType": "0-10V" } ]
    } })");
  ASSERT_TRUE(l.ok);
  const DriverConfig& c = l.config;
  EXPECT_EQ(c.deviceIp, "10.77.0.2");
  EXPECT_EQ(c.adapterIp, "10.77.0.1");
  EXPECT_EQ(c.devicePort, 5000);
  EXPECT_EQ(c.localPort, 6000);
  EXPECT_EQ(c.name, "Mill");
  EXPECT_TRUE(c.showConsole);
  // The profile gives a rate and the config keeps a period: 1 / 2000 Hz = 0.0005 s.
  EXPECT_DOUBLE_EQ(c.servoPeriod, 0.0005);
  // The requested 20 ms is cut to 14.3, while the 5 vectors asked for just below are raised to 10.
  EXPECT_EQ(c.fifoPollMs, 14.3);
  EXPECT_EQ(c.fifoTargetVectors, 10);
  // 4000000000 is above the largest signed 32-bit number, so this fails if the value passes
  // through a signed int on its way in.
  EXPECT_EQ(c.serialNumber, 4000000000u);
  EXPECT_EQ(c.targetIp, "10.0.0.9");
  EXPECT_EQ(c.homingOrder, (std::vector<int32_t>{2, 0, 1}));
  EXPECT_EQ(c.linkTimeoutMs, 500);
  EXPECT_FALSE(c.metricUnits);
  EXPECT_EQ(c.laserKind, LaserKind::Dac);
  EXPECT_EQ(c.laserChannel, 2);
  EXPECT_EQ(c.laserFreqHz, 5000);
  // A minimum above the maximum is pulled down to it: 80 with a maximum of 50 gives 50 and 50, so
  // the range never ends up inverted.
  EXPECT_EQ(c.laserMinPct, 50);
  EXPECT_EQ(c.laserMaxPct, 50);
  EXPECT_TRUE(c.laserInvert);
  EXPECT_EQ(c.ladderPollMs, 2000);
  // The digit in the key is the slot: "mdi2" fills element 2.
  EXPECT_EQ(c.ladderMdi[2], "G0 X0");
  EXPECT_TRUE(c.thcEnabled);
  EXPECT_EQ(c.thcZAxis, 2);
  EXPECT_EQ(c.thcDeadbandV, 2.5);
  EXPECT_TRUE(c.plasmaConsoleEnabled);
  EXPECT_EQ(c.plasmaConsolePort, "COM7");
  EXPECT_EQ(c.plasmaConsoleAddress, 1);
  // The plasma console numbers are corrected in both directions: address 0 becomes 1 and cut mode
  // 3 becomes 1.
  EXPECT_EQ(c.plasmaConsoleCutMode, 1);
  // A negative ratio ends as 1.0, not as zero, whereas the negative minimum speed below it ends as
  // 0.
  EXPECT_EQ(c.rigidTapRetractRatio, 1.0);
  EXPECT_EQ(c.rigidTapMinTapRpm, 0.0);
  EXPECT_EQ(c.rigidTapSeekRpm, 120.0);
  ASSERT_EQ(c.encoders.size(), 4u);  // index 16 skipped
  // The first entry has no index and takes its array position, 0. Its debounce of 40 is held at
  // 19, and its polarity of 0 becomes 1.
  EXPECT_EQ(c.encoders[0].debounce, 19);
  EXPECT_EQ(c.encoders[0].polarity, 1);
  EXPECT_EQ(c.encoders[1].polarity, 0);  // listed by nobody: left for the sender's default
  // Polarity is reduced to its sign, so -3 is stored as -1. Zero stays reserved for encoders the
  // profile does not list, as element 1 shows.
  EXPECT_EQ(c.encoders[3].polarity, -1);
  EXPECT_EQ(c.encoders[3].debounce, 0);
  EXPECT_TRUE(c.miscPresent);
  // The two limits match the largest 8-bit and 16-bit numbers: 300 is held at 255 and 70000 at
  // 65535.
  EXPECT_EQ(c.sensorDebounceMs, 255);
  EXPECT_EQ(c.dacWatchdogMs, 65535);
  EXPECT_EQ(c.dacScale, 100.0);
  ASSERT_EQ(c.spindles.size(), 4u);  // index 3 makes four; index 12 skipped
  EXPECT_EQ(c.spindles[3].output, SpindleOutputKind::Unknown);
  EXPECT_EQ(c.spindles[3].outputName, "PWM");
  EXPECT_EQ(c.spindles[3].maxRpm, 12000);
  EXPECT_EQ(c.spindles[3].feedback, SpindleFeedbackSource::None);
  // Spindles 0 to 2 exist just to fill the gap below index 3, so they carry the defaults of a new
  // record.
  EXPECT_EQ(c.spindles[0].output, SpindleOutputKind::None);
  EXPECT_EQ(c.spindles[0].feedbackSampleMs, 50);
  EXPECT_TRUE(c.spindlesPresent);
}

// Runs each output type text through its own load and checks the stored kind, the stored text and
// the note. Matching is case-sensitive: "0-10V" is known and "0-10v" is not. An empty text means
// none and gives no note.
TEST(DriverConfig, KindsAreReadOnceAndAnUnknownOneIsNamedAtLoad) {
  struct Case {
    const char* text;
    SpindleOutputKind kind;
  };
  const Case cases[] = {
      {"0-10V", SpindleOutputKind::Volts0To10}, {"+-10V", SpindleOutputKind::VoltsPlusMinus10},
      {"ecatRpm", SpindleOutputKind::EcatRpm},  {"ecatCounts", SpindleOutputKind::EcatCounts},
      {"none", SpindleOutputKind::None},        {"", SpindleOutputKind::None},
      {"0-10v", SpindleOutputKind::Unknown},    {"PWM", SpindleOutputKind::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::internal::CaptureStderr();
    const Loaded l = load(std::string(R"({ "tarvik": { "spindles": [ { "index": 2, "outputType": ")") +
                          c.text + R"(", "feedback": { "source": "encoder" } } ] } })");
    // The capture is closed before the first ASSERT, because a failing ASSERT leaves the test at
    // once and would leave stderr captured.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(l.config.spindles.size(), 3u);
    EXPECT_EQ(l.config.spindles[2].output, c.kind);
    // The text is kept exactly as written, even when its kind is unknown, so it can still be
    // quoted later.
    EXPECT_EQ(l.config.spindles[2].outputName, c.text);
    EXPECT_EQ(l.config.spindles[2].feedback, SpindleFeedbackSource::Encoder);
    if (c.kind == SpindleOutputKind::Unknown) {
      // The note names the spindle by its index, 2, but the key by its place in the array, 0,
      // since that is where the user has to look in the profile.
      const std::string note =
          std::string("spindle 2: unknown output type '") + c.text +
          "' (tarvik.spindles[0].outputType: 0-10V, +-10V, ecatRpm, ecatCounts or none) - "
          "left undefined";
      // The same sentence must be the sole entry in loadNotes and also appear on stderr.
      EXPECT_EQ(l.config.loadNotes, std::vector<std::string>{note});
      EXPECT_NE(err.find(note), std::string::npos) << err;
    } else {
      EXPECT_TRUE(l.config.loadNotes.empty());
      // The name function is the reverse of the parse, except that none comes back as an empty
      // text. The case written "none" therefore does not return its own spelling.
      EXPECT_EQ(std::string(bxtarvik::spindleOutputName(c.kind)),
                c.kind == SpindleOutputKind::None ? "" : c.text);
    }
  }

  testing::internal::CaptureStderr();
  const Loaded odd = load(R"({ "tarvik": { "laser": { "kind": "co2" },
    "spindles": [ { "outputType": "0-10V", "feedback": { "source": "hall" } } ] } })");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(odd.config.laserKind, LaserKind::Unknown);
  EXPECT_EQ(odd.config.spindles[0].feedback, SpindleFeedbackSource::Unknown);
  // Comparing the whole list fixes the order too: the laser note comes before the spindle note.
  // The spindle has no index and is reported by its position, 0.
  EXPECT_EQ(
      odd.config.loadNotes,
      (std::vector<std::string>{
          "tarvik.laser.kind 'co2' is neither laserPWM nor dac - no laser block and no laser spindle are "
          "used",
          "spindle 0: unknown feedback source 'hall' (tarvik.spindles[0].feedback.source: encoder or none) - "
          "no feedback"}));

  // An absent kind keeps the one in use; a later load forgets the notes.
  DriverConfig start;
  start.laserKind = LaserKind::Pwm;
  start.loadNotes = {"old"};
  const Loaded kept = load(R"({ "tarvik": { "laser": { "channel": 1 } } })", start);
  EXPECT_EQ(kept.config.laserKind, LaserKind::Pwm);
  EXPECT_TRUE(kept.config.loadNotes.empty());
  // A kind that is present but empty is a real choice and replaces the Pwm in `start` with None.
  // That differs from leaving the key out, which keeps Pwm.
  EXPECT_EQ(load(R"({ "tarvik": { "laser": { "kind": "" } } })", start).config.laserKind, LaserKind::None);
}

// The link timeout and the detect period become integer clock nanoseconds:
// a value too large for them is held at a day, and said so.
TEST(DriverConfig, ClockSpansBeyondADayAreHeldAtADay) {
  testing::internal::CaptureStderr();
  const Loaded l = load(R"({ "tarvik": { "linkTimeoutMs": 1e300, "detectPeriodMs": -1e300 } })");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(l.ok);
  // One day is 24 * 60 * 60 * 1000 = 86400000 ms. The limit works on both sides, so -1e300 ends at
  // minus one day and keeps its sign.
  EXPECT_EQ(l.config.linkTimeoutMs, 86400000.0);
  EXPECT_EQ(l.config.detectPeriodMs, -86400000.0);
  ASSERT_EQ(l.config.loadNotes.size(), 2u);
  // rfind with a start position of 0 can match just at the beginning, so this asks whether the
  // note starts with the key name. The value printed after the key is not compared in full.
  EXPECT_EQ(l.config.loadNotes[0].rfind("tarvik.linkTimeoutMs ", 0), 0u) << l.config.loadNotes[0];
  EXPECT_NE(l.config.loadNotes[0].find("is beyond a day - 86400000 ms is used"), std::string::npos)
      << l.config.loadNotes[0];
  const Loaded plain = load(R"({ "tarvik": { "linkTimeoutMs": 500, "detectPeriodMs": 250 } })");
  EXPECT_EQ(plain.config.linkTimeoutMs, 500.0);
  EXPECT_EQ(plain.config.detectPeriodMs, 250.0);
  EXPECT_TRUE(plain.config.loadNotes.empty());
}

// A version above 2 makes the load fail, yet by then the general keys have been written to the
// config. A caller that gets false must therefore not assume its config is unchanged.
TEST(DriverConfig, ANewerProfileIsRefusedAfterTheGeneralKeys) {
  DriverConfig start;
  start.axes.push_back(MotorRecord{});
  testing::internal::CaptureStderr();
  const Loaded l =
      load(R"({ "config_version": 3, "tarvik": { "deviceIp": "10.1.1.1", "axes": [ {} ] } })", start);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(l.ok);
  EXPECT_EQ(l.config.deviceIp, "10.1.1.1");
  EXPECT_EQ(l.config.axes.size(), 1u);  // motor records not read
  EXPECT_NE(
      err.find(
          "config_version 3 was written by a newer version of this software (this build reads up to 2)."),
      std::string::npos)
      << err;
}

TEST(DriverConfig, DriverLayoutMotorRecords) {
  // Starting with one record lets the next two loads tell "left alone" (size 1) from "emptied"
  // (size 0).
  DriverConfig start;
  start.axes.push_back(MotorRecord{});
  // Without tarvik.axes and motors the records stay; an empty array empties them.
  EXPECT_EQ(load(R"({ "config_version": 1 })", start).config.axes.size(), 1u);
  EXPECT_TRUE(load(R"({ "config_version": 1, "tarvik": { "axes": [] } })", start).config.axes.empty());

  // Version 1 with motors but no master_motor: the driver layout.
  const Loaded l =
      load(R"({ "config_version": 1, "motors": [ { "motor_idx": 5 } ], "axes": [ { "axis_idx": 0 } ],
    "tarvik": { "axes": [
      { "outputType": 7, "pgain": 12, "motionThreshold": 0, "homing": { "homeSpeed": 20 } },
      { "motor": 4, "outputType": 0, "outputNeverSet": 1, "inputGain": "x", "mfe": 500, "ampEnable": 5 },
      { "outputType": 2, "outputId": 1, "motionThreshold": -5, "feedbackGain": 2.5,
        "homing": { "useHomeSensor": true, "homeDir": 1, "independentHome": true } } ] } })");
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.config.axes.size(), 3u);
  const MotorRecord& a = l.config.axes[0];
  // Without a "motor" key the record takes its position in tarvik.axes. The motor_idx 5 in the
  // motors section has no influence in this layout.
  EXPECT_EQ(a.motor, 0);
  // Output type 7 is not a known kind, so the record becomes disabled and is marked as never set,
  // instead of carrying the raw number along.
  EXPECT_EQ(a.outputType, MotorOutputKind::kDisabled);
  EXPECT_TRUE(a.outputNeverSet);
  EXPECT_EQ(a.pgain, 12);
  // A threshold of 0 here and of -5 in the third record both end as 4.
  EXPECT_EQ(a.motionThreshold, 4);
  EXPECT_EQ(a.homeSpeed, 20);
  // The homing block gives a speed but no direction, so the direction keeps its default of -1.
  EXPECT_EQ(a.homeDir, -1);
  const MotorRecord& b = l.config.axes[1];
  EXPECT_EQ(b.motor, 4);
  EXPECT_TRUE(b.outputNeverSet);
  EXPECT_EQ(b.inputGain, 1.0);  // a text where a number belongs leaves the default
  EXPECT_EQ(b.mfe, 500);
  EXPECT_EQ(b.ampEnable, 5);
  const MotorRecord& c = l.config.axes[2];
  // The number comes from the position, not from the record before it: the second record names
  // motor 4, yet the third is 2 and not 5.
  EXPECT_EQ(c.motor, 2);
  EXPECT_EQ(c.outputType, MotorOutputKind::kAnalog);
  EXPECT_FALSE(c.outputNeverSet);
  EXPECT_EQ(c.outputId, 1);
  EXPECT_EQ(c.motionThreshold, 4);
  EXPECT_EQ(c.feedbackGain, 2.5);
  EXPECT_TRUE(c.useHomeSensor);
  EXPECT_EQ(c.homeDir, 1);
  EXPECT_TRUE(c.independentHome);
  EXPECT_EQ(c.inputSrc, 3);
}

// Here the axes name a master_motor, so the records follow the motors section, one per entry in
// its order. Output settings come from the entry's hardware keys or, without those, from the
// tarvik.axes entry with the same motor number. Homing settings come from the axis that names the
// motor as master or slave.
TEST(DriverConfig, MachineLayoutMotorsAndHoming) {
  const Loaded l = load(R"({ "config_version": 2,
    "motors": [ { "motor_idx": 0, "hw": { "outputType": 2, "outputId": 3 } }, { "motor_idx": 1 },
                { "motor_idx": 2 }, { "motor_idx": 7 } ],
    "axes": [
      { "master_motor": 0, "slave_motor": 1, "homing": { "sequence": 2, "offset": 5.5, "squaring_distance": 0.25,
        "independent": true, "squaring_speed": 0.5, "squaring_limit": -2.5 } },
      { "master_motor": 2, "homing": { "sequence": 1, "deref_on_disarm": true } },
      { "axis_idx": 5, "master_motor": 7, "homing": { "sequence": 1 } },
      { "homing": { "sequence": 1 } } ],
    "tarvik": { "homingOrder": [9], "axes": [ { "motor": 1, "outputType": 1, "outputId": 4 } ] } })");
  ASSERT_TRUE(l.ok);
  const auto& axes = l.config.axes;
  ASSERT_EQ(axes.size(), 4u);
  EXPECT_EQ(axes[0].outputType, MotorOutputKind::kAnalog);  // from the hardware section
  EXPECT_EQ(axes[0].outputId, 3);
  EXPECT_EQ(axes[0].homeOffset, 5.5);
  // The squaring speed of 0.5 arrives as 30, which is 0.5 * 60. The limit of -2.5 arrives as the
  // whole number -3, so it is not simply truncated to -2.
  EXPECT_EQ(axes[0].alignmentVelocity, 30);
  EXPECT_EQ(axes[0].alignmentThreshold, -3);
  EXPECT_TRUE(axes[0].independentHome);
  EXPECT_EQ(axes[1].outputId, 4);  // from tarvik.axes by motor number
  // The squaring distance is checked on the slave's record, and the squaring speed reaches both
  // motors of the pair. The home offset of 5.5 stays with the master, so the slave keeps 0.
  EXPECT_EQ(axes[1].slaveMisalignment, 0.25);
  EXPECT_EQ(axes[1].alignmentVelocity, 30);
  EXPECT_EQ(axes[1].homeOffset, 0.0);
  EXPECT_TRUE(axes[2].derefOnDisarm);
  EXPECT_EQ(axes[3].motor, 7);  // no hardware keys and no tarvik.axes entry
  EXPECT_EQ(axes[3].outputType, MotorOutputKind::kDisabled);
  // A motor described nowhere gets input source 0, while a record read from tarvik.axes without
  // that key has 3 in the driver layout test.
  EXPECT_EQ(axes[3].inputSrc, 0);
  EXPECT_TRUE(axes[3].outputNeverSet);
  // Sequence 1 (axes 1 and 5, in axes order), then sequence 2 (axis 0).
  EXPECT_EQ(l.config.homingOrder, (std::vector<int32_t>{1, 5, 0}));
  // The groups hold the same axes as the order, split by sequence number. The explicit homingOrder
  // of [9] gives way to the sequences. The second axis has no axis_idx and counts as 1 by
  // position, and the last one names no master motor and is left out although it has a sequence.
  EXPECT_EQ(l.config.homingGroups, (std::vector<std::vector<int32_t>>{{1, 5}, {0}}));
}

TEST(DriverConfig, ProtocolConstantsOverriddenOnlyByWholeNumbersInRange) {
  // JSON has no hexadecimal numbers, so the values are written in decimal: 305419896 is 0x12345678
  // and 1193046 is 0x123456. 4294967295 is the largest 32-bit value and must still be accepted.
  const Loaded set = load(R"({ "tarvik": { "protocol": {
    "sessionKey": 305419896, "sessionKeyLegacy": 4294967295, "axisConfigSignature": 1193046 } } })");
  EXPECT_EQ(set.config.protocol.sessionKey, 0x12345678u);
  EXPECT_EQ(set.config.protocol.sessionKeyLegacy, 0xFFFFFFFFu);
  EXPECT_EQ(set.config.protocol.axisConfigSignature, 0x123456u);
  testing::internal::CaptureStderr();
  // Each value breaks the rule differently: one is negative, one is not whole, and 16777216 is
  // 0x1000000, one more than 24 bits can hold. All three keys then keep their built-in values.
  const Loaded bad = load(R"({ "tarvik": { "protocol": {
    "sessionKey": -1, "sessionKeyLegacy": 1.5, "axisConfigSignature": 16777216 } } })");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.config.protocol.sessionKey, 0x5BC1A7E3u);
  EXPECT_EQ(bad.config.protocol.sessionKeyLegacy, 0x3A9D0C41u);
  EXPECT_EQ(bad.config.protocol.axisConfigSignature, 0xC3A95Eu);
  EXPECT_NE(err.find("tarvik.protocol.axisConfigSignature"), std::string::npos);
  EXPECT_EQ(err.find("16777216"), std::string::npos);  // the value itself is never echoed
}

TEST(DriverConfig, DescriptionKeysOverriddenOnlyByTextsOfTheirForm) {
  const EcatScrambleKeys& builtIn = builtInEcatScrambleKeys();
  // The lengths are part of the accepted form: 30, 55 and 44 characters. Repeating a single
  // character also makes any leak into a warning easy to search for.
  const std::string marker(30, 'M'), older(55, '#'), newer(44, '~');
  const Loaded set = load(R"({ "tarvik": { "protocol": { "ecatMarker": ")" + marker +
                          R"(", "ecatKeyOld": ")" + older + R"(", "ecatKeyNew": ")" + newer +
                          R"(", "ecatOffset": 200, "ecatQuarterOrder": "0123, 1032, 2301, 3210" } } })");
  const EcatScrambleKeys& k = set.config.protocol.ecatKeys;
  EXPECT_EQ(std::string(k.marker.begin(), k.marker.end()), marker);
  EXPECT_EQ(std::string(k.olderKey.begin(), k.olderKey.end()), older);
  EXPECT_EQ(std::string(k.newerKey.begin(), k.newerKey.end()), newer);
  EXPECT_EQ(k.byteOffset, 200);
  // The digits are read in groups of four and the commas and blanks between them are skipped, so
  // the second group "1032" becomes {1, 0, 3, 2}.
  EXPECT_EQ(k.quarterPermutations[1], (QuarterPermutation{1, 0, 3, 2}));
  EXPECT_EQ(k.quarterPermutations[3], (QuarterPermutation{3, 2, 1, 0}));

  // The value is pasted into the profile as it stands, so quotes belong to it and a case can also
  // supply a number, a boolean or an array where a text is expected.
  struct Case {
    const char* key;
    std::string value;  // JSON
  };
  // The texts miss the form by length (29 or 56 characters) or by content, like the marker that
  // has 30 characters but ends in "-". 256 is one above a byte. In the quarter orders, "0124" uses
  // a digit outside 0 to 3, "0112" repeats 1 and lacks 3, and twelve digits make just three
  // groups.
  const std::vector<Case> wrong = {
      {"ecatMarker", "\"" + std::string(29, 'M') + "\""},
      {"ecatMarker", "\"" + std::string(29, 'M') + "-\""},
      {"ecatMarker", "12345"},
      {"ecatKeyOld", "\"" + std::string(56, '#') + "\""},
      {"ecatKeyNew", "true"},
      {"ecatOffset", "256"},
      {"ecatOffset", "\"7\""},
      {"ecatQuarterOrder", "\"0123012301230124\""},
      {"ecatQuarterOrder", "\"0123012301230112\""},
      {"ecatQuarterOrder", "\"012301230123\""},
      {"ecatQuarterOrder", "[0, 1, 2, 3]"},
  };
  for (const Case& c : wrong) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    testing::internal::CaptureStderr();
    const Loaded bad =
        load(R"({ "tarvik": { "protocol": { ")" + std::string(c.key) + "\": " + c.value + " } } }");
    const std::string err = testing::internal::GetCapturedStderr();
    // All five fields are compared in every case, so refusing one key must not disturb the others
    // either.
    EXPECT_EQ(bad.config.protocol.ecatKeys.marker, builtIn.marker);
    EXPECT_EQ(bad.config.protocol.ecatKeys.olderKey, builtIn.olderKey);
    EXPECT_EQ(bad.config.protocol.ecatKeys.newerKey, builtIn.newerKey);
    EXPECT_EQ(bad.config.protocol.ecatKeys.byteOffset, builtIn.byteOffset);
    EXPECT_EQ(bad.config.protocol.ecatKeys.quarterPermutations, builtIn.quarterPermutations);
    EXPECT_NE(err.find(std::string("tarvik.protocol.") + c.key), std::string::npos);
    // Neither the refused value nor a built-in key shows in the warning.
    EXPECT_EQ(err.find("MMMMM"), std::string::npos);
    EXPECT_EQ(err.find("#####"), std::string::npos);
    // The first eight characters of the built-in marker are enough to catch a warning that prints
    // even the start of it.
    EXPECT_EQ(err.find(std::string(builtIn.marker.begin(), builtIn.marker.begin() + 8)), std::string::npos);
  }
}

TEST(DriverConfig, FirmwareConstantsAndFolder) {
  const Loaded none = load(R"({ "tarvik": { } })");
  EXPECT_EQ(none.config.protocol.bootloaderPort, 62095);
  EXPECT_EQ(none.config.protocol.bootloaderGuard, 4301u);
  EXPECT_EQ(none.config.protocol.firmwareKeys.unscrambleTable, builtInFirmwareKeys().unscrambleTable);
  EXPECT_EQ(none.config.firmwareFolder, "");

  // Builds a table in which entry i holds 255 - i, written as two hex digits each, 512 characters
  // in total. Every byte value occurs exactly once, which a substitution table needs in order to
  // be accepted.
  std::string reversed;
  for (int i = 255; i >= 0; --i) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%02x", i);
    reversed += hex;
  }
  const Loaded set = load(R"({ "tarvik": { "firmwareFolder": "/opt/fw", "protocol": {
    "bootloaderPort": 40000, "bootloaderGuard": 77, "programmingKey5E70": 1, "programmingKey5A50": 2,
    "programmingKey5B20": 4294967295, "firmwareSubstitution": ")" +
                          reversed + R"(" } } })");
  const ProtocolConstants& p = set.config.protocol;
  EXPECT_EQ(set.config.firmwareFolder, "/opt/fw");
  EXPECT_EQ(p.bootloaderPort, 40000);
  EXPECT_EQ(p.bootloaderGuard, 77u);
  // The profile keys and the fields carry different names: 5E70 fills Qn70, 5A50 fills Qmx50 and
  // 5B20 fills Q420. The distinct numbers 1, 2 and 4294967295 would expose a mix-up.
  EXPECT_EQ(p.firmwareKeys.programmingKeyQn70, 1u);
  EXPECT_EQ(p.firmwareKeys.programmingKeyQmx50, 2u);
  EXPECT_EQ(p.firmwareKeys.programmingKeyQ420, 0xFFFFFFFFu);
  // The first pair in the text is "ff" and the last is "00", so checking both ends shows that the
  // order is kept and all 256 entries are filled.
  EXPECT_EQ(p.firmwareKeys.unscrambleTable[0], 255);
  EXPECT_EQ(p.firmwareKeys.unscrambleTable[255], 0);

  // Each of the wrong form keeps its built-in value and is named once, its value never.
  std::string twice = reversed;
  twice.replace(0, 2, "fe");  // 0xfe twice, 0xff never
  // Key and raw JSON value of one refused setting. The ports 0 and 65536 lie just outside 1 to
  // 65535. The altered table still has 512 characters, so its repeated byte is the reason for
  // refusal, while "00ff" is too short and 12 is not a text.
  struct Bad {
    std::string key;
    std::string value;
  } bad[] = {{"bootloaderPort", "0"},
             {"bootloaderPort", "65536"},
             {"bootloaderGuard", "-3"},
             {"programmingKey5E70", "0"},
             {"programmingKey5A50", "1.5"},
             {"firmwareSubstitution", "\"" + twice + "\""},
             {"firmwareSubstitution", "\"00ff\""},
             {"firmwareSubstitution", "12"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.key + " " + b.value);
    testing::internal::CaptureStderr();
    const Loaded l = load(R"({ "tarvik": { "protocol": { ")" + b.key + "\": " + b.value + " } } }");
    const std::string err = testing::internal::GetCapturedStderr();
    // The same built-in values are expected whichever key was wrong, so each round also shows that
    // its neighbours stayed untouched.
    EXPECT_EQ(l.config.protocol.bootloaderPort, 62095);
    EXPECT_EQ(l.config.protocol.bootloaderGuard, 4301u);
    EXPECT_EQ(l.config.protocol.firmwareKeys.programmingKeyQn70, builtInFirmwareKeys().programmingKeyQn70);
    EXPECT_EQ(l.config.protocol.firmwareKeys.programmingKeyQmx50, builtInFirmwareKeys().programmingKeyQmx50);
    EXPECT_EQ(l.config.protocol.firmwareKeys.unscrambleTable, builtInFirmwareKeys().unscrambleTable);
    EXPECT_NE(err.find("tarvik.protocol." + b.key), std::string::npos) << err;
    // A short value such as "0" or "12" could turn up in the warning by chance, so just values
    // longer than 8 characters are searched for, using 40 characters from inside the quotes. For
    // the short ones the check becomes that the output holds no blank line.
    EXPECT_EQ(err.find(b.value.size() > 8 ? b.value.substr(2, 40) : "\n\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace drivertest
