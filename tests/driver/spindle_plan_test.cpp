// The spindle download's planning on its own: records in, SET_SPINDLE_CFG,
// the runtime state and the refusals out, with the board's pins from a table.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "link/spindle_plan.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

// Stands in for the board's pin lookup. Spindle 0 has no signals bound until a test sets them, and
// a name outside the table, such as DO.99, gives kNoPin. The three pins are in the order on,
// clockwise, counterclockwise.
class TablePins final : public SpindleOutputPins {
 public:
  std::array<uint16_t, 3> spindle0 = {kNoPin, kNoPin, kNoPin};
  std::map<std::string, uint16_t> named = {{"DO.03", 3}, {"DO.04", 4}, {"DO.05", 5}};

  std::array<uint16_t, 3> spindle0Outputs() const override { return spindle0; }
  uint16_t outputPin(const std::string& shortName) const override {
    const auto it = named.find(shortName);
    return it == named.end() ? kNoPin : it->second;
  }
};

// Leaving maxRpm at 0 makes an analog record incomplete, which the refusal cases use; the EtherCAT
// kinds do not need it.
SpindleRecord spindle(SpindleOutputKind kind, double maxRpm = 0, int channel = 0) {
  SpindleRecord s;
  s.output = kind;
  s.outputName = spindleOutputName(kind);
  s.maxRpm = maxRpm;
  s.channel = channel;
  return s;
}

// spindlesPresent marks the list as given. The laser test leaves it unset to get the behaviour
// without a list.
SpindleSettings listOf(std::vector<SpindleRecord> records) {
  SpindleSettings settings;
  settings.spindles = std::move(records);
  settings.spindlesPresent = true;
  return settings;
}

std::vector<int> codes(const SpindlePlan& plan) {
  std::vector<int> out;
  for (const SpindleRefusal& r : plan.refusals) out.push_back(r.code);
  return out;
}

// A record that cannot be used leaves its slot undefined, while a fault in its feedback settings
// costs at most the feedback and the slot keeps its kind and scale.
TEST(SpindlePlan, RecordsBecomeSlotsOrRefusals) {
  SpindleRecord unknown = spindle(SpindleOutputKind::Unknown, 1000);
  unknown.outputName = "PWM";
  SpindleRecord noCounts = spindle(SpindleOutputKind::EcatCounts);
  SpindleRecord counts = spindle(SpindleOutputKind::EcatCounts);
  counts.ecatCountsPerRev = 6000;
  SpindleRecord encoderWithoutCounts = spindle(SpindleOutputKind::EcatRpm);
  encoderWithoutCounts.feedback = SpindleFeedbackSource::Encoder;
  // An unknown feedback source turns feedback off without a refusal, even though counts per rev
  // are given.
  SpindleRecord unknownFeedback = spindle(SpindleOutputKind::EcatRpm);
  unknownFeedback.feedback = SpindleFeedbackSource::Unknown;
  unknownFeedback.feedbackCountsPerRev = 100;
  // A sample time of 0 is refused but feedback stays on, with the time raised to 1 ms.
  SpindleRecord zeroSample = spindle(SpindleOutputKind::EcatRpm);
  zeroSample.feedback = SpindleFeedbackSource::Encoder;
  zeroSample.feedbackCountsPerRev = 1024;
  zeroSample.feedbackSampleMs = 0;

  struct Case {
    const char* name;
    SpindleRecord record;  // as spindle 1 (spindle 0 is an EtherCAT RPM drive)
    uint16_t kind;         // of slot 1, 0 undefined
    float scale;
    bool feedback;
    uint32_t sampleMs;
    std::vector<int> refusals;
    std::string refusal;
  };
  // The scale is output per RPM: 10 V over 5000 RPM is 0.002, and 10 V over 20000 RPM is 0.0005.
  // For counts it is counts per second per RPM, so 6000 counts per rev over 60 seconds gives 100.
  const Case cases[] = {
      {"0-10V", spindle(SpindleOutputKind::Volts0To10, 5000), 1, 0.002f, false, 0, {}, ""},
      {"+-10V", spindle(SpindleOutputKind::VoltsPlusMinus10, 20000), 2, 0.0005f, false, 0, {}, ""},
      {"ecatRpm", spindle(SpindleOutputKind::EcatRpm), 3, 1.0f, false, 0, {}, ""},
      {"ecatCounts", counts, 4, 100.0f, false, 0, {}, ""},
      {"none", spindle(SpindleOutputKind::None), 0, 0, false, 0, {}, ""},
      {"unknown kind",
       unknown,
       0,
       0,
       false,
       0,
       {23012},
       "spindle 1: unknown output type 'PWM' — left undefined"},
      {"analog without a maximum",
       spindle(SpindleOutputKind::Volts0To10),
       0,
       0,
       false,
       0,
       {23013},
       "spindle 1: no max RPM / counts per rev — left undefined"},
      {"counts without counts per rev",
       noCounts,
       0,
       0,
       false,
       0,
       {23013},
       "spindle 1: no max RPM / counts per rev — left undefined"},
      {"encoder without counts",
       encoderWithoutCounts,
       3,
       1.0f,
       false,
       0,
       {23014},
       "spindle 1: encoder feedback needs counts per rev — feedback off"},
      {"unknown feedback source", unknownFeedback, 3, 1.0f, false, 0, {}, ""},
      {"sample time 0", zeroSample, 3, 1.0f, true, 1, {23015}, "spindle 1: RPM sample time must be > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record under test goes second because spindle 0 takes its range from the planner's
    // arguments, here 24000 and 100, which would hide the record's own maximum.
    const SpindlePlan plan = planSpindleDownload(listOf({spindle(SpindleOutputKind::EcatRpm), c.record}),
                                                 LaserKind::None, 0, 24000, 100, TablePins());
    const SpindleSlot& slot = plan.message.slots[1];
    EXPECT_EQ(slot.kind, c.kind);
    EXPECT_FLOAT_EQ(slot.scale, c.scale);
    EXPECT_EQ(slot.feedback, c.feedback);
    EXPECT_EQ(slot.sampleMs, c.sampleMs);
    EXPECT_EQ(plan.runtime[1].configured, c.kind != 0);
    // An undefined spindle at the end of the list is not counted in the message.
    EXPECT_EQ(plan.message.count, c.kind != 0 ? 2 : 1);
    EXPECT_EQ(codes(plan), c.refusals);
    if (!c.refusal.empty()) {
      EXPECT_EQ(plan.refusals.back().text, c.refusal);
    }
  }
}

// The planner's 24000 and 100 replace spindle 0's own 5000 and 300, so its scale is 10/24000.
// Spindle 1 keeps its own 8000 and 50.
TEST(SpindlePlan, SpindleZeroTakesThePlannersRangeAndTheSpindleSignals) {
  TablePins pins;
  pins.spindle0 = {7, 8, 9};
  SpindleRecord zero = spindle(SpindleOutputKind::Volts0To10, 5000);
  zero.minRpm = 300;
  zero.outputOn = "DO.03";  // spindle 0 goes by its signals, not by these names
  SpindleRecord one = spindle(SpindleOutputKind::VoltsPlusMinus10, 8000, 1);
  one.minRpm = 50;
  one.outputOn = "DO.04";
  one.outputCw = "DO.05";
  // A name the board does not know leaves that one pin unbound; it brings no refusal and the other
  // two pins stay.
  one.outputCcw = "DO.99";
  const SpindlePlan plan = planSpindleDownload(listOf({zero, one}), LaserKind::None, 0, 24000, 100, pins);
  EXPECT_TRUE(plan.refusals.empty());
  EXPECT_FLOAT_EQ(plan.message.slots[0].scale, static_cast<float>(10.0 / 24000));
  EXPECT_EQ(plan.runtime[0].maxRpm, 24000);
  EXPECT_EQ(plan.runtime[0].minRpm, 100);
  EXPECT_EQ(plan.message.slots[0].outputs, (std::array<uint16_t, 3>{7, 8, 9}));
  EXPECT_EQ(plan.spindle0Outputs, (std::array<uint16_t, 3>{7, 8, 9}));
  EXPECT_EQ(plan.runtime[0].on, kNoPin);  // the stream switches spindle 0 through its signals
  EXPECT_EQ(plan.runtime[1].maxRpm, 8000);
  EXPECT_EQ(plan.runtime[1].minRpm, 50);
  EXPECT_EQ(plan.message.slots[1].outputs, (std::array<uint16_t, 3>{4, 5, kNoPin}));
  EXPECT_EQ(plan.runtime[1].cw, 5);
  EXPECT_EQ(spindleDownloadSummary(plan),
            "spindle configuration downloaded: #0 0-10V max 24000, #1 +-10V max 8000");
}

// The laser runs on a 0-10V slot whose range is 0 to 100 whatever the planner's maximum is, so the
// scale is 10/100 = 0.1.
TEST(SpindlePlan, TheAnalogLaser) {
  // Without a spindle list: a 0-10V spindle on the laser's channel.
  SpindleSettings absent;
  SpindlePlan plan = planSpindleDownload(absent, LaserKind::Dac, 2, 24000, 0, TablePins());
  ASSERT_EQ(plan.spindles.size(), 1u);
  EXPECT_EQ(plan.laserSpindle, 0);
  EXPECT_EQ(plan.message.slots[0].kind, 1);
  EXPECT_EQ(plan.message.slots[0].channel, 2);
  EXPECT_FLOAT_EQ(plan.message.slots[0].scale, 0.1f);
  EXPECT_TRUE(plan.runtime[0].laser);
  EXPECT_EQ(plan.runtime[0].minRpm, 0);
  EXPECT_EQ(spindleDownloadSummary(plan), "spindle configuration downloaded: #0 0-10V max 100 (laser)");
  // Only the analog kind needs a spindle slot; a PWM laser adds none.
  EXPECT_TRUE(planSpindleDownload(absent, LaserKind::Pwm, 2, 24000, 0, TablePins()).spindles.empty());

  // With one: the first 0-10V spindle on its channel, or the laser is off.
  const SpindleSettings list = listOf({spindle(SpindleOutputKind::VoltsPlusMinus10, 1000, 2),
                                       spindle(SpindleOutputKind::Volts0To10, 1000, 1),
                                       spindle(SpindleOutputKind::Volts0To10, 1000, 2)});
  plan = planSpindleDownload(list, LaserKind::Dac, 2, 24000, 0, TablePins());
  EXPECT_EQ(plan.laserSpindle, 2);
  EXPECT_FALSE(plan.laserDisabled);
  EXPECT_EQ(plan.runtime[2].maxRpm, 100);
  // With no match the laser is disabled and no spindle is added for it, unlike the case without a
  // list.
  plan = planSpindleDownload(list, LaserKind::Dac, 5, 24000, 0, TablePins());
  EXPECT_EQ(plan.laserSpindle, -1);
  EXPECT_TRUE(plan.laserDisabled);
  EXPECT_EQ(codes(plan), std::vector<int>{23018});
  EXPECT_EQ(plan.refusals[0].text,
            "laser output disabled: no 0-10V spindle on DAC channel 5 in the Spindles list");
}

// The bits build on each other. An accepted spindle gives 8, its feedback adds 1, and with
// feedback a master on X, Y or Z adds 4. The 2 needs a Z master and a reversible spindle as well,
// so the full set is 15 and losing either of those leaves 13.
TEST(SpindlePlan, CapabilitiesFollowSpindleZero) {
  SpindleRecord tapping = spindle(SpindleOutputKind::Volts0To10, 5000);
  tapping.feedback = SpindleFeedbackSource::Encoder;
  tapping.feedbackCountsPerRev = 4096;
  TablePins bothWays;
  bothWays.spindle0 = {kNoPin, 8, 9};
  // With only the clockwise signal bound, a 0-10V spindle cannot reverse. A +-10V spindle on the
  // same pins still can, by the sign of its voltage.
  TablePins forwardOnly;
  forwardOnly.spindle0 = {kNoPin, 8, kNoPin};
  SpindleRecord bipolar = tapping;
  bipolar.output = SpindleOutputKind::VoltsPlusMinus10;

  struct Case {
    const char* name;
    SpindleRecord record;
    const TablePins& pins;
    bool accepted, xyz, z;
    int bits;
    bool reversible;
  };
  // A refusal by the card clears all the bits but not reversible, which depends only on the plan.
  const Case cases[] = {
      {"refused by the card", tapping, bothWays, false, true, true, 0, true},
      {"no feedback", spindle(SpindleOutputKind::Volts0To10, 5000), bothWays, true, true, true, 8, true},
      {"rigid tapping", tapping, bothWays, true, true, true, 8 | 1 | 4 | 2, true},
      {"no Z master", tapping, bothWays, true, true, false, 8 | 1 | 4, true},
      {"no master on X, Y or Z", tapping, bothWays, true, false, false, 8 | 1, true},
      {"one direction bound", tapping, forwardOnly, true, true, true, 8 | 1 | 4, false},
      {"+-10V reverses by its sign", bipolar, forwardOnly, true, true, true, 8 | 1 | 4 | 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpindlePlan plan = planSpindleDownload(listOf({c.record}), LaserKind::None, 0, 5000, 0, c.pins);
    const SpindleCaps caps = spindleCaps(plan, c.accepted, c.xyz, c.z);
    EXPECT_EQ(caps.bits, c.bits);
    EXPECT_EQ(caps.reversible, c.reversible);
  }
}

// The thirteenth record is cut off without a refusal, since twelve is the limit. Spindle 2 shares
// only DO.03 with spindle 1, yet it loses all its outputs, DO.04 included, in the message and in
// the runtime state alike, under a single refusal.
TEST(SpindlePlan, AnOutputUsedTwiceIsSentForTheFirstOnly) {
  std::vector<SpindleRecord> records(13, spindle(SpindleOutputKind::EcatRpm));
  records[1].outputOn = "DO.03";
  records[2].outputOn = "DO.04";
  records[2].outputCw = "DO.03";
  const SpindlePlan plan = planSpindleDownload(listOf(records), LaserKind::None, 0, 0, 0, TablePins());
  EXPECT_EQ(plan.spindles.size(), 12u);
  EXPECT_EQ(plan.message.count, 12);
  EXPECT_EQ(plan.message.slots[1].outputs[0], 3);
  EXPECT_EQ(plan.message.slots[2].outputs, (std::array<uint16_t, 3>{kNoPin, kNoPin, kNoPin}));
  EXPECT_EQ(plan.runtime[2].on, kNoPin);
  EXPECT_EQ(codes(plan), std::vector<int>{23016});
}

}  // namespace
}  // namespace drivertest
