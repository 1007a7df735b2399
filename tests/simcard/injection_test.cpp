// What a test can do to the simulated card: faults, E-stop, limits, reported
// values, refused or ignored messages, silence, a reboot, datagrams from a
// stranger's port and non-finite positions.

#include <gtest/gtest.h>

#include <cmath>

#include "card_fixture.h"

namespace simtest {
namespace {

using bx::simcard::CardCore;
using bx::simcard::SimCardConfig;

// The status bits of the next SYSTEM_STATUS that satisfies pred.
std::optional<uint32_t> next_status_bits(CardClient& client, const std::function<bool(uint32_t)>& pred) {
  std::optional<uint32_t> bits;
  client.collect_until([&](const Bytes& b) {
    if (!is(b, 0xC122) || !pred(u32(b, 8))) return false;
    bits = u32(b, 8);
    return true;
  });
  return bits;
}

TEST_F(CardTest, FaultsLatchUntilTheNextArm) {
  start();
  ASSERT_TRUE(session_and_arm(0x1));
  // Latched with the drive still on, then with a disarm.
  card->inject_fault(0x00100000, 77, false);
  auto bits = next_status_bits(*client, [](uint32_t b) { return (b & 0x00100000) != 0; });
  ASSERT_TRUE(bits);
  EXPECT_EQ(*bits & 1, 1u);
  card->inspect([](const CardCore& core) { EXPECT_EQ(core.state().extended_error, 77); });
  card->inject_fault(0x00400000, 0, true);
  bits = next_status_bits(*client, [](uint32_t b) { return (b & 1) == 0; });
  ASSERT_TRUE(bits);
  EXPECT_EQ(*bits & 0xFFF00000, 0x00500000u);
  // Still latched while disarmed; the next arm clears them.
  ASSERT_EQ(refusal_code(*client->request(enable_drive(true, 0x1235, 0x1))), -1);
  bits = next_status_bits(*client, [](uint32_t b) { return (b & 1) != 0; });
  ASSERT_TRUE(bits);
  EXPECT_EQ(*bits & 0xFFF00000, 0u);
  EXPECT_EQ(violations(), 0u);
}

TEST_F(CardTest, EstopAndKeyLockDropTheDriveAndShowInTheStatus) {
  struct Case {
    const char* name;
    void (bx::simcard::SimCard::*set)(bool);
    uint32_t bit;
  };
  for (const Case& k : {Case{"E-stop", &bx::simcard::SimCard::set_estop, 0x4000},
                        Case{"key-lock", &bx::simcard::SimCard::set_keylock, 0x8000}}) {
    SCOPED_TRACE(k.name);
    start();
    ASSERT_TRUE(session_and_arm(0x1));
    ((*card).*(k.set))(true);
    const auto bits = next_status_bits(*client, [&](uint32_t b) { return (b & k.bit) != 0; });
    ASSERT_TRUE(bits);
    EXPECT_EQ(*bits & 1, 0u);
    ((*card).*(k.set))(false);
    EXPECT_TRUE(next_status_bits(*client, [&](uint32_t b) { return (b & k.bit) == 0; }));
  }
}

// A hard limit shows in MOTOR_STATUS before the SYSTEM_STATUS that reports the
// disarm it caused.
TEST_F(CardTest, LimitBitComesBeforeTheDisarmItCauses) {
  start();
  ASSERT_TRUE(client->open_session());
  AxisCfg a;
  a.motor = 1;
  a.output_id = 1;
  a.limit_hi = static_cast<int16_t>(0x8009);  // input 9, active low
  ASSERT_EQ(refusal_code(*client->request(axis_cfg(a))), -1);
  card->set_input(9, true);
  ASSERT_EQ(refusal_code(*client->request(enable_drive(true, 0x1235, 0x3))), -1);
  ASSERT_TRUE(next_status_bits(*client, [](uint32_t b) { return (b & 1) != 0; }));
  client->clear_seen();
  card->set_input(9, false);  // released: the active-low switch trips
  ASSERT_TRUE(next_status_bits(*client, [](uint32_t b) { return (b & 1) == 0; }));
  const auto& seen = client->seen();
  ASSERT_GE(seen.size(), 2u);
  const Bytes& motor = seen[seen.size() - 2];
  ASSERT_TRUE(is(motor, 0xC125));
  // Find motor 1's status word (type 8).
  size_t at = 8;
  uint16_t word = 0;
  while (at + 4 <= motor.size()) {
    const uint32_t w = u32(motor, at);
    at += 4;
    if (w == 0) break;
    const uint32_t type = w >> 28, count = (w >> 20) & 0xFF;
    const size_t size = (type == 2 || type == 3 || type == 4 || type == 7) ? 8 : type == 8 ? 2 : 4;
    if (type == 8) word = u16(motor, at + 2);  // motors 0, 1, ...: the second value
    at += size * count;
  }
  EXPECT_EQ(word & 0x200, 0x200);
}

TEST_F(CardTest, ReportedValuesAndStatusBitsCanBeForced) {
  start();
  ASSERT_TRUE(client->open_session());
  // The FIFO level goes last: a status that shows it was built after every other override.
  card->set_reported_command_level(749);
  card->set_reported_capacity(1500);
  card->set_status_bits(0x2, 0);
  card->set_reported_fifo_level(120);
  std::optional<Bytes> status;
  client->collect_until([&](const Bytes& b) {
    if (!is(b, 0xC122) || i32(b, 36) != 120) return false;
    status = b;
    return true;
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(u16(*status, 40), 749);
  EXPECT_EQ(i32(*status, 44), 1500);
  EXPECT_EQ(u32(*status, 8) & 0x2, 0x2u);
  card->set_reported_fifo_level(std::nullopt);
  EXPECT_TRUE(client->collect_until([](const Bytes& b) { return is(b, 0xC122) && i32(b, 36) == 0; }));
}

TEST_F(CardTest, InjectedRefusalsAndSilenceCountDown) {
  start();
  ASSERT_TRUE(client->open_session());
  card->inject_answer(0xC0D4, true, 400, 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(refusal_code(*client->request(enable_drive(true, 0x1235, 1))), 400);
  EXPECT_EQ(refusal_code(*client->request(enable_drive(true, 0x1235, 1))), -1);
  card->inject_answer(0xC0D4, false, 0, -1);
  ASSERT_TRUE(client->send(enable_drive(false, 0x1235, 0)));
  EXPECT_FALSE(client->await(0xC0D4, 300));
  // The rule goes only once the card has ignored the request: it may not
  // have taken it within the wait above.
  ASSERT_TRUE(card->wait_until([](const CardCore& core) { return core.counters().injected_ignores == 1; },
                               kDeadlineMs));
  card->inject_answer(0xC0D4, false, 0, 0);
  EXPECT_TRUE(client->request(enable_drive(false, 0x1235, 0)));
  const auto k = card->counters();
  EXPECT_EQ(k.injected_refusals, 2u);
  EXPECT_EQ(k.injected_ignores, 1u);
}

TEST_F(CardTest, MutedCardListensButSendsNothing) {
  start();
  ASSERT_TRUE(client->open_session());
  card->set_muted(true);
  const uint64_t reports = card->counters().status_reports;
  ASSERT_TRUE(card->wait_until(
      [&](const CardCore& core) { return core.counters().status_reports > reports + 1; }, kDeadlineMs));
  client->drain();
  client->clear_seen();
  ASSERT_TRUE(client->send(set_session_id(0x4445, 5)));
  EXPECT_FALSE(client->collect_until([](const Bytes&) { return true; }, 300));
  // It takes the new session all the same (not necessarily within the wait above).
  EXPECT_TRUE(
      card->wait_until([](const CardCore& core) { return core.state().session.id == 0x4445u; }, kDeadlineMs));
  card->set_muted(false);
  EXPECT_TRUE(client->await(0xC122));
}

TEST_F(CardTest, RebootForgetsSessionDriveAndRecords) {
  start();
  ASSERT_TRUE(client->open_session());
  ASSERT_EQ(refusal_code(*client->request(axis_cfg({}))), -1);
  ASSERT_EQ(refusal_code(*client->request(enable_drive(true, 0x1235, 1))), -1);
  card->set_estop(true);
  card->reboot();
  card->inspect([](const CardCore& core) {
    EXPECT_FALSE(core.state().session.active);
    EXPECT_FALSE(core.state().drive_on);
    EXPECT_FALSE(core.state().motors[0].axis.present);
    EXPECT_TRUE(core.state().estop);  // the machine's switches stay as they are
  });
  EXPECT_EQ(refusal_code(*client->request(enable_drive(false, 0x1235, 0))), 351);
}

TEST_F(CardTest, StrangersPortAndCardMessages) {
  start();
  ASSERT_TRUE(client->open_session());
  Bytes status = frame(0xC122, 224);
  put32(status, 8, 0x4000);
  ASSERT_TRUE(card->send_from_other_port(status));
  client->clear_seen();
  ASSERT_TRUE(client->collect_until([&](const Bytes& b) { return is(b, 0xC122) && u32(b, 8) == 0x4000; }));
  EXPECT_EQ(client->senders().back().address, 0x7F000001u);
  EXPECT_NE(client->senders().back().port, card->port());
  for (size_t i = 0; i < client->seen().size(); ++i) {
    const Bytes& b = client->seen()[i];
    if (is(b, 0xC122) && u32(b, 8) != 0x4000) {
      EXPECT_EQ(client->senders()[i].port, card->port());
    }
  }
  card->send_card_message("####Tarvik milisec since last posStream:123");
  const auto text = client->await(0xB0F2);
  ASSERT_TRUE(text);
  EXPECT_EQ(u16(*text, 8), 43);
  EXPECT_EQ(std::string(text->begin() + 10, text->end()), "####Tarvik milisec since last posStream:123");
}

TEST_F(CardTest, BadPositionsLastTheReportsAskedFor) {
  SimCardConfig c;
  c.motors = 2;
  start(c);
  card->inject_bad_position(0, std::nan(""), 1);
  ASSERT_TRUE(client->open_session());
  std::vector<double> positions;
  client->collect_until([&](const Bytes& b) {
    if (!is(b, 0xC125)) return false;
    // Words: type 1 (2 motors, int32), then type 3.
    const size_t at = 8 + 4 + 8 + 4;
    EXPECT_EQ(u32(b, at - 4) >> 28, 3u);
    positions.push_back(f64(b, at));
    return positions.size() == 3;
  });
  ASSERT_EQ(positions.size(), 3u);
  EXPECT_TRUE(std::isnan(positions[0]));
  EXPECT_EQ(positions[1], 0.0);
  EXPECT_EQ(positions[2], 0.0);
}

}  // namespace
}  // namespace simtest
