// Torch-height control on its ports: a recording card and log, the stream
// worker's queue as fields the test sets, a clock the test moves, and the
// planner's real plasma block and registers. What the card receives, the log
// lines, the "Plasma" registers and the THC_PARAMS block are checked.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bxcore/bxcore.h"
#include "driver/driver_fixture.h"
#include "link/card_protocol.h"
#include "process/thc_control.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/thc_ports_double.h"
#include "wire/message_ids.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

// Checks torch-height control at three levels: the plain functions that pick the targets and
// format numbers, the control object driven through a fixture, and the register edits that a saver
// puts into a profile file. In the fixture a test posts parameters to the planner, hands the
// control a process line, reads what the card was sent, feeds back an answer and then ticks the
// stream. Clock and ticks are independent: ticking moves no time, so limits in nanoseconds and
// limits counted in periods are tested apart. Reading the sent datagrams also empties the record,
// so the order of those reads matters.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity passes a plain greater-than-zero test while NaN fails it, so the two probe different
// gaps in input checks and are not interchangeable in the cases below.
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- targets

struct TargetCase {
  // Shown through SCOPED_TRACE, so a failure inside the loop names its row.
  const char* name;
  ThcTargetInputs in;
  bool ok;
  // Only a part of the message has to match; the common prefix is checked separately for each
  // failing row.
  const char* errorPart;  // when not ok
  // Limits in mm, measured from the cut height: up is the way to the maximum height, down the way
  // to the minimum.
  double up, down;
  int32_t delayMs;
  double antiDive, deadband;
  // Names the origin of each value. It settles rows where two origins give the same number, such
  // as a delay of 1000 ms from the machine or from the default.
  const char* sources;  // when ok
};

// A complete input that resolves without error. Program and machine values differ on purpose: the
// program gives limits of 2 and 1, while the machine would give 2.5 - 1.5 = 1.0 and 1.5 - 0.8 =
// 0.7, so a result shows which side won. Changing a number here shifts the expected values in many
// rows.
ThcTargetInputs programInputs() {
  ThcTargetInputs in;
  in.arcVolts = 120;
  in.programDelay = 0.5;
  in.programHeightMax = 2;
  in.programHeightMin = 1;
  in.cutHeight = 1.5;
  in.machineDelay = 1;
  in.machineMaxCutHeight = 2.5;
  in.machineMinCutHeight = 0.8;
  in.fallbackDeadband = 5;
  in.fallbackAntiDive = 0;
  return in;
}

// Each row starts from a fresh copy of the baseline and changes only what it is about, so rows
// cannot influence one another.
template <typename F>
ThcTargetInputs with(F change) {
  ThcTargetInputs in = programInputs();
  change(in);
  return in;
}

// The order of choice is program, then machine, then default or config. A program value of 0 or
// infinity gives way to the next source, but a machine delay of 0 is a real value and yields 0 ms;
// only a NaN there falls through to the 1 s default.
TEST(ThcTargets, PrecedenceSourcesAndFailures) {
  const std::vector<TargetCase> cases = {
      {"program values", programInputs(), true, "", 2, 1, 500, 0, 5,
       "delay: program, up: program, down: program, anti-dive: config, deadband: config"},
      {"machine limits from the cut height", with([](auto& in) {
         // With both program limits at 0 the limits come from the machine: 5.0 - 1.5 = 3.5 up and
         // 1.5 - 0.8 = 0.7 down.
         in.programHeightMax = 0;
         in.programHeightMin = 0;
         in.machineMaxCutHeight = 5.0;
       }),
       true, "", 3.5, 0.7, 500, 0, 5,
       "delay: program, up: machine (max 5.00 - cut 1.50), down: machine (cut 1.50 - min 0.80), anti-dive: "
       "config, deadband: config"},
      {"machine delay of 0", with([](auto& in) { in.programDelay = 0, in.machineDelay = 0; }), true, "", 2, 1,
       0, 0, 5, "delay: machine, up: program, down: program, anti-dive: config, deadband: config"},
      {"missing machine delay", with([](auto& in) { in.programDelay = 0, in.machineDelay = kNaN; }), true, "",
       2, 1, 1000, 0, 5,
       "delay: default 1 s, up: program, down: program, anti-dive: config, deadband: config"},
      {"negative program anti-dive takes the profile's",
       with([](auto& in) { in.programAntiDive = -5, in.fallbackAntiDive = 254; }), true, "", 2, 1, 500, 254,
       5, "delay: program, up: program, down: program, anti-dive: config, deadband: config"},
      {"negative profile anti-dive is sent as 0", with([](auto& in) { in.fallbackAntiDive = -3; }), true, "",
       2, 1, 500, 0, 5, "delay: program, up: program, down: program, anti-dive: config, deadband: config"},
      {"program anti-dive and deadband",
       with([](auto& in) { in.programAntiDive = 800, in.programDeadband = 2; }), true, "", 2, 1, 500, 800, 2,
       "delay: program, up: program, down: program, anti-dive: program, deadband: program"},
      {"infinite program values count as absent", with([](auto& in) {
         // Each infinite value falls back by itself: the delay to the machine's 1 s, the upward
         // limit to 2.5 - 1.5 = 1.0 and the deadband to the config's 5. The downward limit stays
         // with the program.
         in.programDelay = kInf;
         in.programHeightMax = kInf;
         in.programDeadband = kInf;
       }),
       true, "", 1.0, 1, 1000, 0, 5,
       "delay: machine, up: machine (max 2.50 - cut 1.50), down: program, anti-dive: config, deadband: "
       "config"},
      {"a huge delay saturates", with([](auto& in) { in.programDelay = 1e300; }), true, "", 2, 1,
       std::numeric_limits<int32_t>::max(), 0, 5,
       "delay: program, up: program, down: program, anti-dive: config, deadband: config"},
      {"no voltage", with([](auto& in) { in.arcVolts = 0; }), false, "no target arc voltage - the program's",
       0, 0, 0, 0, 0, ""},
      {"infinite voltage", with([](auto& in) { in.arcVolts = kInf; }), false, "no target arc voltage", 0, 0,
       0, 0, 0, ""},
      {"no upward limit", with([](auto& in) { in.programHeightMax = 0, in.machineMaxCutHeight = kNaN; }),
       false, "no upward correction limit", 0, 0, 0, 0, 0, ""},
      {"no cut height for the upward limit",
       with([](auto& in) { in.programHeightMax = 0, in.cutHeight = 0; }), false, "no upward correction limit",
       0, 0, 0, 0, 0, ""},
      {"max cut height not above the cut height",
       with([](auto& in) { in.programHeightMax = 0, in.machineMaxCutHeight = 1.5; }), false,
       "Max Cut Height 1.50 mm is not above the cut height 1.50 mm", 0, 0, 0, 0, 0, ""},
      {"no downward limit", with([](auto& in) { in.programHeightMin = 0, in.machineMinCutHeight = kNaN; }),
       false, "no downward correction limit", 0, 0, 0, 0, 0, ""},
      {"min cut height not below the cut height",
       with([](auto& in) { in.programHeightMin = 0, in.machineMinCutHeight = 2.0; }), false,
       "Min Cut Height 2.00 mm is not below the cut height 1.50 mm", 0, 0, 0, 0, 0, ""},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ThcTargets t = resolveThcTargets(c.in);
    // An ASSERT leaves the whole test, so the first row with the wrong outcome hides the rows
    // after it.
    ASSERT_EQ(t.ok, c.ok) << t.error;
    if (!c.ok) {
      EXPECT_NE(t.error.find(c.errorPart), std::string::npos) << t.error;
      // rfind with start position 0 can match only at the very beginning, which makes this a
      // prefix check.
      EXPECT_EQ(t.error.rfind("THC not switched on: ", 0), 0u) << t.error;
      continue;
    }
    EXPECT_TRUE(t.error.empty());
    // Differences such as 1.5 - 0.8 are not exact in binary, so the limits are compared with a
    // tolerance of a few units in the last place.
    EXPECT_DOUBLE_EQ(t.correctionUp, c.up);
    EXPECT_DOUBLE_EQ(t.correctionDown, c.down);
    EXPECT_EQ(t.delayMs, c.delayMs);
    EXPECT_DOUBLE_EQ(t.antiDive, c.antiDive);
    EXPECT_DOUBLE_EQ(t.deadband, c.deadband);
    EXPECT_EQ(t.sources, c.sources);
  }
}

// The same 0 V that fails in the table is accepted here, because with auto-reference no voltage
// has to be given beforehand. The target stays 0.
TEST(ThcTargets, AutoReferenceNeedsNoVoltage) {
  ThcTargetInputs in = programInputs();
  in.arcVolts = 0;
  in.autoReference = true;
  const ThcTargets t = resolveThcTargets(in);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_TRUE(t.autoReference);
  EXPECT_EQ(t.targetVolts, 0);
}

// The short form keeps six significant digits, drops trailing zeros and turns to an exponent for
// large numbers: 1234567 becomes 1.23457e+06. The two-decimal form keeps its zeros. An unknown
// channel number gives a question mark instead of failing.
TEST(ThcTargets, FieldTextsUseTheShortLocaleFreeForm) {
  EXPECT_EQ(formatShortNumber(120), "120");
  EXPECT_EQ(formatShortNumber(0.5), "0.5");
  EXPECT_EQ(formatShortNumber(1.0 / 3.0), "0.333333");
  EXPECT_EQ(formatShortNumber(1234567), "1.23457e+06");
  EXPECT_EQ(formatTwoDecimals(3.5), "3.50");
  EXPECT_EQ(processChannelName(7), "?");
}

// ---------------------------------------------------------------- in process

struct MapEntry {
  // Entries are written positionally as motor, axis, master, reverse, scale, counts, so the order
  // of these fields is part of each table below. {3, 2, false} is motor 3 as a slave on axis 2.
  int motor, axis;
  bool master = true;
  bool reverse = false;
  double scale = 1.0;
  double counts = 1.0;
};

// Owns one planner, one set of ports and one control, all replaced together by build(). Settings,
// registers and posted parameters belong to that set, so a test must change them after build() and
// not before.
class ThcInProcess : public ::testing::Test {
 protected:
  void SetUp() override { build({{0, 0}, {1, 1}, {2, 2}}); }

  // May be called again in the middle of a test or once per table row. It starts from a new
  // planner, ports, control and stream, but the clock runs on from where it stood.
  void build(const std::vector<MapEntry>& map, bool metric = true) {
    teardown();
    BxTPConfig tpConfig;
    tp_ = bxAPI_tp_create(tpConfig);
    // This returns from build() only. The caller goes on with a null planner, so errors that
    // follow this one are a consequence of it.
    ASSERT_NE(tp_, nullptr);
    for (const MapEntry& e : map) {
      BxMotorMap m;
      m.motor_idx = e.motor;
      m.axis_idx = e.axis;
      m.is_master = e.master;
      m.reverse_direction = e.reverse;
      m.scale = e.scale;
      m.counts_per_unit = e.counts;
      bxAPI_tp_add_motor_map(tp_, m);
    }
    ports_ = std::make_unique<bxtest::ThcPortsDouble>();
    // Has to be set before registerIo() below, since the "Plasma" registers are created only while
    // THC is enabled.
    ports_->settings.thcEnabled = true;
    ports_->settings.metricUnits = metric;
    ports_->plannerHandle = tp_;
    ports_->ioHandle = io();
    thc_ = std::make_unique<ThcControl>(*ports_, clock_);
    thc_->registerIo(io());
    stream_ = bxtest::ThcStreamDouble();
  }
  void TearDown() override { teardown(); }
  void teardown() {
    // The control holds a reference to the ports, and the ports hold the planner's handles, so
    // they go in this order: control, ports, planner.
    thc_.reset();
    ports_.reset();
    // Runs from build() as well as from TearDown(), also before the first planner exists; the null
    // check and the reset below make repeated calls harmless.
    if (tp_ != nullptr) bxAPI_tp_destroy(tp_);
    tp_ = nullptr;
  }

  BxIO* io() const { return bxAPI_tp_io(tp_); }
  ThcControl& thc() { return *thc_; }
  DriverConfig& settings() { return ports_->settings; }
  // Goes through the planner's own parameter sink, so the control finds the value in the planner's
  // process block, as it would for a value from a program.
  void post(const char* key, const char* value) { bx_tp_as_sink(tp_)->process_params("THC", key, value); }
  // The same voltage, limits and delay as programInputs(): 120 V, +2 / -1 mm and 0.5 s.
  void postCut() {
    post("VOLTAGE", "120");
    post("HEIGHTMAX", "2");
    post("HEIGHTMIN", "1");
    post("DELAY", "0.5");
  }
  // The path is looked up on every call, so a test never keeps a pointer into a planner that
  // build() has since destroyed.
  void* reg(const std::string& path) { return bxAPI_io_find_point_path(io(), path.c_str(), nullptr); }
  double read(const std::string& path) { return bxAPI_io_read(reg(path)); }
  void write(const std::string& path, double v) { bxAPI_io_write(reg(path), v); }

  // Datagrams that reached the card since the last call.
  std::vector<std::vector<uint8_t>> received() { return ports_->cardLink.take(); }
  // The id sits at offset 4, after the magic. A datagram shorter than 8 bytes yields 0, so a test
  // fails on the comparison and does not read past the end.
  uint32_t idOf(const std::vector<uint8_t>& d) { return d.size() >= 8 ? getU32(d.data() + 4) : 0; }

  bool hasLog(int code, const std::string& part) { return ports_->hasLine(code, part); }

  // THC on and acknowledged by the card.
  void switchOn() {
    // Goes from Off through Requested to Active. The asserts here leave only this helper, so a
    // failure does not stop the calling test.
    postCut();
    thc().onProcessLine(0, true);
    // Takes THC_ON out of the record, so a later received() shows only what the test itself
    // caused.
    const auto sent = received();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(idOf(sent[0]), msg::THC_ON);
    answer(REPLY_BIT, 0, 12);
    ASSERT_EQ(thc().state(), ThcState::Active);
  }
  // Feeds the control an answer to THC_ON: the id with the given bits, then the code at offset 8.
  // The buffer is always 16 bytes and the length is passed on its own, so a case can claim fewer
  // than the 12 bytes that hold a whole code. The result tells whether the control consumed the
  // datagram.
  bool answer(uint32_t bits, int32_t code, int length) {
    uint8_t d[16] = {};
    putHeader(d, msg::THC_ON | bits);
    putI32(d + 8, code);
    return thc().handleRefusal(d, length);
  }
  std::array<uint8_t, 48> params() {
    std::array<uint8_t, 48> block{};
    // Usable only while THC is enabled; otherwise the builder returns false, this check fails and
    // the block comes back zeroed.
    EXPECT_TRUE(thc().buildThcParams(block.data()));
    return block;
  }
  // One call stands for one period of the stream worker. The clock does not move, so time limits
  // cannot expire in here.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) thc().tick(stream_);
  }

  BxTP* tp_ = nullptr;
  // Declared before the control that refers to it, so it is destroyed after it. build() leaves it
  // alone.
  bxtest::ManualClock clock_;
  std::unique_ptr<bxtest::ThcPortsDouble> ports_;
  std::unique_ptr<ThcControl> thc_;
  bxtest::ThcStreamDouble stream_;
};

TEST_F(ThcInProcess, OnSendsOneThcOnWithMaskDelayLimitsAndZMotor) {
  // Motor 5 is on axis 3 and counts towards the cutting speed, while motor 2 on Z does not: bits
  // 0, 1 and 5 give 1 + 2 + 32 = 0x23. The Z scale of 2 turns the limits of 2 and 1 mm into 4 and
  // 2 motor units.
  build({{0, 0}, {1, 1}, {2, 2, true, false, 2.0}, {5, 3}});
  postCut();
  thc().onProcessLine(0, true);
  const auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<uint8_t>& m = sent[0];
  ASSERT_EQ(m.size(), 80u);
  EXPECT_EQ(getU32(m.data()), FRAME_MAGIC);
  EXPECT_EQ(getU32(m.data() + 4), 0xC2F0u);
  EXPECT_EQ(getU32(m.data() + 8), 0x23u);  // X, Y and the motor on A; never Z
  EXPECT_EQ(getI32(m.data() + 32), 500);
  EXPECT_FLOAT_EQ(getF32(m.data() + 44), 4.0f);  // the limits in Z motor units (scale 2)
  EXPECT_FLOAT_EQ(getF32(m.data() + 48), 2.0f);
  EXPECT_EQ(m[72], 1);
  EXPECT_EQ(m[73], 2);
  // The fields this cut leaves unused must go out as zero and not as leftovers of the buffer.
  for (size_t i : {12, 20, 28, 36, 40, 52, 60, 64, 68, 74, 76}) EXPECT_EQ(getU16(m.data() + i), 0) << i;
  EXPECT_EQ(thc().state(), ThcState::Requested);
  EXPECT_TRUE(thc().cardMayRunThc());
  EXPECT_EQ(read("Plasma/TargetVolts"), 120.0);
  EXPECT_TRUE(
      hasLog(0,
             "THC ON: target 120.00 V, deadband 5.0 V, delay 500 ms, correction +2.00 / -1.00 mm, "
             "anti-dive under 0 mm/min, Z motor 2, cutting speed from motors 0x23, tip volts = input x "
             "50.0 (delay: program, up: program"));

  // A second ON is refused while the first is still unanswered, and no second THC_ON goes out.
  thc().onProcessLine(0, true);
  EXPECT_TRUE(hasLog(0, "THC ON ignored: already on"));
  EXPECT_TRUE(received().empty());
}

TEST_F(ThcInProcess, OtherLinesAreLoggedWithTheirFieldsAndRecordedAsScopeEvents) {
  bx_tp_as_sink(tp_)->process_params("LASER", "FREQ", "5000");
  bx_tp_as_sink(tp_)->process_params("LASER", "DUTY", "42.5");
  bx_tp_as_sink(tp_)->process_params("PLASMA", "AMPS", "45");
  bx_tp_as_sink(tp_)->process_params("PLASMA", "GAS", "O2");
  post("VOLTAGE", "118.25");
  // Channel 1 is the laser, 2 the plasma and 0 THC; 5 is unknown and is logged with a question
  // mark. None of these lines may send a datagram.
  thc().onProcessLine(1, true);
  thc().onProcessLine(2, false);
  thc().onProcessLine(5, true);
  // With the setting off even a THC line is only logged and recorded, with the fields posted so
  // far.
  settings().thcEnabled = false;
  thc().onProcessLine(0, true);
  EXPECT_TRUE(hasLog(0, "process LASER ENABLE { FREQ=5000 DUTY=42.5 GAS="));
  EXPECT_TRUE(hasLog(0, " MINPOWER=0 }  [logged, no hardware I/O]"));
  EXPECT_TRUE(hasLog(0, "process PLASMA DISABLE { AMPS=45 GAS=O2 PRESSURE="));
  EXPECT_TRUE(hasLog(0, "process ? ENABLE { unknown channel }  [logged, no hardware I/O]"));
  EXPECT_TRUE(hasLog(0, "process THC ENABLE { VOLTAGE=118.25 AUTOREF=0 DELAY="));
  EXPECT_TRUE(hasLog(0, "}  [ignored: tarvik.thc.enabled is off]"));
  EXPECT_TRUE(received().empty());
  const auto& events = ports_->scopeEvents;
  ASSERT_EQ(events.size(), 4u);
  const struct {
    uint16_t code;
    // Enabling is recorded as code 20 and disabling as 21, with the channel name as text, in the
    // order the lines came.
    const char* text;
  } expected[] = {{20, "LASER"}, {21, "PLASMA"}, {20, "?"}, {20, "THC"}};
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].code, expected[i].code) << i;
    EXPECT_EQ(events[i].text, expected[i].text) << i;
  }
}

TEST_F(ThcInProcess, InchProfilesScaleTheAntiDiveFeed) {
  build({{0, 0}, {1, 1}, {2, 2}}, false);
  // Set after build(), which would have replaced the settings. In an inch profile the feed is
  // converted for the card: 10 x 25.4 = 254 mm/min.
  settings().thcAntiDiveFeed = 10;
  postCut();
  thc().onProcessLine(0, true);
  const auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FLOAT_EQ(getF32(sent[0].data() + 56), 254.0f);
}

struct RefusalCase {
  const char* name;
  std::vector<MapEntry> map;
  // Written to the two screen registers before the ON line; 0 means switched off.
  double torchEnable, thcAllow;
  bool withVoltage;
  // The log code of the refusal, which is what tells the causes apart where the texts are alike.
  int code;
  const char* text;
};

// Each cause must be found before anything is sent, leaving the state Off and the card known not
// to run THC. Motor 16 on Z is treated as no motor at all. When several causes hold, the order of
// the checks decides: with Torch Enable and THC both off, the dry run is the one reported.
TEST_F(ThcInProcess, RefusalsSendNothing) {
  const std::vector<RefusalCase> cases = {
      {"Z motor 16",
       {{0, 0}, {1, 1}, {16, 2}},
       1,
       1,
       true,
       26001,
       "no motor is mapped to the height axis (tarvik.thc.zAxis 2)"},
      {"no Z motor", {{0, 0}, {1, 1}}, 1, 1, true, 26001, "no motor is mapped to the height axis"},
      {"a slave on Z",
       {{0, 0}, {1, 1}, {2, 2}, {3, 2, false}},
       1,
       1,
       true,
       26002,
       "the height axis has a slave"},
      {"reversed Z", {{0, 0}, {1, 1}, {2, 2, true, true}}, 1, 1, true, 26003, "the Z motor is reversed"},
      {"Z without counts per unit",
       {{0, 0}, {1, 1}, {2, 2, true, false, 1.0, 0.0}},
       1,
       1,
       true,
       26011,
       "the Z motor (motor 2) has counts per unit 0 and scale 1"},
      {"Z counts per unit not a number",
       {{0, 0}, {1, 1}, {2, 2, true, false, 1.0, kNaN}},
       1,
       1,
       true,
       26011,
       "the Z motor (motor 2) has counts per unit nan and scale 1"},
      {"Z scale 0",
       {{0, 0}, {1, 1}, {2, 2, true, false, 0.0}},
       1,
       1,
       true,
       26011,
       "the Z motor (motor 2) has counts per unit 1 and scale 0"},
      {"no X/Y", {{2, 2}}, 1, 1, true, 26004, "no X/Y motors are mapped"},
      {"dry run and THC off", {{0, 0}, {1, 1}, {2, 2}}, 0, 0, true, 26005, "dry run (Torch Enable is off)"},
      {"THC off on the screen",
       {{0, 0}, {1, 1}, {2, 2}},
       1,
       0,
       true,
       26006,
       "THC is off on the plasma screen"},
      {"no voltage", {{0, 0}, {1, 1}, {2, 2}}, 1, 1, false, 26007, "no target arc voltage"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new planner for each row also drops the parameters posted by the row before; without that,
    // the row without a voltage would still find 120 V.
    build(c.map);
    write("core/PlasmaStatus/TorchEnable", c.torchEnable);
    write("core/PlasmaStatus/ThcAllow", c.thcAllow);
    if (c.withVoltage) postCut();
    thc().onProcessLine(0, true);
    EXPECT_TRUE(hasLog(c.code, std::string("THC not switched on: ") + c.text));
    EXPECT_EQ(thc().state(), ThcState::Off);
    EXPECT_FALSE(thc().cardMayRunThc());
    EXPECT_TRUE(received().empty());
  }
}

TEST_F(ThcInProcess, NonFiniteRegistersCountAsMissing) {
  // The chart's voltage is infinite: the program's 120 V is used; an infinite
  // trim never reaches the card.
  postCut();
  write("core/PlasmaCutParam/ArcVoltage", kInf);
  write("core/PlasmaStatus/TargetTrim", kInf);
  thc().onProcessLine(0, true);
  ASSERT_EQ(received().size(), 1u);
  // Offset 40 of the block carries the target voltage. An infinite trim added to it would show
  // here.
  EXPECT_FLOAT_EQ(getF32(params().data() + 40), 120.0f);
}

struct AnswerCase {
  const char* name;
  uint32_t bits;
  int32_t code;
  int length;
  ThcState state;
  double thcOn;
  // -1 means that the row has no log line to check.
  int logCode;
  const char* text;
};

// An answer counts only while the request is open. A plain reply and the codes 10300 and 10500
// lead to Active, other codes to Off. An 11-byte answer is consumed but decides nothing, so the
// request stays open.
TEST_F(ThcInProcess, TheCardsAnswerToThcOn) {
  const std::vector<AnswerCase> cases = {
      {"acknowledgement", REPLY_BIT, 0, 12, ThcState::Active, 1, -1, ""},
      {"refusal 10300 counts as acceptance", REPLY_BIT | ERROR_BIT, 10300, 12, ThcState::Active, 1, -1, ""},
      {"refusal 10500 counts as acceptance", REPLY_BIT | ERROR_BIT, 10500, 12, ThcState::Active, 1, -1, ""},
      {"no THC in the firmware", REPLY_BIT | ERROR_BIT, 100, 12, ThcState::Off, 0, 100,
       "THC refused: this controller's firmware has no torch height control - the cut continues at a fixed "
       "height"},
      {"Z busy", REPLY_BIT | ERROR_BIT, 10002, 12, ThcState::Off, 0, 10002,
       "THC refused: the Z motor is disabled or still moving (code 10002) - the cut continues at a fixed "
       "height"},
      {"another code", REPLY_BIT | ERROR_BIT, 4711, 12, ThcState::Off, 0, 4711,
       "THC refused by the controller"},
      {"a refusal too short for its code", REPLY_BIT | ERROR_BIT, 100, 11, ThcState::Requested, 0, -1, ""},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    build({{0, 0}, {1, 1}, {2, 2}});
    postCut();
    thc().onProcessLine(0, true);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_TRUE(answer(c.bits, c.code, c.length));
    EXPECT_EQ(thc().state(), c.state);
    EXPECT_EQ(read("Plasma/ThcOn"), c.thcOn);
    // True for Requested too: from the moment THC_ON is sent until a refusal arrives, the card has
    // to be treated as possibly running THC.
    EXPECT_EQ(thc().cardMayRunThc(), c.state != ThcState::Off);
    if (c.logCode >= 0) {
      EXPECT_TRUE(hasLog(c.logCode, c.text));
      // After a refusal the parameter block falls back to the flags used with THC off: 4, against
      // 6 for a cut that is on.
      EXPECT_EQ(getU32(params().data() + 8), 4u);
    }
  }
}

// The id decides who handles a datagram: a reply with another id, or one too short to hold an id,
// is left to others. An answer to THC_ON is consumed in any state, but changes the state only
// while a request is pending.
TEST_F(ThcInProcess, OtherDatagramsPassAndLateAnswersAreConsumed) {
  uint8_t other[12] = {};
  putHeader(other, 0xC2F1 | REPLY_BIT);
  EXPECT_FALSE(thc().handleRefusal(other, 12));
  EXPECT_FALSE(thc().handleRefusal(other, 4));
  // Unasked (state 0) and duplicate (state 2) answers change nothing.
  EXPECT_TRUE(answer(REPLY_BIT, 0, 12));
  EXPECT_EQ(thc().state(), ThcState::Off);
  switchOn();
  EXPECT_TRUE(answer(REPLY_BIT | ERROR_BIT, 100, 12));
  EXPECT_EQ(thc().state(), ThcState::Active);
  EXPECT_EQ(read("Plasma/ThcOn"), 1.0);
}

TEST_F(ThcInProcess, SilenceEndsTheRequestOnlyAfterMoreThanOneSecond) {
  postCut();
  thc().onProcessLine(0, true);
  ASSERT_EQ(received().size(), 1u);
  // Makes sure that the planner is still busy, so the end seen below comes from the missing answer
  // and not from an idle planner.
  ASSERT_FALSE(bxAPI_tp_is_done(tp_));
  clock_.advanceMs(1000);
  tick();
  EXPECT_EQ(thc().state(), ThcState::Requested) << "exactly 1 s after THC_ON still waits";
  // A single nanosecond past the second ends the wait, which pins the comparison as strictly
  // greater.
  clock_.advanceNs(1);
  tick();
  EXPECT_EQ(thc().state(), ThcState::Off);
  EXPECT_TRUE(hasLog(26008, "THC: no answer from the controller - the cut continues at a fixed height"));
  EXPECT_TRUE(thc().cardMayRunThc()) << "the card may have started THC all the same";
  EXPECT_TRUE(answer(REPLY_BIT, 0, 12)) << "a late answer is consumed";
  EXPECT_EQ(thc().state(), ThcState::Off);
  EXPECT_EQ(read("Plasma/ThcOn"), 0.0);
}

// Follows the hand-back from Active through Releasing and Settling to Off. Z may go back to the
// planner only when the card has worked off its queue, the abort is out and Z stands still;
// earlier, both could command the same motor. The clock stands still, so the time limit plays no
// part.
TEST_F(ThcInProcess, ReleaseWaitsForTheQueueAbortsAndGivesZBackAfterItSettles) {
  switchOn();
  thc().onProcessLine(0, false);
  EXPECT_EQ(thc().state(), ThcState::Releasing);
  EXPECT_TRUE(thc().isHandingBackZ());
  EXPECT_EQ(read("Plasma/ThcOn"), 0.0);
  EXPECT_TRUE(hasLog(0, "THC OFF (end of cut): giving Z back once the controller's queue is empty"));

  // Vectors waiting on the card hold back the abort, as it would cancel the rest of the cut.
  stream_.fifoVectors = 12;
  stream_.cmdLevel = 1;
  tick(3);
  EXPECT_TRUE(received().empty()) << "ABORT_SEQ while the card still had vectors";
  stream_.fifoVectors = 0;
  stream_.cmdLevel = 0;
  // Word 2 belongs to the Z motor, and 0x10 marks it as moving. It is set before the abort so that
  // settling begins with Z in motion.
  stream_.statusWord[2] = 0x10;
  tick();
  const auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 32u);
  EXPECT_EQ(getU32(sent[0].data() + 4), msg::ABORT_SEQ);
  EXPECT_EQ(getI32(sent[0].data() + 8), -1);
  EXPECT_EQ(thc().state(), ThcState::Settling);

  tick(10);  // Z still moving
  EXPECT_EQ(thc().state(), ThcState::Settling);
  stream_.statusWord[2] = 0;
  // Z must be seen at rest for three periods. After two of them nothing may have been given back,
  // so neither the packet flag nor the sync is there yet.
  tick(2);
  EXPECT_EQ(thc().state(), ThcState::Settling);
  EXPECT_EQ(stream_.packetFlags, 0u);
  EXPECT_EQ(stream_.syncs, 0);
  tick();
  EXPECT_EQ(thc().state(), ThcState::Off);
  EXPECT_FALSE(thc().cardMayRunThc());
  EXPECT_EQ(stream_.packetFlags & 0x08u, 0x08u);
  EXPECT_EQ(stream_.syncs, 1) << "the planner takes Z where it stands";
  EXPECT_TRUE(hasLog(0, "THC OFF: Z given back at 0.000"));
  EXPECT_FALSE(thc().isHandingBackZ());
}

// Both waits are bounded, so a card that never becomes quiet cannot hold Z for good. The queue
// gets one second by the clock and is cut off at exactly 1 s, unlike the wait for an answer, which
// needs more than that. Settling is limited by 100 ticks and not by time.
TEST_F(ThcInProcess, ABusyQueueIsAbortedAfterASecondAndAMovingZGivenBackAfter100Periods) {
  switchOn();
  thc().onProcessLine(0, false);
  stream_.fifoVectors = 50;
  clock_.advanceNs(999'999'999);
  tick();
  EXPECT_EQ(thc().state(), ThcState::Releasing);
  EXPECT_TRUE(received().empty());
  clock_.advanceNs(1);
  tick();
  EXPECT_TRUE(hasLog(0, "THC: the controller's queue did not empty in time - cancelling anyway"));
  ASSERT_EQ(thc().state(), ThcState::Settling);
  const auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(idOf(sent[0]), msg::ABORT_SEQ);
  // Set only after the abort, and never cleared: the 100th tick gives Z back although it still
  // reports motion.
  stream_.statusWord[2] = 0x10;
  tick(99);
  EXPECT_EQ(thc().state(), ThcState::Settling);
  tick();
  EXPECT_EQ(thc().state(), ThcState::Off);
}

TEST_F(ThcInProcess, AnIdlePlannerEndsTheCutAfterThreePeriods) {
  switchOn();
  ASSERT_FALSE(bxAPI_tp_is_done(tp_));
  // Ten periods with a busy planner change nothing, so the count of three below can start only
  // with the planner done.
  tick(10);
  EXPECT_EQ(thc().state(), ThcState::Active);
  bxAPI_tp_mark_done(tp_);
  ASSERT_TRUE(bxAPI_tp_is_done(tp_));
  tick(2);
  EXPECT_EQ(thc().state(), ThcState::Active);
  tick();
  EXPECT_EQ(thc().state(), ThcState::Releasing);
  EXPECT_TRUE(hasLog(0, "THC: the program ended with THC still on (Stop or an error)"));
  EXPECT_TRUE(hasLog(0, "THC OFF (program ended)"));
}

// While disarmed the control only drops its own state and sends nothing. It keeps in mind that the
// card may still run THC, and the next arming pays that debt with one abort, after which the mark
// is cleared.
TEST_F(ThcInProcess, DisarmDropsTheCutAndTheNextArmingAbortsTheCard) {
  switchOn();
  ports_->driveArmed = false;
  tick();
  EXPECT_TRUE(hasLog(0, "THC dropped: the machine was disabled or faulted"));
  EXPECT_EQ(thc().state(), ThcState::Off);
  EXPECT_EQ(read("Plasma/ThcOn"), 0.0);
  EXPECT_TRUE(thc().cardMayRunThc());
  EXPECT_TRUE(received().empty());
  ports_->driveArmed = true;
  thc().onDriveArmed();
  const auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(getU32(sent[0].data() + 4), msg::ABORT_SEQ);
  EXPECT_FALSE(thc().cardMayRunThc());
  thc().onDriveArmed();
  EXPECT_TRUE(received().empty()) << "a second arming aborts nothing";
}

// The state alone does not decide whether an OFF line needs a release: here it is already Off, yet
// the mark that the card may run THC is enough to enter Releasing. The voltages are cleared, so
// the screen does not show old readings.
TEST_F(ThcInProcess, OfflineKeepsTheCardsThcInMindAndAnOffLineStillReleases) {
  switchOn();
  write("Plasma/TipVolts", 118);
  thc().onControllerOffline();
  EXPECT_EQ(thc().state(), ThcState::Off);
  EXPECT_TRUE(thc().cardMayRunThc());
  EXPECT_EQ(read("Plasma/TipVolts"), 0.0);
  // Back online, the cut's OFF line arrives before any arming: release anyway.
  thc().onProcessLine(0, false);
  EXPECT_EQ(thc().state(), ThcState::Releasing);
}

// Walks one block through three situations. The flags at offset 8 are 4 with THC off, 6 with it on
// and 7 with auto-reference, and the target voltage at offset 40 is 0 until a cut is on.
TEST_F(ThcInProcess, ThcParamsFollowTheStateTrimAndSettings) {
  auto f32 = [](const std::array<uint8_t, 48>& b, int at) { return getF32(b.data() + at); };
  settings().thcAutoRefSamples = 5;
  auto off = params();
  EXPECT_EQ(getU32(off.data()), FRAME_MAGIC);
  EXPECT_EQ(getU32(off.data() + 4), msg::THC_PARAMS);
  EXPECT_EQ(getU32(off.data() + 8), 4u);
  EXPECT_EQ(f32(off, 16), 10.0f) << "5 samples or fewer are sent as 10";
  EXPECT_EQ(f32(off, 20), 3.0f);
  EXPECT_EQ(f32(off, 24), 25.0f);
  EXPECT_EQ(f32(off, 28), 30.0f);
  EXPECT_EQ(f32(off, 32), 5.0f);
  EXPECT_EQ(f32(off, 36), 50.0f);
  EXPECT_EQ(f32(off, 40), 0.0f);
  EXPECT_EQ(f32(off, 44), 30.0f);

  // The program's deadband replaces the profile's 5 V at offset 32 once the cut is on.
  post("DEADBAND", "3");
  switchOn();
  struct TrimCase {
    double trim;
    float target;
  };
  // The trim is added to 120 V: 4.5 gives 124.5, and -200 would give -80 and is held at 0. A NaN
  // trim counts as none.
  for (const TrimCase& c : std::vector<TrimCase>{{0, 120}, {4.5, 124.5}, {-200, 0}, {kNaN, 120}}) {
    write("core/PlasmaStatus/TargetTrim", c.trim);
    const auto on = params();
    EXPECT_EQ(getU32(on.data() + 8), 6u);
    EXPECT_EQ(f32(on, 32), 3.0f);
    EXPECT_EQ(f32(on, 40), c.target) << "trim " << c.trim;
  }
  settings().thcRecoveryPct = 60;
  // The setting of 60 is cut to the 30 seen at offset 28, the share used for the anti-dive.
  EXPECT_EQ(f32(params(), 24), 30.0f) << "recovery never above the anti-dive";

  build({{0, 0}, {1, 1}, {2, 2}});
  write("core/PlasmaStatus/AutoVolts", 1);
  write("core/PlasmaStatus/TargetTrim", 7);
  postCut();
  // No answer is given here, so the state is only Requested. The block already carries the flags
  // of the cut.
  thc().onProcessLine(0, true);
  const auto autoRef = params();
  EXPECT_EQ(getU32(autoRef.data() + 8), 7u);
  EXPECT_EQ(f32(autoRef, 40), 120.0f) << "no trim with auto-reference";

  settings().thcEnabled = false;
  std::array<uint8_t, 48> none{};
  EXPECT_FALSE(thc().buildThcParams(none.data()));
}

TEST_F(ThcInProcess, StateBitsAndVoltagesReachTheRegisters) {
  thc().publishStateBits((1u << 25) | (1u << 28) | (1u << 29) | (1u << 31));
  EXPECT_EQ(read("Plasma/AutoRefSampling"), 1.0);
  EXPECT_EQ(read("Plasma/AntiDiveFeed"), 0.0);
  EXPECT_EQ(read("Plasma/HeightMotion"), 1.0);
  EXPECT_EQ(read("Plasma/TorchUp"), 0.0);
  EXPECT_EQ(read("Plasma/TorchDown"), 1.0);

  // The status slots are integers that carry the bit pattern of a float. Copying the bytes keeps
  // it, whereas a cast would turn 117.25 into 117.
  auto bits = [](float f) {
    int32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
  };
  std::array<int32_t, kStatusMotors> raw{};
  raw[17] = bits(117.25f);
  raw[18] = bits(120.0f);
  raw[19] = bits(121.5f);
  // The mask says which slots are fresh: 17 is the last good voltage, 18 the reference and 19 the
  // tip.
  thc().publishVoltages((1u << 17) | (1u << 18) | (1u << 19), raw.data());
  EXPECT_EQ(read("Plasma/LastGoodVolts"), 117.25);
  EXPECT_EQ(read("Plasma/RefVolts"), 120.0);
  EXPECT_EQ(read("Plasma/TipVolts"), 121.5);
  raw[19] = bits(std::numeric_limits<float>::quiet_NaN());
  raw[18] = bits(std::numeric_limits<float>::infinity());
  raw[17] = bits(99.0f);
  // Slot 17 holds a valid 99 V, but its bit is left out, so the value must not be taken.
  thc().publishVoltages(1u << 19 | 1u << 18, raw.data());
  EXPECT_EQ(read("Plasma/TipVolts"), 121.5) << "a garbled voltage keeps the last one";
  EXPECT_EQ(read("Plasma/RefVolts"), 120.0);
  EXPECT_EQ(read("Plasma/LastGoodVolts"), 117.25) << "bit 17 clear: not written";
}

TEST_F(ThcInProcess, RegistersExistOnlyWithThcEnabled) {
  EXPECT_NE(reg("Plasma/DividerRatio"), nullptr);
  EXPECT_EQ(read("Plasma/DividerRatio"), 50.0);
  EXPECT_EQ(read("Plasma/AutoVoltVarV"), 3.0);
  BxTPConfig tpConfig;
  BxTP* other = bxAPI_tp_create(tpConfig);
  {
    // Settings stay at their defaults here. The inner block ends the control and ports before the
    // planner they point to is destroyed.
    bxtest::ThcPortsDouble plainPorts;
    plainPorts.plannerHandle = other;
    plainPorts.ioHandle = bxAPI_tp_io(other);
    ThcControl plain(plainPorts, clock_);
    plain.registerIo(bxAPI_tp_io(other));
    EXPECT_EQ(bxAPI_io_find_point_path(bxAPI_tp_io(other), "Plasma/ThcOn", nullptr), nullptr);
    std::array<uint8_t, 48> block{};
    EXPECT_FALSE(plain.buildThcParams(block.data()));
  }
  bxAPI_tp_destroy(other);
}

// ---------------------------------------------------------------- parameters and saver

class ThcParameters : public ThcInProcess {
 protected:
  // The base must run first, as the profile path is attached to its planner. Calling build() in
  // these tests would lose the path.
  void SetUp() override {
    ThcInProcess::SetUp();
    profile_ = (dir_.path() / "machine.json").string();
    // Only "enabled" is present, so the saver has to add the keys it writes. The temporary stream
    // closes at the end of the statement, so the file is complete before the planner learns its
    // path.
    std::ofstream(profile_) << "{ \"config_version\": 1, \"tarvik\": { \"thc\": { \"enabled\": true } } }\n";
    bxAPI_tp_set_config_path(tp_, profile_.c_str());
  }
  std::string profileText() {
    std::ifstream in(profile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A plain text search for the first quoted key, reading the number after its colon. It relies on
  // the key occurring once in the file. A missing key gives NaN, which equals nothing, so the
  // comparison fails.
  double saved(const std::string& key) {
    // The file as written, read fresh (not the store's cached document).
    std::string text = profileText();
    const size_t at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return kNaN;
    return std::strtod(text.c_str() + text.find(':', at) + 1, nullptr);
  }
  // Saving does not happen within the tick, so a test has to wait before it reads the file. The
  // count is a running total for the control, not the number since the last call.
  bool waitForWrites(uint64_t n) {
    return waitFor([&] { return thc().profileWrites() >= n; }, 10);
  }
  // TearDown() has already destroyed the control when this member goes, so no saver is left to
  // write into a directory that is being removed.
  bxtest::TempDir dir_;
  std::string profile_;
};

struct ClampCase {
  const char* reg;
  double written;
  double kept;
  const char* key;
};

// The rows share one planner and depend on their order: the last one writes NaN to DividerRatio
// and expects the 200 that the first row left. Infinity is held to the upper limit, 12.5 samples
// are rounded to 13, and the recovery of 80 is cut to the anti-dive's 30.
TEST_F(ThcParameters, EditsAreClampedWrittenBackLoggedAndSaved) {
  const std::vector<ClampCase> cases = {
      {"DividerRatio", 500, 200, "tipMultiplier"},  {"AutoVoltSamples", 12.5, 13, "autoRefSamples"},
      {"AutoVoltSamples", 3, 6, "autoRefSamples"},  {"AntiDiveRecovPct", 80, 30, "recoveryPct"},
      {"CorrectionSpeed", -4, 1, "speedPct"},       {"AutoVoltVarV", kInf, 50, "autoRefVarV"},
      {"DividerRatio", kNaN, 200, "tipMultiplier"},
  };
  uint64_t writes = 0;
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(std::string(c.reg) + " " + std::to_string(c.written));
    write(std::string("Plasma/") + c.reg, c.written);
    tick();
    EXPECT_EQ(read(std::string("Plasma/") + c.reg), c.kept);
    EXPECT_TRUE(hasLog(0, "Plasma: " + std::string(c.reg) + " set to " + formatTwoDecimals(c.kept)));
    // Every row causes exactly one more write, even the NaN row, whose value is replaced and saved
    // again.
    ASSERT_TRUE(waitForWrites(++writes));
    EXPECT_EQ(saved(c.key), c.kept);
  }
  EXPECT_EQ(settings().thcTipMultiplier, 200.0);
  // The edit reaches not only the settings but also offset 36 of the block for the card.
  EXPECT_FLOAT_EQ(getF32(params().data() + 36), 200.0f);
  // Unchanged registers are not saved again.
  tick(3);
  EXPECT_EQ(thc().profileWrites(), writes);
}

// All changes found in one tick go into the file together. Stopping the saver completes what is
// queued before it returns, so the file can be read right after it without waiting.
TEST_F(ThcParameters, EditsOfOnePeriodAreOneWriteAndAStopSavesWhatIsQueued) {
  write("Plasma/DividerRatio", 60);
  write("Plasma/DeadbandV", 4);
  write("Plasma/CorrectionSpeed", 40);
  write("Plasma/CorrectionAccel", 100);
  write("Plasma/AntiDiveSpeed", 900);
  tick();
  ASSERT_TRUE(waitForWrites(1));
  tick();
  // The stop saves whatever is queued: a second write would show here.
  thc().stopSettingsSaver();
  EXPECT_EQ(thc().profileWrites(), 1u);
  EXPECT_EQ(saved("antiDiveFeed"), 900.0);

  write("Plasma/AutoVoltVarV", 7);
  write("Plasma/AntiDiveJumpPct", 45);
  tick();
  thc().stopSettingsSaver();
  EXPECT_EQ(saved("autoRefVarV"), 7.0);
  EXPECT_EQ(saved("operatingPct"), 45.0);
  // A later edit starts a new saver.
  write("Plasma/DeadbandV", 9);
  tick();
  thc().stopSettingsSaver();
  EXPECT_EQ(saved("deadbandV"), 9.0);
}

// Without a profile path the edit still reaches the settings. The operator is told that it will
// not be kept, and no write is counted.
TEST_F(ThcParameters, WithoutAProfileTheEditStillTakesEffect) {
  bxAPI_tp_set_config_path(tp_, nullptr);
  write("Plasma/DeadbandV", 8);
  tick();
  EXPECT_TRUE(hasLog(0, "Plasma: the setting is in use, but there is no profile to save it to"));
  EXPECT_EQ(settings().thcDeadbandV, 8.0);
  EXPECT_EQ(thc().profileWrites(), 0u);
}

}  // namespace
}  // namespace drivertest
