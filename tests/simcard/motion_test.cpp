// The motion stream as the card takes it: packets in its firmware's layout,
// the sequence and resend requests, one vector per servo tick, the FIFO and
// its faults, synchronized outputs, the link watch and the spindles.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "card_fixture.h"
#include "packet_builder.h"

namespace simtest {
namespace {

using bx::simcard::CardCore;
using bx::simcard::MotionCounters;
using bx::simcard::SimCardConfig;

class MotionTest : public CardTest {
 protected:
  // A 3-motor card, armed for all three, statuses every 5 ms.
  void start_armed(SimCardConfig c = {}) {
    c.motors = 3;
    start(c);
    ASSERT_TRUE(session_and_arm(0x7));
  }

  PacketSpec spec(uint16_t sequence, std::vector<TestVector> vectors) const {
    PacketSpec s;
    s.axes = 3;
    s.sequence = sequence;
    s.vectors = std::move(vectors);
    return s;
  }

  bool executed_at_least(uint64_t n) {
    return card->wait_until(
        [n](const CardCore& c) { return c.state().motion.counters.vectors_executed >= n; }, kDeadlineMs);
  }

  MotionCounters motion_counters() {
    MotionCounters k;
    card->inspect([&](const CardCore& c) { k = c.state().motion.counters; });
    return k;
  }

  // The numbers of every executed vector, in order.
  std::vector<uint32_t> executed_numbers() {
    std::vector<uint32_t> out;
    card->inspect([&](const CardCore& c) {
      for (const auto& e : c.state().motion.executed) out.push_back(e.number);
    });
    return out;
  }
};

std::vector<uint32_t> one_to(uint32_t n) {
  std::vector<uint32_t> v;
  for (uint32_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

TEST_F(MotionTest, VectorsRunOnePerTickInOrderToTheirExactPositions) {
  start_armed();
  PacketSpec first = spec(0, ramp(3, 1, 40, 0, 250));
  first.value = 600.0f;
  // Slot 2 follows slot 0; slot 1 stays out of the stream.
  first.axis_format = {{3, 0, 1.0f}, {0, 1, 1.0f}, {3, 0, 1.0f}};
  for (TestVector& v : first.vectors) v.slots[1] = 999;  // ignored: slot 1 is not driven
  ASSERT_TRUE(client->send(motion_packet(first)));
  ASSERT_TRUE(client->send(motion_packet(spec(1, ramp(3, 41, 40, 10000, -250)))));
  ASSERT_TRUE(executed_at_least(80));
  EXPECT_EQ(executed_numbers(), one_to(80));
  card->inspect([](const CardCore& c) {
    const auto& executed = c.state().motion.executed;
    EXPECT_DOUBLE_EQ(executed[39].position[0], 10.0);
    EXPECT_DOUBLE_EQ(executed[39].position[2], 10.0);
    EXPECT_DOUBLE_EQ(executed[39].position[1], 0.0);
    EXPECT_EQ(executed[0].line, 7);
    // One vector per servo tick.
    for (size_t i = 1; i < executed.size(); ++i) EXPECT_EQ(executed[i].tick, executed[i - 1].tick + 1);
    EXPECT_DOUBLE_EQ(c.state().motors[0].actual, 0.0);
    EXPECT_EQ(c.state().motion.last_executed, 80u);
    EXPECT_FLOAT_EQ(c.state().motion.last_value, 0.0f);
  });
  EXPECT_EQ(violations(), 0u);
  // The executed number reaches the host in SYSTEM_STATUS byte 200, and each motor's in MOTOR_STATUS type 1.
  EXPECT_TRUE(client->collect_until([](const Bytes& b) { return is(b, 0xC122) && u32(b, 200) == 80; }));
}

TEST_F(MotionTest, OnlyTheLayoutOfTheFirmwareIsTaken) {
  struct Case {
    uint16_t firmware;
    bool v0_packet;
    bool taken;
  };
  for (const Case& k : {Case{0x1101, false, true}, Case{0x1101, true, false}, Case{0x10FF, true, true},
                        Case{0x10FF, false, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << k.firmware << (k.v0_packet ? " V0" : " new"));
    SimCardConfig c;
    c.firmware = k.firmware;
    start_armed(c);
    const PacketSpec s = spec(0, ramp(3, 1, 5, 0, 100));
    const Bytes packet = k.v0_packet ? motion_packet_v0(s) : motion_packet(s);
    ASSERT_TRUE(client->send(packet));
    if (k.taken) {
      ASSERT_TRUE(executed_at_least(5));
      EXPECT_EQ(executed_numbers(), one_to(5));
    } else {
      const auto refusal = client->await(k.v0_packet ? 0xB0E2 : 0xB0E3);
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal_code(*refusal), 100);
    }
    EXPECT_EQ(violations(), 0u);
  }
}

// A lost packet: one resend request at once, again every 2 status periods
// while the gap stays open, later packets dropped, old ones duplicates.
TEST_F(MotionTest, GapAsksForAResendUntilItIsFilled) {
  start_armed();
  const Bytes p0 = motion_packet(spec(0, ramp(3, 1, 20, 0, 10)));
  const Bytes p1 = motion_packet(spec(1, ramp(3, 21, 20, 200, 10)));
  const Bytes p2 = motion_packet(spec(2, ramp(3, 41, 20, 400, 10)));
  ASSERT_TRUE(client->send(p0));
  ASSERT_TRUE(client->send(p2));  // p1 lost
  client->clear_seen();
  int refusals = 0;
  int statuses_between = 0;
  std::vector<int> statuses_before_refusal;
  ASSERT_TRUE(client->collect_until([&](const Bytes& b) {
    if (is(b, 0xC122)) ++statuses_between;
    if (!is(b, 0xB0E3)) return false;
    EXPECT_EQ(u32(b, 4), 0xB0E3u | kReply | kError);
    EXPECT_EQ(u32(b, 8), 0x50000001u);
    statuses_before_refusal.push_back(statuses_between);
    statuses_between = 0;
    return ++refusals == 3;
  }));
  // The repeats come two status periods apart. The first request goes out
  // when the packet arrives, after that tick's status when the tick had one,
  // so one or two statuses precede the first repeat; the repeats themselves
  // run in the tick before its status, exactly two periods apart.
  EXPECT_GE(statuses_before_refusal[1], 1);
  EXPECT_LE(statuses_before_refusal[1], 2);
  EXPECT_EQ(statuses_before_refusal[2], 2);
  ASSERT_TRUE(client->send(p2));  // still ahead of the gap: dropped again
  ASSERT_TRUE(client->send(p0));  // older: a duplicate
  ASSERT_TRUE(client->send(p1));
  ASSERT_TRUE(client->send(p2));
  ASSERT_TRUE(executed_at_least(60));
  EXPECT_EQ(executed_numbers(), one_to(60));
  const MotionCounters k = motion_counters();
  EXPECT_EQ(k.gaps, 1u);
  EXPECT_GE(k.resend_requests, 3u);
  EXPECT_EQ(k.duplicates, 1u);
  EXPECT_EQ(k.after_gap, 1u);
  EXPECT_EQ(violations(), 0u);
}

// A vector that moves a motor further than its velocity allows in one vector
// period (velocity x counts per unit / vector rate, 2 % and a count for the
// host's rounding) is run as sent and counted once, the worst kept. Motor 0:
// 10 units/s at 1000 counts a unit.
TEST_F(MotionTest, AStepBeyondTheMotorsVelocityIsCountedOnce) {
  struct Case {
    const char* name;
    double vectorHz;  // 0: the servo rate, 1000 Hz
    int64_t step;     // counts each vector moves motor 0, within the limit
    double limit;     // counts allowed in one vector
  };
  const Case cases[] = {
      {"at the servo rate", 0, 11, 10 * 1000 / 1000.0 * 1.02 + 1},
      {"at a slower vector rate", 500, 21, 10 * 1000 / 500.0 * 1.02 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimCardConfig config;
    config.vector_hz = c.vectorHz;
    ASSERT_NO_FATAL_FAILURE(start_armed(config));
    card->modify([](CardCore& k) {
      bx::simcard::AxisRecord& axis = k.state().motors[0].axis;
      axis.present = true;
      axis.velocity = 10.0f;
      axis.scale = 1000.0f;
    });
    const int64_t step = c.step * 1000;  // in thousandths
    std::vector<TestVector> vectors = ramp(3, 1, 10, 0, step);
    const std::vector<TestVector> jump = ramp(3, 11, 1, 10 * step, 50'000);  // 50 counts in one vector
    const std::vector<TestVector> after = ramp(3, 12, 10, 10 * step + 50'000, step);
    vectors.insert(vectors.end(), jump.begin(), jump.end());
    vectors.insert(vectors.end(), after.begin(), after.end());
    ASSERT_TRUE(client->send(motion_packet(spec(0, vectors))));
    ASSERT_TRUE(executed_at_least(21));
    EXPECT_EQ(executed_numbers(), one_to(21)) << "run as sent";
    EXPECT_EQ(motion_counters().overspeed_steps, 1u);
    card->inspect([&](const CardCore& k) {
      const bx::simcard::Overspeed& worst = k.state().motion.worst_overspeed;
      EXPECT_EQ(worst.number, 11u);
      EXPECT_EQ(worst.motor, 0);
      EXPECT_DOUBLE_EQ(worst.step, 50.0);
      EXPECT_NEAR(worst.limit, c.limit, 1e-3);
    });
    EXPECT_EQ(violations(), 0u);
    client.reset();
    card.reset();
  }
}

TEST_F(MotionTest, VectorsWhileDisarmedAreDroppedAndCounted) {
  SimCardConfig c;
  c.motors = 3;
  start(c);
  ASSERT_TRUE(client->open_session());
  ASSERT_TRUE(client->send(motion_packet(spec(0, ramp(3, 1, 12, 0, 10)))));
  ASSERT_TRUE(card->wait_until([](const CardCore& c) { return c.state().motion.counters.packets == 1; },
                               kDeadlineMs));
  const MotionCounters k = motion_counters();
  EXPECT_EQ(k.vectors_while_disarmed, 12u);
  EXPECT_EQ(k.vectors_queued, 0u);
}

TEST_F(MotionTest, FifoLevelsOverflowAndUnderrun) {
  SimCardConfig c;
  c.fifo_capacity = 30;
  start_armed(c);
  // Still vectors first: running dry after them is no underrun.
  PacketSpec still = spec(0, ramp(3, 1, 5, 0, 0));
  ASSERT_TRUE(client->send(motion_packet(still)));
  ASSERT_TRUE(executed_at_least(5));
  // 40 vectors into a FIFO of 30: ten are lost and the overflow latches.
  PacketSpec big = spec(1, ramp(3, 6, 40, 0, 10));
  ASSERT_TRUE(client->send(motion_packet(big)));
  // The overflow latches; moving vectors then nothing give one FIFO_UNDERRUN.
  bool overflow = false, underrun = false;
  ASSERT_TRUE(client->collect_until([&](const Bytes& b) {
    overflow = overflow || (is(b, 0xC122) && (u32(b, 8) & 0x02000000));
    underrun = underrun || is(b, 0xC110);
    return overflow && underrun;
  }));
  ASSERT_TRUE(card->wait_until(
      [](const CardCore& k) { return k.state().motion.counters.vectors_executed == 35; }, kDeadlineMs));
  const MotionCounters k = motion_counters();
  EXPECT_EQ(k.vectors_overflowed, 10u);
  EXPECT_EQ(k.underruns, 1u);
  card->inspect([](const CardCore& k) {
    const auto& levels = k.state().motion.fifo_levels;
    EXPECT_LE(*std::max_element(levels.begin(), levels.end()), 30);
  });
  EXPECT_EQ(violations(), 0u);
}

TEST_F(MotionTest, CommandLevelCountsPacketsNotFullyExecuted) {
  start_armed();
  // Three packets of 100 vectors each: every status must count the packets
  // with vectors left, ceil(level / 100), however the sends and ticks interleave.
  for (uint16_t s = 0; s < 3; ++s) {
    ASSERT_TRUE(client->send(motion_packet(spec(s, ramp(3, 1 + 100u * s, 100, 100 * s, 1)))));
  }
  // Until the last vector ran: a test thread held up between two sends lets
  // the FIFO run dry before the next packet comes.
  int busy_statuses = 0;
  ASSERT_TRUE(client->collect_until([&](const Bytes& b) {
    if (!is(b, 0xC122)) return false;
    const int level = i32(b, 36);
    EXPECT_EQ(u16(b, 40), (level + 99) / 100) << "level " << level;
    busy_statuses += level > 0;
    return busy_statuses > 0 && level == 0 && u32(b, 200) == 300;
  }));
  card->inspect([](const CardCore& c) { EXPECT_EQ(c.state().motion.counters.vectors_executed, 300u); });
}

TEST_F(MotionTest, LinkWatchDisarmsAfterTheTimeout) {
  SimCardConfig c;
  c.motors = 3;
  // Long enough that a test thread held up by a busy machine still feeds in time.
  c.link_timeout_ms = 1500;
  c.legacy_link_timeout_ms = 4000;
  auto start_fed = [&](uint32_t host_word) {
    start(c);
    ASSERT_TRUE(client->request(set_session_id(0x1235, 5, host_word)));
    ASSERT_EQ(refusal_code(*client->request(enable_drive(true, 0x1235, 0x7))), -1);
    ASSERT_TRUE(client->send(motion_packet(spec(0, {}))));
  };
  auto disarmed_with_latch = [&] {
    return client->collect_until(
        [](const Bytes& b) { return is(b, 0xC122) && (u32(b, 8) & 0x00800001) == 0x00800000; },
        2 * kDeadlineMs);
  };
  // Fed every 50 ms the card stays armed; silent, it disarms and latches the cause.
  start_fed(0x60025A10);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(client->send(motion_packet(spec(0, {}))));
  }
  card->inspect([](const CardCore& core) {
    EXPECT_TRUE(core.state().drive_on);
    EXPECT_EQ(core.state().motion.counters.link_timeouts, 0u);
  });
  EXPECT_TRUE(disarmed_with_latch());

  // The older host word earns the longer time-out: armed still well after the short one.
  start_fed(0x40025A10);
  ASSERT_TRUE(card->wait_until(
      [](const CardCore& core) {
        return core.state().motion.last_packet_tick >= 0 &&
               core.tick() - core.state().motion.last_packet_tick > 2000;
      },
      2 * kDeadlineMs));
  card->inspect([](const CardCore& core) { EXPECT_TRUE(core.state().drive_on); });
  EXPECT_TRUE(disarmed_with_latch());
}

TEST_F(MotionTest, LatePacketsAreReportedInTheCardsOwnWords) {
  start_armed();
  ASSERT_TRUE(client->send(motion_packet(spec(0, {}))));
  const int64_t t0 = card->counters().ticks;
  ASSERT_TRUE(card->wait_until(
      [&](const CardCore& c) { return c.counters().ticks > static_cast<uint64_t>(t0) + 80; }, kDeadlineMs));
  ASSERT_TRUE(client->send(motion_packet(spec(0, {}))));
  const auto text = client->await(0xB0F2);
  ASSERT_TRUE(text);
  const std::string s(text->begin() + 10, text->end());
  ASSERT_EQ(s.rfind("####Tarvik milisec since last posStream:", 0), 0u) << s;
  EXPECT_GT(std::stoi(s.substr(40)), 50);
}

TEST_F(MotionTest, SynchronizedOutputsSwitchAtTheirVectors) {
  start_armed();
  PacketSpec s = spec(0, ramp(3, 1, 30, 0, 10));
  s.outputs[0] = 0x1;  // the PC's own output switches at once
  s.sync = {{10, 0, 0, 0x6, 0x2}, {20, 0, 1, 0x1, 0x1}, {25, 1, 0, 0x3, 0x3}};
  ASSERT_TRUE(client->send(motion_packet(s)));
  ASSERT_TRUE(executed_at_least(30));
  card->inspect([](const CardCore& c) {
    EXPECT_EQ(c.state().outputs, 0x0000000100000003ull);
    EXPECT_EQ(c.state().motion.sync_switched, 0x0000000100000006ull);
    EXPECT_EQ(c.state().motion.ladder_bits, 0x3u);
    EXPECT_EQ(c.state().motion.counters.sync_changes, 3u);
  });
  // Older firmware's SET_OUTPUTS lands in the same queue.
  Bytes set = frame(0xC2D2, 32);
  put32(set, 8, 40);
  put32(set, 12, 0x8);
  put32(set, 16, 0x8);
  ASSERT_TRUE(client->send(set));
  ASSERT_TRUE(client->send(motion_packet(spec(1, ramp(3, 31, 15, 300, 10)))));
  ASSERT_TRUE(executed_at_least(45));
  card->inspect([](const CardCore& c) { EXPECT_EQ(c.state().outputs & 0x8, 0x8u); });
  // The status says which outputs the changes switched.
  EXPECT_TRUE(client->collect_until([](const Bytes& b) {
    return is(b, 0xC122) && u32(b, 208) == 0xE && u32(b, 212) == 0x1 && u16(b, 204) == 0;
  }));
  EXPECT_EQ(violations(), 0u);
}

TEST_F(MotionTest, SpindleRampsToItsCommandWithIndexPulses) {
  start_armed();
  Bytes spindle = spindle_cfg_empty();
  put16(spindle, 10, 2);               // spindle 0: +-10 V
  putf(spindle, 84, 10.0f / 6000.0f);  // scale
  put16(spindle, 132, 1);              // encoder feedback
  put32(spindle, 180, 4096);
  put32(spindle, 228, 50);
  ASSERT_EQ(refusal_code(*client->request(spindle)), -1);
  PacketSpec s = spec(0, {});
  s.spindle[0] = 600.0f;
  ASSERT_TRUE(client->send(motion_packet(s)));
  ASSERT_TRUE(client->collect_until([](const Bytes& b) { return is(b, 0xC122) && f32(b, 64) == 600.0f; }));
  ASSERT_TRUE(card->wait_until(
      [](const CardCore& c) { return c.state().motion.spindle[0].index_pulses >= 3; }, kDeadlineMs));
  card->set_spindle_trouble(0, bx::simcard::SimCard::SpindleTrouble::kNoEncoder, true);
  EXPECT_TRUE(client->collect_until([](const Bytes& b) { return is(b, 0xC122) && f32(b, 64) == 0.0f; }));
  card->set_spindle_trouble(0, bx::simcard::SimCard::SpindleTrouble::kNoEncoder, false);
  card->set_spindle_trouble(0, bx::simcard::SimCard::SpindleTrouble::kStall, true);
  EXPECT_TRUE(card->wait_until([](const CardCore& c) { return c.state().motion.spindle[0].rpm == 0.0; },
                               kDeadlineMs));
  EXPECT_EQ(violations(), 0u);
}

// Every rule a packet can break, counted under its own text.
TEST_F(MotionTest, PacketViolationsAreCountedWithTheirText) {
  struct Case {
    std::function<Bytes()> packet;
    std::string text;
  };
  auto base = [this] { return spec(0, ramp(3, 1, 4, 0, 10)); };
  auto with = [](Bytes b, size_t at, uint32_t v) {
    put32(b, at, v);
    return b;
  };
  const Case cases[] = {
      {[&] { return with(motion_packet(base()), 96, u32(motion_packet(base()), 96) - 1); },
       "MOTION_PACKET: the vectors run past W"},
      {[&] { return with(motion_packet(base()), 96, 400); }, "MOTION_PACKET: W is 400 words, past the end"},
      {[&] {
         Bytes b = motion_packet(base());
         b.push_back(0);
         b.push_back(0);
         b.push_back(0);
         b.push_back(0);
         return with(b, 96, u32(b, 96) + 1);
       },
       "MOTION_PACKET: W says 20 words, the vectors take 19"},
      {[&] { return with(motion_packet(base()), 64, 0x1); }, "MOTION_PACKET: unknown flag bits"},
      {[&] {
         Bytes b = motion_packet(base());
         return with(b, 128, u32(b, 128) & 0x7FFFFFFF);  // group mask: bit 31 belongs to no vector
       },
       "MOTION_PACKET: a group mask clears bits of vectors the group does not have"},
      {[&] {
         // Vector 2 sends slot 0's delta although it repeats vector 1's (0).
         Bytes b = motion_packet(spec(0, {{{0, 0, 0}, 1, 7, 0}, {{10, 0, 0}, 2, 7, 0}}));
         return with(b, 152, 0);
       },
       "MOTION_PACKET: a slot repeats the previous vector's delta instead of leaving it out"},
      {[&] {
         Bytes b = motion_packet(base());
         return with(b, 128, u32(b, 128) | 0x1);  // the first vector without slot 0
       },
       "MOTION_PACKET: the first vector leaves out slot 0"},
      {[&] {
         Bytes b = motion_packet(base());
         return with(b, 128, u32(b, 128) | 0x8);  // the first vector without its number
       },
       "MOTION_PACKET: a vector leaves out its number"},
      {[&] { return with(motion_packet(base()), 88, 0xC0FE); }, "MOTION_PACKET: no MOTION_VECTORS block"},
      {[&] {
         PacketSpec s = base();
         s.axis_format = {{3, 0, 1}, {3, 1, 1}, {3, 2, 1}};
         Bytes b = motion_packet(s);
         return with(b, 68, u16(b, 68) + 4);
       },
       "MOTION_PACKET: AXIS_FORMAT does not follow the vector words directly"},
      {[&] {
         PacketSpec s = base();
         s.laser = true;
         Bytes b = motion_packet(s);
         return with(b, 80, (u32(b, 80) & 0xFFFF0000) | (u16(b, 80) + 2));
       },
       "MOTION_PACKET: LASER_PWM offset"},
      {[&] {
         PacketSpec s = base();
         s.laser = true;
         Bytes b = motion_packet(s);
         return with(b, u16(b, 80) + 4, 0xC358);
       },
       "MOTION_PACKET: LASER_PWM at byte"},
      {[&] {
         Bytes b = motion_packet(base());
         for (int i = 0; i < 8; ++i) b.push_back(0);
         return b;
       },
       "MOTION_PACKET: 8 bytes after the last block"},
      {[&] {
         PacketSpec s = base();
         for (uint32_t i = 0; i < 7; ++i) s.sync.push_back({1, 0, 0, 1, 1});
         return motion_packet(s);
       },
       "MOTION_PACKET: SYNC_OUTPUTS holds 7 entries, at most 6"},
      {[&] {
         PacketSpec s = base();
         s.sync = {{1, 0, 2, 1, 1}};
         return motion_packet(s);
       },
       "MOTION_PACKET: SYNC_OUTPUTS: an entry of unknown kind or word"},
      {[&] {
         Bytes b = motion_packet(spec(0, {}));
         b.resize(b.size() + 12, 0);
         return with(b, 96, 3);
       },
       "MOTION_PACKET: W is not 0 in a packet without vectors"},
      {[&] {
         Bytes b = motion_packet(base());
         b.resize(1404, 0);
         return b;
       },
       "MOTION_PACKET: longer than 1400 bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    start_armed();
    ASSERT_TRUE(client->send(k.packet()));
    ASSERT_TRUE(card->wait_until([](const CardCore& c) { return c.counters().violations > 0; }, kDeadlineMs));
    card->inspect([&](const CardCore& c) {
      bool found = false;
      for (const auto& [text, n] : c.violation_texts()) found = found || text.rfind(k.text, 0) == 0;
      EXPECT_TRUE(found);
      if (!found)
        for (const auto& [text, n] : c.violation_texts()) ADD_FAILURE() << "got: " << text;
    });
  }
}

// The base positions are 64-bit and the deltas 32-bit against the first vector.
TEST_F(MotionTest, LargePositionsAndNegativeDeltasSurvive) {
  start_armed();
  std::vector<TestVector> v = ramp(3, 1, 6, 0, 0);
  const int64_t far = int64_t{5'000'000'000};
  for (size_t k = 0; k < v.size(); ++k) {
    v[k].slots[0] = far - static_cast<int64_t>(k) * 1'000'000;
    v[k].slots[2] = -far + static_cast<int64_t>(k) * 7;
  }
  ASSERT_TRUE(client->send(motion_packet(spec(0, v))));
  ASSERT_TRUE(executed_at_least(6));
  card->inspect([&](const CardCore& c) {
    const auto& e = c.state().motion.executed;
    for (size_t k = 0; k < 6; ++k) {
      EXPECT_DOUBLE_EQ(e[k].position[0],
                       static_cast<double>(far - static_cast<int64_t>(k) * 1'000'000) / 1000.0);
      EXPECT_DOUBLE_EQ(e[k].position[2], static_cast<double>(-far + static_cast<int64_t>(k) * 7) / 1000.0);
    }
  });
  EXPECT_EQ(violations(), 0u);
}

}  // namespace
}  // namespace simtest
