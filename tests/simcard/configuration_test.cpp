// Downloads to the simulated card: what it refuses, what it keeps, and every
// departure from the message layouts counted as a violation with its text.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "card_fixture.h"

namespace simtest {
namespace {

using bx::simcard::CardCore;
using bx::simcard::SimCardConfig;

// Small counts put the first invalid index close by: motors 0-3 exist and motor 4 does not, and
// analog output 2 is already one too many.
SimCardConfig small_card() {
  SimCardConfig c;
  c.motors = 4;
  c.encoders = 4;
  c.dacs = 2;
  c.stepgens = 4;
  return c;
}

// A refusal is a proper answer to a well-formed message, so each row expects its code and still no
// violations. The code -1 means the card accepted the record.
TEST_F(CardTest, AxisConfigRefusals) {
  struct Case {
    const char* name;
    std::function<void(AxisCfg&)> change;
    bool armed_first;
    int64_t code;
  };
  // The two enabled rows belong together: the card refuses a change to a live axis but accepts the
  // identical record again. In the last row output type 0 leaves the output id of 40 unchecked.
  const Case cases[] = {
      {"wrong signature", [](AxisCfg& a) { a.signature = 0x123456; }, false, 102},
      {"motor beyond the count", [](AxisCfg& a) { a.motor = 4; }, false, 101},
      {"step generator beyond the count", [](AxisCfg& a) { a.output_id = 4; }, false, 504},
      {"analog output beyond the count", [](AxisCfg& a) { a.output_type = 2, a.output_id = 2; }, false, 504},
      {"backlash without a speed", [](AxisCfg& a) { a.backlash = 10; }, false, 502},
      {"a changed record while enabled", [](AxisCfg& a) { a.velocity = 200; }, true, 500},
      {"the same record while enabled", [](AxisCfg&) {}, true, -1},
      {"an unused channel", [](AxisCfg& a) { a.output_type = 0, a.source = 0, a.output_id = 40; }, false, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Replaces card and client, so no row inherits a configuration or an armed axis from the one
    // before.
    start(small_card());
    ASSERT_TRUE(client->open_session());
    AxisCfg a;
    // The unchanged record has to be on the card before arming, so that the later download has
    // something to be compared with. Mask 0x1 arms motor 0, the default motor of AxisCfg.
    if (k.armed_first) {
      ASSERT_EQ(refusal_code(*client->request(axis_cfg(a))), -1);
      ASSERT_EQ(refusal_code(*client->request(enable_drive(true, 0x1235, 0x1))), -1);
    }
    k.change(a);
    const auto r = client->request(axis_cfg(a));
    ASSERT_TRUE(r);
    EXPECT_EQ(refusal_code(*r), k.code);
    EXPECT_EQ(violations(), 0u);
  }
}

// Nearly every field gets a value of its own, and motor and output ids differ, so a field read
// from the wrong offset shows up as a mismatch.
TEST_F(CardTest, AxisConfigKeepsTheFieldsTheCardRunsOn) {
  start(small_card());
  ASSERT_TRUE(client->open_session());
  AxisCfg a;
  a.motor = 2;
  a.output_id = 3;
  a.source = 3;
  a.scale = 800;
  a.acceleration = 250;
  a.velocity = 42;
  // 0x8005 is above the int16_t maximum of 32767 and needs the cast; the check below converts back
  // to uint16_t to compare the same bits.
  a.limit_lo = static_cast<int16_t>(0x8005);
  a.limit_hi = 6;
  a.home_sensor = 7;
  a.amp_enable = 4;
  a.backlash = 10;
  a.backlash_speed = 3;
  ASSERT_EQ(refusal_code(*client->request(axis_cfg(a))), -1);
  // The second message carries a different following-error limit, 777 against the 10000 of the
  // axis record, which shows that the value comes from this download.
  ASSERT_EQ(refusal_code(*client->request(axis_pid(2, 777))), -1);
  card->inspect([](const CardCore& core) {
    const auto& m = core.state().motors[2];
    ASSERT_TRUE(m.axis.present);
    EXPECT_EQ(m.axis.source, 3);
    EXPECT_EQ(m.axis.output_type, 1);
    EXPECT_EQ(m.axis.output_id, 3);
    EXPECT_FLOAT_EQ(m.axis.scale, 800);
    EXPECT_FLOAT_EQ(m.axis.acceleration, 250);
    EXPECT_FLOAT_EQ(m.axis.velocity, 42);
    EXPECT_EQ(static_cast<uint16_t>(m.axis.limit_lo), 0x8005);
    EXPECT_EQ(m.axis.limit_hi, 6);
    EXPECT_EQ(m.axis.home_sensor, 7);
    EXPECT_EQ(m.axis.amp_enable, 4);
    EXPECT_EQ(m.axis.backlash, 10);
    EXPECT_TRUE(m.pid.present);
    EXPECT_EQ(m.pid.mfe, 777);
  });
  EXPECT_EQ(violations(), 0u);
}

TEST_F(CardTest, MiscConfigNamesTheCardsEncoderCountWhenItDiffers) {
  start(small_card());
  ASSERT_TRUE(client->open_session());
  const auto wrong = client->request(misc_config(2));
  ASSERT_TRUE(wrong);
  // The refusal carries the card's own count in its upper half and code 101 in its lower: 4 *
  // 65536 + 101 = 262245. A host can read the right count from it.
  EXPECT_EQ(refusal_code(*wrong), (4 << 16) | 101);
  EXPECT_EQ(refusal_code(*client->request(misc_config(4))), -1);
  EXPECT_EQ(refusal_code(*client->request(spindle_cfg_empty())), -1);
  card->inspect([](const CardCore& core) {
    EXPECT_TRUE(core.state().misc.present);
    EXPECT_EQ(core.state().misc.encoder_count, 4);
    // Index 3 is the last of four entries, at byte 24 + 2 * 4 + 2 * 3 = 38, so it is right only if
    // the array's start was worked out from the count.
    EXPECT_EQ(core.state().misc.debounce[3], 5);
    EXPECT_EQ(core.state().spindles.count, 1);
  });
  EXPECT_EQ(violations(), 0u);
}

TEST_F(CardTest, LaserSettingsNeedFirmwareThatKnowsThem) {
  struct Case {
    uint8_t generation;
    uint16_t firmware;
    int64_t code;
  };
  // 0x1101 and 0x1100 sit on either side of the limit for generation 1; the generation 0 card is
  // refused with the same code, 100.
  for (const Case& k : {Case{1, 0x1101, -1}, Case{1, 0x1100, 100}, Case{0, 0x0746, 100}}) {
    SimCardConfig c = small_card();
    c.generation = k.generation;
    c.firmware = k.firmware;
    start(c);
    ASSERT_TRUE(client->open_session());
    Bytes laser = frame(0x9145, 16);
    for (size_t at = 8; at < 16; at += 2) put16(laser, at, 0xFFFF);
    EXPECT_EQ(refusal_code(*client->request(laser)), k.code) << std::hex << k.firmware;
  }
}

// These messages bring no reply to wait for, so the test sends all three and then watches the
// card's state until their effects appear.
TEST_F(CardTest, UnansweredSettersChangeTheCard) {
  start(small_card());
  ASSERT_TRUE(client->open_session());
  Bytes pos = frame(0xB14B, 32);
  put32(pos, 8, 1);
  putf(pos, 12, 1234.5f);
  Bytes ao = frame(0xB11E, 16);
  put32(ao, 8, 1);
  putf(ao, 12, -2.5f);
  // The encoder's number is part of the message id: 0xB132 + 3 addresses encoder 3, and the body
  // stays zero.
  const Bytes zero = frame(0xB132 + 3, 32);
  ASSERT_TRUE(client->send(pos));
  ASSERT_TRUE(client->send(ao));
  ASSERT_TRUE(client->send(zero));
  ASSERT_TRUE(card->wait_until(
      [](const CardCore& core) {
        // Exact comparison works because 1234.5 and -2.5 have exact float representations.
        return core.state().motors[1].actual == 1234.5 && core.state().analog_out[1] == -2.5f &&
               core.state().encoder_zeroed[3] == 1;
      },
      kDeadlineMs));
  EXPECT_EQ(violations(), 0u);
}

// Each malformed message is one violation under a text that names it.
TEST_F(CardTest, LayoutViolationsAreCountedWithTheirText) {
  struct Case {
    Bytes datagram;
    std::string text;
  };
  // Takes its datagram by value and returns the altered copy. It overwrites four bytes, so a write
  // at 8 also clears or sets the halfword at 10.
  auto with = [](Bytes b, size_t at, uint32_t v) {
    put32(b, at, v);
    return b;
  };
  Bytes short_session = set_session_id(0x1235, 5);
  short_session.pop_back();
  Bytes odd_accel = axis_cfg({});
  // Only the copy at 148 changes; byte 144 still holds 500, so the two no longer agree.
  putf(odd_accel, 148, 1.0f);
  Bytes nan_scale = axis_cfg({});
  putf(nan_scale, 140, std::numeric_limits<float>::quiet_NaN());
  Bytes bad_polarity = misc_config(4);
  // Byte 24 is the first encoder's polarity, and 0 is neither +1 nor -1.
  put16(bad_polarity, 24, 0);
  Bytes word10 = enable_drive(false, 0x1235, 0);
  put16(word10, 10, 0);
  Bytes ao = frame(0xB11E, 16);
  put32(ao, 8, 5);
  const Case cases[] = {
      {short_session, "SET_SESSION_ID is 31 bytes, expected 32"},
      {with(set_session_id(0x1235, 5), 24, 1), "SET_SESSION_ID: reserved (bytes 20-31) not zero"},
      {set_session_id(0x1234, 5), "SET_SESSION_ID: session id is even"},
      {set_session_id(0x1235, 1), "SET_SESSION_ID: status period below 2 ms"},
      {set_session_id(0x1235, 5, 0x12345678), "SET_SESSION_ID: unknown host word"},
      {with(frame(0x9091, 12), 8, 7), "IDENTIFY: word 8 (bytes 8-11) not zero"},
      {word10, "ENABLE_DRIVE: word 10 is not 1"},
      {odd_accel, "SET_AXIS_CFG: the two accelerations differ"},
      {with(axis_cfg({}), 160, 0), "SET_AXIS_CFG: travel limits at 156 and 160 are not the full range"},
      {with(axis_cfg({}), 60, 1), "SET_AXIS_CFG: reserved (bytes 48-83) not zero"},
      {with(axis_cfg({}), 84, 5), "SET_AXIS_CFG: following-error limits at 84 and 168 differ"},
      {nan_scale, "SET_AXIS_CFG: a number that is not finite at byte 140"},
      {with(axis_pid(1), 100, 9), "SET_AXIS_PID: reserved (bytes 88-207) not zero"},
      {bad_polarity, "MISC_CONFIG: an encoder polarity is not +1 or -1"},
      {with(misc_config(4), 12, 1), "MISC_CONFIG: unknown flag bits"},
      {ao, "SET_ANALOG_OUT: channel 5 is not on this card"},
      {with(frame(0xB14B, 32), 8, 9), "SET_AXISPOS: motor 9 is not on this card"},
      {with(frame(0xB132, 32), 20, 1), "ZERO_ENCODER: body (bytes 8-31) not zero"},
      {with(spindle_cfg_empty(), 8, 0), "SET_SPINDLE_CFG: spindle count outside 1-12"},
      {with(spindle_cfg_empty(), 10, 7), "SET_SPINDLE_CFG: spindle 0 has an unknown kind"},
      {with(axis_cfg({}), 4, 0x4000C0E7), "a request's id word carries bits beyond the message id"},
      {Bytes{0xBB, 0x21, 0x43}, "datagram shorter than its 8-byte header"},
      {Bytes(12, 0x11), "datagram without the frame magic"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // A fresh card for each case starts the violation count at zero, which the exact count below
    // relies on.
    start(small_card());
    // Every case but the session's own runs inside a session.
    if (k.text.rfind("SET_SESSION_ID", 0) != 0) {
      ASSERT_TRUE(client->open_session());
    }
    // Sent without awaiting an answer, since the violation counter and not a reply tells when the
    // card has dealt with the datagram.
    ASSERT_TRUE(client->send(k.datagram));
    ASSERT_TRUE(
        card->wait_until([](const CardCore& core) { return core.counters().violations > 0; }, kDeadlineMs));
    card->inspect([&](const CardCore& core) {
      // The count of one, the expected text being present and the loop over all texts together
      // prove that a single fault is reported once and under no second name.
      EXPECT_EQ(core.counters().violations, 1u);
      EXPECT_EQ(core.violation_texts().count(k.text), 1u);
      for (const auto& [text, n] : core.violation_texts()) EXPECT_EQ(text, k.text);
    });
  }
}

}  // namespace
}  // namespace simtest
