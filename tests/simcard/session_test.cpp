// Identity, session, arming and the status stream of the simulated card, as a
// host sees them on the wire.

#include <gtest/gtest.h>

#include <cmath>

#include "card_fixture.h"

namespace simtest {
namespace {

using bx::simcard::SimCardConfig;

// Each field gets a value of its own, so one written at another's offset shows up. With no
// identify_address set, the reply carries the loopback address the card is reached at.
TEST_F(CardTest, IdentifyReplyCarriesTheCardsIdentity) {
  SimCardConfig c;
  c.board_id = 0x5A20;
  c.firmware = 0x0746;
  c.fpga = 0x747E;
  c.serial = 0x01020304;
  c.generation = 0;
  c.word20 = 0x0102;
  start(c);
  const auto r = client->request(identify());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 32u);
  EXPECT_EQ(u32(*r, 0), kMagic);
  EXPECT_EQ(u32(*r, 4), 0x9091u | kReply);
  EXPECT_EQ((std::vector<uint8_t>(r->begin() + 8, r->begin() + 12)), (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(u16(*r, 12), 0x0746);
  EXPECT_EQ(u16(*r, 14), 0x5A20);
  EXPECT_EQ(u32(*r, 16), 0x01020304u);
  EXPECT_EQ(u16(*r, 20), 0x0102);
  EXPECT_EQ(u16(*r, 22), 0x747E);
  EXPECT_EQ(r->at(30), 0);
  EXPECT_EQ(r->at(31), 0);  // generation
  EXPECT_EQ(violations(), 0u);

  // In its bootloader: the marker, no address and no board; then an address field of the test's choice.
  card->update_config([](SimCardConfig& k) { k.bootloader = true; });
  const auto boot = client->request(identify());
  ASSERT_TRUE(boot);
  EXPECT_EQ(u32(*boot, 8), 0u);
  EXPECT_EQ(u16(*boot, 14), 0);
  EXPECT_EQ(boot->at(30), 0xAA);
  EXPECT_EQ(boot->at(31), 0x55);
  // The bootloader answers nothing else.
  ASSERT_TRUE(client->send(set_session_id(0x1235, 5)));
  // Silence is the expected result, so the request is sent without waiting for a reply and the
  // test then listens 300 ms for one.
  EXPECT_FALSE(client->await(0xC198, 300));

  // Both settings change in one update. The reply then carries the configured address, although
  // the card is still reached where it was.
  card->update_config([](SimCardConfig& k) {
    k.bootloader = false;
    k.identify_address = "10.77.0.9";
  });
  const auto moved = client->request(identify());
  ASSERT_TRUE(moved);
  EXPECT_EQ((std::vector<uint8_t>(moved->begin() + 8, moved->begin() + 12)),
            (std::vector<uint8_t>{10, 77, 0, 9}));
}

TEST_F(CardTest, SessionReplyHoldsKeyCountsFirmwareAndTick) {
  struct Case {
    uint8_t generation;
    uint16_t firmware;
    bool other_key;
    uint32_t key;
    uint32_t firmware_word;
    uint32_t valid;
  };
  // Two keys, and which one is reported turns on both generation and other_key: setting other_key
  // makes either generation report the key the other reports by default. Generation 0 also leaves
  // the firmware word and its valid flag at 0, though a firmware is configured.
  const Case cases[] = {
      {1, 0x1101, false, 0x5BC1A7E3, 0x1101, 1},
      {1, 0x1101, true, 0x3A9D0C41, 0x1101, 1},
      {0, 0x0746, false, 0x3A9D0C41, 0, 0},
      {0, 0x0746, true, 0x5BC1A7E3, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "generation " << int{k.generation} << " other key " << k.other_key);
    SimCardConfig c;
    c.generation = k.generation;
    c.firmware = k.firmware;
    // Five different counts, so that two fields swapped in the reply cannot pass.
    c.motors = 6;
    c.encoders = 4;
    c.adcs = 3;
    c.dacs = 2;
    c.stepgens = 5;
    c.tick_us = 0.025f;
    start(c);
    card->set_other_key(k.other_key);
    const auto r = client->request(set_session_id(0x1235, 13));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 112u);
    EXPECT_EQ(u32(*r, 4), 0xC198u | kReply);
    EXPECT_EQ(u32(*r, 8), k.key);
    EXPECT_EQ(i32(*r, 12), 6);
    EXPECT_EQ(i32(*r, 16), 4);
    EXPECT_EQ(i32(*r, 20), 3);
    EXPECT_EQ(i32(*r, 24), 2);
    EXPECT_EQ(i32(*r, 28), 5);
    EXPECT_EQ(u32(*r, 48), k.firmware_word);
    EXPECT_EQ(u32(*r, 52), k.valid);
    EXPECT_FLOAT_EQ(f32(*r, 108), 0.025f);
    EXPECT_EQ(violations(), 0u);
  }
}

// Only the host word differs between the two requests. In legacy mode 0x60025A10 is refused with
// code 512, while 0x40025A10 gets the full 112-byte reply; refusal_code gives -1 for a reply that
// refuses nothing.
TEST_F(CardTest, LegacyCardRefusesTheCurrentHostWordOnly) {
  SimCardConfig c;
  c.legacy_mode = true;
  start(c);
  const auto current = client->request(set_session_id(0x1235, 5, 0x60025A10));
  ASSERT_TRUE(current);
  EXPECT_EQ(u32(*current, 4), 0xC198u | kReply | kError);
  EXPECT_EQ(refusal_code(*current), 512);
  const auto legacy = client->request(set_session_id(0x1235, 5, 0x40025A10));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(refusal_code(*legacy), -1);
  EXPECT_EQ(legacy->size(), 112u);

  // A card of today takes both forms.
  start();
  EXPECT_TRUE(client->request(set_session_id(0x1235, 5, 0x40025A10)));
  EXPECT_EQ(refusal_code(*client->request(set_session_id(0x1235, 5, 0x60025A10))), -1);
}

TEST_F(CardTest, RefusalsBeforeASessionAndForUnknownIds) {
  start();
  struct Case {
    Bytes request;
    int64_t code;
  };
  // The first three are known requests and fail with 351 for want of a session, even the arming
  // that names 0x1235. The last two ids are unknown and give 100 instead, so the id is judged
  // before the session.
  const Case cases[] = {
      {enable_drive(true, 0x1235, 1), 351},
      {axis_cfg({}), 351},
      {misc_config(4), 351},
      {frame(0x1234, 12), 100},
      {frame(0xC0FF, 40), 100},
  };
  for (const Case& k : cases) {
    const auto r = client->request(k.request);
    ASSERT_TRUE(r);
    // A refusal carries the low 16 bits of the request's id, with the reply and error bits added.
    EXPECT_EQ(u32(*r, 4), (u32(k.request, 4) & 0xFFFF) | kReply | kError);
    EXPECT_EQ(refusal_code(*r), k.code) << std::hex << u32(k.request, 4);
  }
  // Unknown ids stay unknown with a session.
  ASSERT_TRUE(client->open_session());
  EXPECT_EQ(refusal_code(*client->request(frame(0x1234, 12))), 100);
}

TEST_F(CardTest, ArmRefusalsInTheirOrder) {
  SimCardConfig c;
  c.motors = 4;
  struct Case {
    const char* name;
    bool keylock, estop;
    uint32_t session;
    uint16_t mask;
    bool shared_output;
    int64_t code;
  };
  // The first rows break several rules at once, and the code shows which is checked first: a wrong
  // session wins over key-lock and E-stop, key-lock over E-stop. The later refusals break one rule
  // each. Mask 0x10 asks for motor 4, where four motors run from 0 to 3.
  const Case cases[] = {
      {"another session", true, true, 0x9999, 0x1, false, 351},
      {"key-lock before E-stop", true, true, 0x1235, 0x1, false, 512},
      {"E-stop", false, true, 0x1235, 0x1, false, 400},
      {"motor beyond the count", false, false, 0x1235, 0x10, false, 504},
      {"two motors on one output", false, false, 0x1235, 0x3, true, 515},
      {"armed", false, false, 0x1235, 0x3, false, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start(c);
    ASSERT_TRUE(client->open_session(0x1235));
    for (int m = 0; m < 2; ++m) {
      AxisCfg a;
      a.motor = m;
      // Two motors may be configured on output 2 without a refusal; the clash is only reported
      // when both are armed.
      a.output_id = k.shared_output ? 2 : m;
      ASSERT_EQ(refusal_code(*client->request(axis_cfg(a))), -1);
    }
    // Set after the session is open and the axes are configured, so those steps are not what the
    // row's code comes from.
    card->set_keylock(k.keylock);
    card->set_estop(k.estop);
    const auto r = client->request(enable_drive(true, k.session, k.mask));
    ASSERT_TRUE(r);
    EXPECT_EQ(refusal_code(*r), k.code);
    const bool armed = k.code < 0;
    EXPECT_TRUE(
        card->wait_until([&](const auto& core) { return core.state().drive_on == armed; }, kDeadlineMs));
    if (armed) {
      // The status shows the drive on; a disarm and a new session each drop it.
      client->clear_seen();
      // Bit 0 of the word at byte 8 is the drive-on flag in SYSTEM_STATUS.
      ASSERT_TRUE(client->collect_until(
          [](const Bytes& b) { return (u32(b, 4) & 0xFFFF) == 0xC122 && (u32(b, 8) & 1); }));
      card->inspect([](const auto& core) { EXPECT_EQ(core.state().enabled_mask, 0x3); });
      EXPECT_EQ(refusal_code(*client->request(enable_drive(false, 0x1235, 0))), -1);
      EXPECT_FALSE(card->counters().violations);
      EXPECT_TRUE(card->wait_until([](const auto& core) { return !core.state().drive_on; }, kDeadlineMs));
      // Armed again, because the disarm above has already turned the drive off and the new session
      // would have nothing to drop.
      ASSERT_TRUE(session_and_arm(0x1));
      ASSERT_TRUE(client->open_session(0x2223));
      card->inspect([](const auto& core) { EXPECT_FALSE(core.state().drive_on); });
    }
    EXPECT_EQ(violations(), 0u);
  }
}

// The status stream: MOTOR_STATUS then SYSTEM_STATUS every session period.
TEST_F(CardTest, StatusComesInPairsOfMotorThenSystemStatus) {
  SimCardConfig c;
  c.motors = 3;
  c.encoders = 2;
  c.adcs = 1;
  start(c);
  // Comes back as the first value of the type 6 command below.
  card->set_analog_input(0, 2500);
  ASSERT_TRUE(client->open_session(0x1235, 4));
  int systems = 0;
  client->clear_seen();
  ASSERT_TRUE(client->collect_until([&](const Bytes& b) {
    // Stops at the sixth SYSTEM_STATUS, which leaves several pairs to compare.
    systems += (u32(b, 4) & 0xFFFF) == 0xC122;
    return systems == 6;
  }));
  const auto& seen = client->seen();
  uint32_t last_stamp = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    const Bytes& b = seen[i];
    if ((u32(b, 4) & 0xFFFF) != 0xC122) continue;
    ASSERT_EQ(b.size(), 224u);
    ASSERT_GE(i, 1u);
    const Bytes& m = seen[i - 1];
    ASSERT_EQ(u32(m, 4), 0xC125u) << "MOTOR_STATUS comes right before SYSTEM_STATUS";
    EXPECT_EQ(i32(b, 44), 1000);  // command capacity
    // Strictly greater, so a repeated status or a clock standing still fails; the first stamp must
    // be above 0.
    EXPECT_GT(u32(b, 52), last_stamp);
    last_stamp = u32(b, 52);
    // Command words: type << 28 | count << 20 | mask; values in motor order.
    size_t at = 8;
    std::vector<uint32_t> types;
    // Walks the commands by their own counts, since no length is sent. Three motors of type 3
    // begin with 0x30300007 and take 3 * 8 bytes of values. A wrong value size would land the next
    // read in the middle of a value.
    while (at + 4 <= m.size()) {
      const uint32_t word = u32(m, at);
      at += 4;
      if (word == 0) break;
      const uint32_t type = word >> 28;
      const uint32_t mask = word & 0xFFFFF;
      const uint32_t count = (word >> 20) & 0xFF;
      EXPECT_EQ(count, static_cast<uint32_t>(__builtin_popcount(mask)));
      types.push_back(type);
      const size_t size = (type == 2 || type == 3 || type == 4 || type == 7) ? 8 : type == 8 ? 2 : 4;
      if (type == 6) {
        EXPECT_EQ(i32(m, at), 2500);
      }
      if (type == 3 || type == 4) {
        // Three motors fill mask 0x7, two encoders mask 0x3, as configured above.
        EXPECT_EQ(mask, type == 3 ? 0x7u : 0x3u);
      }
      at += size * count;
    }
    // at has already stepped over the zero word, so it equals the size only if nothing follows.
    EXPECT_EQ(at, m.size()) << "the stream ends with a zero word at its end";
    // Each of these types comes once and in rising order; type 2 is not sent here.
    EXPECT_EQ(types, (std::vector<uint32_t>{1, 3, 4, 5, 6, 7, 8}));
  }
}

}  // namespace
}  // namespace simtest
