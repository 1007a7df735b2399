// What the card runs itself: homing sequences, the probe latch, rigid taps,
// threading jobs and tuning moves, as a host sees them on the wire.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

#include "card_core.h"
#include "card_fixture.h"
#include "packet_builder.h"

namespace simtest {
namespace {

using bx::simcard::CardCore;
using bx::simcard::SimCardConfig;

// Where a MOTOR_STATUS datagram carries the value of the given type for a
// motor; 0 when it carries none.
size_t motor_value_at(const Bytes& b, uint32_t wanted, int motor) {
  size_t at = 8;
  while (at + 4 <= b.size()) {
    const uint32_t w = u32(b, at);
    at += 4;
    if (w == 0) return 0;
    const uint32_t type = w >> 28, mask = w & 0xFFFFF;
    const size_t size = (type == 2 || type == 3 || type == 4 || type == 7) ? 8 : type == 8 ? 2 : 4;
    int index = 0;
    for (int m = 0; m < 20; ++m) {
      if (((mask >> m) & 1u) == 0) continue;
      if (type == wanted && m == motor) return at + size * static_cast<size_t>(index);
      ++index;
    }
    at += size * static_cast<size_t>(__builtin_popcount(mask));
  }
  return 0;
}

// The type-8 status word of a motor in a MOTOR_STATUS datagram, or -1.
int status_word(const Bytes& b, int motor) {
  const size_t at = motor_value_at(b, 8, motor);
  return at != 0 ? u16(b, at) : -1;
}

// The type-3 actual position (counts) of a motor in a MOTOR_STATUS datagram.
std::optional<double> reported_actual(const Bytes& b, int motor) {
  const size_t at = motor_value_at(b, 3, motor);
  if (at == 0 || at + 8 > b.size()) return std::nullopt;
  return f64(b, at);
}

class CycleTest : public CardTest {
 protected:
  // Four motors of 1000 counts per unit, armed as mask asks.
  void start_with(uint16_t mask, SimCardConfig c = {}) {
    c.motors = 4;
    start(c);
    ASSERT_TRUE(client->open_session());
    for (int m = 0; m < 4; ++m) {
      AxisCfg a;
      a.motor = m;
      a.output_id = m;
      ASSERT_EQ(refusal_code(*client->request(axis_cfg(a))), -1);
    }
    if (mask != 0) {
      ASSERT_EQ(refusal_code(*client->request(enable_drive(true, 0x1235, mask))), -1);
    }
  }

  double position(int motor) {
    double p = 0;
    card->inspect([&](const CardCore& c) { p = c.state().motors[static_cast<size_t>(motor)].commanded; });
    return p;
  }

  // Spindle 0 as a +-10 V output with an encoder, turning at rpm.
  void spin(float rpm) {
    Bytes spindle = spindle_cfg_empty();
    put16(spindle, 10, 2);
    putf(spindle, 84, 10.0f / 6000.0f);
    put16(spindle, 132, 1);
    put32(spindle, 180, 4096);
    put32(spindle, 228, 50);
    ASSERT_EQ(refusal_code(*client->request(spindle)), -1);
    PacketSpec s;
    s.axes = 4;
    s.spindle[0] = rpm;
    ASSERT_TRUE(client->send(motion_packet(s)));
    ASSERT_TRUE(card->wait_until([rpm](const CardCore& c) { return c.state().motion.spindle[0].rpm == rpm; },
                                 kDeadlineMs));
  }
};

Bytes start_home(uint8_t motor, uint32_t method, float speed, float backoff, float offset) {
  Bytes b = frame(0xC16C, 80);
  put32(b, 8, method);
  putf(b, 40, offset);
  putf(b, 44, speed);
  putf(b, 48, 100.0f);
  putf(b, 52, backoff);
  b[72] = motor;
  return b;
}

Bytes abort_seq() {
  Bytes b = frame(0xC174, 32);
  put32(b, 8, 0xFFFFFFFF);
  return b;
}

TEST_F(CycleTest, HomingRunsToTheSwitchBacksOffAndTakesTheOffset) {
  start_with(0xF);
  card->set_home_switch(2, -2000.0);
  // Motor 3 follows motor 2's slot, as a gantry slave does during homing.
  PacketSpec s;
  s.axes = 4;
  s.axis_format = {{3, 0, 1}, {3, 1, 1}, {3, 2, 1}, {3, 2, 1}};
  ASSERT_TRUE(client->send(motion_packet(s)));
  ASSERT_TRUE(
      card->wait_until([](const CardCore& c) { return c.state().motion.slots[3].source == 2; }, kDeadlineMs));

  const auto ack = client->request(start_home(2, 0x214, 5.0f, 1.0f, 0.5f));
  ASSERT_TRUE(ack);
  EXPECT_EQ(u32(*ack, 4), 0xC16Cu | kReply);
  // Busy (0x02 | 0x10) meanwhile, then found (0x04) with the busy bits clear.
  bool busy_seen = false;
  double lowest = 0;
  ASSERT_TRUE(client->collect_until([&](const Bytes& b) {
    if (!is(b, 0xC125)) return false;
    const int w = status_word(b, 2);
    busy_seen = busy_seen || (w & 0x12) == 0x12;
    // Where the card was when it sent the status: a client that takes the
    // statuses late still sees the whole run.
    if (const auto p = reported_actual(b, 2)) lowest = std::min(lowest, *p);
    return (w & 0x16) == 0x04;
  }));
  EXPECT_TRUE(busy_seen);
  EXPECT_LE(lowest, -1900.0) << "it ran toward the switch";
  EXPECT_DOUBLE_EQ(position(2), 500.0);  // offset 0.5 x 1000 counts per unit
  EXPECT_DOUBLE_EQ(position(3), 500.0);  // the follower moved with it
  EXPECT_DOUBLE_EQ(position(1), 0.0);
  EXPECT_EQ(violations(), 0u);
}

TEST_F(CycleTest, HomingRefusalsAndAbort) {
  struct Case {
    const char* name;
    uint16_t mask;
    uint32_t method;
    std::optional<double> home_switch;
    bool twice;
    int64_t code;
  };
  const Case cases[] = {
      {"disabled", 0x3, 0x214, std::nullopt, false, 10000},
      {"no method", 0xF, 0x200, std::nullopt, false, 10103},
      {"switch already active", 0xF, 0x214, 100.0, false, 10101},
      {"already moving", 0xF, 0x214, std::nullopt, true, 10001},
      {"index only", 0xF, 0x28, std::nullopt, false, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start_with(k.mask);
    card->set_home_switch(2, k.home_switch);
    if (k.twice) {
      ASSERT_EQ(refusal_code(*client->request(start_home(2, k.method, 0.5f, 0.5f, 0))), -1);
    }
    const auto r = client->request(start_home(2, k.method, 0.5f, 0.5f, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(refusal_code(*r), k.code);
  }
  // ABORT_SEQ stops a sequence without finding home.
  start_with(0xF);
  ASSERT_EQ(refusal_code(*client->request(start_home(1, 0x14, 0.1f, 0.1f, 0))), -1);
  const auto a = client->request(abort_seq());
  ASSERT_TRUE(a);
  EXPECT_EQ(u32(*a, 4), 0xC174u | kReply);
  ASSERT_TRUE(
      client->collect_until([](const Bytes& b) { return is(b, 0xC125) && (status_word(b, 1) & 0x06) == 0; }));
  card->inspect([](const CardCore& c) { EXPECT_FALSE(c.state().cycles.homing[1].found); });
  EXPECT_EQ(violations(), 0u);
}

// Vectors still queued when a sequence starts would run after it and take
// the motor back: the card refuses the start as moving until its FIFO has run
// out, however soon after the last packet the start comes. Driven by hand, so
// no tick runs between the packet and the start.
TEST(CardHomingByHand, AStartIsRefusedWhileTheFifoHoldsVectors) {
  struct LastReply : bx::simcard::Outbox {
    void send(const bx::platform::UdpPeer&, const uint8_t* data, size_t size) override {
      last.assign(data, data + size);
    }
    Bytes last;
  } replies;
  SimCardConfig config;
  config.motors = 4;
  CardCore card(config, &replies);
  bx::simcard::register_all_areas(card);
  const auto deliver = [&](const Bytes& bytes) {
    replies.last.clear();
    bx::simcard::Datagram d;
    d.data = bytes.data();
    d.size = bytes.size();
    card.receive(d, 0);
    return replies.last;
  };
  constexpr uint32_t kSession = 0x1235;
  deliver(set_session_id(kSession, 5));
  for (int m = 0; m < 4; ++m) {
    AxisCfg a;
    a.motor = m;
    a.output_id = m;
    ASSERT_EQ(refusal_code(deliver(axis_cfg(a))), -1);
  }
  ASSERT_EQ(refusal_code(deliver(enable_drive(true, kSession, 0xF))), -1);
  PacketSpec s;
  s.axes = 4;
  s.vectors = ramp(4, 1, 20, 0, 0);  // standing still: only the queue is in the way
  deliver(motion_packet(s));
  ASSERT_EQ(card.state().motion.fifo.size(), 20u);

  EXPECT_EQ(refusal_code(deliver(start_home(2, 0x214, 0.5f, 0.5f, 0))), 10001);
  for (int tick = 0; tick < 100 && !card.state().motion.fifo.empty(); ++tick) card.run_tick();
  ASSERT_TRUE(card.state().motion.fifo.empty());
  EXPECT_EQ(refusal_code(deliver(start_home(2, 0x214, 0.5f, 0.5f, 0))), -1);
  EXPECT_TRUE(card.violation_texts().empty());
}

Bytes probe_arm(uint32_t word, uint32_t arm) {
  Bytes b = frame(0xC2B4, 32);
  put32(b, 8, word);
  put32(b, 12, arm);
  return b;
}

TEST_F(CycleTest, ProbeLatchesTheCrossingFlushesStopsAndWaitsForSequenceZero) {
  start_with(0xF);
  card->set_probe_surface(2, -2000.0);
  ASSERT_EQ(refusal_code(*client->request(probe_arm(0x0003, 1))), -1);
  // Motor 2 down by 300 counts a vector, motor 0 along by 30 (thousandths on the wire): the
  // surface lies inside vector 7.
  std::vector<TestVector> v;
  for (int k = 1; k <= 40; ++k) v.push_back({{30000 * k, 0, -300000 * k, 0}, static_cast<uint32_t>(k), 9, 0});
  PacketSpec s;
  s.axes = 4;
  s.vectors = v;
  ASSERT_TRUE(client->send(motion_packet(s)));
  const auto latch = client->await(0xC2BE);
  ASSERT_TRUE(latch);
  ASSERT_EQ(latch->size(), 8u + 4 * 8);
  EXPECT_EQ(f64(*latch, 8 + 2 * 8), -2000.0);
  EXPECT_NEAR(f64(*latch, 8), 200.0, 1e-9);  // the same share of vector 7 on motor 0
  // It stops within five ticks and runs nothing more of the flushed FIFO.
  ASSERT_TRUE(card->wait_until([](const CardCore& c) { return c.state().cycles.probe.stop_ticks == 0; },
                               kDeadlineMs));
  const double stopped = position(2);
  EXPECT_LT(stopped, -2100.0);
  EXPECT_GT(stopped, -2100.0 - 5 * 300.0);
  card->inspect([](const CardCore& c) {
    EXPECT_EQ(c.state().motion.counters.vectors_executed, 7u);
    EXPECT_TRUE(c.state().motion.fifo.empty());
    EXPECT_FALSE(c.state().cycles.probe.armed);
  });
  // Packets the host sent before it knew are dropped; sequence 0 restarts the stream.
  PacketSpec late;
  late.axes = 4;
  late.sequence = 1;
  late.vectors = {{{0, 0, 0, 0}, 41, 9, 0}};
  ASSERT_TRUE(client->send(motion_packet(late)));
  PacketSpec again;
  again.axes = 4;
  again.vectors = ramp(4, 1, 5, 0, 0);
  for (auto& x : again.vectors) x.slots[2] = std::llround(stopped * 1000);
  ASSERT_TRUE(client->send(motion_packet(again)));
  ASSERT_TRUE(card->wait_until(
      [](const CardCore& c) { return c.state().motion.counters.vectors_executed == 12; }, kDeadlineMs));
  card->inspect([](const CardCore& c) {
    EXPECT_EQ(c.state().motion.counters.after_trip, 1u);
    EXPECT_EQ(c.state().motion.counters.gaps, 0u);
    EXPECT_EQ(c.state().motion.counters.underruns, 0u);
  });
  EXPECT_EQ(violations(), 0u);
}

TEST_F(CycleTest, ProbeArmAgainstItsInput) {
  start_with(0xF);
  card->set_input(3, true);
  EXPECT_EQ(refusal_code(*client->request(probe_arm(0x0003, 1))), 103) << "already tripped";
  EXPECT_EQ(refusal_code(*client->request(probe_arm(0x8003, 1))), -1) << "armed to trip on release";
  card->set_input(3, false);
  EXPECT_TRUE(client->await(0xC2BE));
  // Disarming is answered, and a disarmed latch does not trip.
  EXPECT_EQ(refusal_code(*client->request(probe_arm(0x0003, 1))), -1);
  EXPECT_EQ(refusal_code(*client->request(probe_arm(0xFFFF, 0))), -1);
  card->set_input(3, true);
  EXPECT_FALSE(client->await(0xC2BE, 300));
  EXPECT_EQ(violations(), 0u);
}

Bytes rigid_tap(uint8_t motor, float depth, float start, float revs_per_unit, float rpm, int32_t dwell_ms) {
  Bytes b = frame(0xC2DC, 80);
  put32(b, 12, static_cast<uint32_t>(dwell_ms));
  putf(b, 24, depth);
  putf(b, 28, start);
  putf(b, 32, revs_per_unit);
  putf(b, 36, 0.75f);
  putf(b, 40, 0.95f);
  putf(b, 44, rpm);
  putf(b, 48, rpm);
  putf(b, 52, 100.0f);
  putf(b, 56, 600.0f);
  put32(b, 68, 100);
  b[72] = motor;
  b[74] = 1;
  return b;
}

TEST_F(CycleTest, RigidTapGearsZToTheSpindleDownAndBack) {
  start_with(0xF);
  spin(600.0f);
  const auto ack = client->request(rigid_tap(2, -3.0f, 0.0f, 1.0f, 600.0f, 50));
  ASSERT_TRUE(ack);
  EXPECT_EQ(u32(*ack, 4), 0xC2DCu | kReply);
  // The statuses of the tap as the card sent them, not the card's state now
  // and then: a waiter woken late on a busy machine misses short phases.
  double reverse = 0;
  bool tapping_bit = false;
  ASSERT_TRUE(client->collect_until(
      [&](const Bytes& b) {
        if (!is(b, 0xC122)) return false;
        reverse = std::min(reverse, static_cast<double>(f32(b, 64)));
        tapping_bit = tapping_bit || (u32(b, 8) & 0x4);
        return tapping_bit && (u32(b, 8) & 0x4) == 0;
      },
      2 * kDeadlineMs));
  ASSERT_TRUE(
      card->wait_until([](const CardCore& c) { return c.state().cycles.tap.taps == 1; }, kDeadlineMs));
  EXPECT_TRUE(tapping_bit) << "SYSTEM_STATUS shows 0x4 while the tap runs";
  card->inspect([](const CardCore& c) { EXPECT_DOUBLE_EQ(c.state().cycles.tap.bottom, -3000.0); });
  EXPECT_LT(reverse, -100.0) << "the spindle reversed for the retract";
  EXPECT_DOUBLE_EQ(position(2), 0.0);
  EXPECT_EQ(violations(), 0u);
}

TEST_F(CycleTest, RigidTapRefusals) {
  struct Case {
    const char* name;
    uint16_t mask;
    float rpm;  // 0: no spindle configured
    int64_t code;
  };
  for (const Case& k : {Case{"Z disabled", 0x3, 600, 10201}, Case{"no spindle", 0xF, 0, 10202},
                        Case{"spindle still", 0xF, -1, 10203}}) {
    SCOPED_TRACE(k.name);
    start_with(k.mask);
    if (k.rpm > 0) spin(k.rpm);
    if (k.rpm < 0) spin(0.0f);
    EXPECT_EQ(refusal_code(*client->request(rigid_tap(2, -3.0f, 0.0f, 1.0f, 600.0f, 0))), k.code);
  }
}

Bytes thread_job(const std::vector<std::array<double, 4>>& passes) {
  // Each pass: advance per revolution, X target, Z target; X on motor 0, Z on motor 2.
  Bytes b = frame(0xC1AB, 24 + 80 * passes.size());
  put32(b, 8, 1);
  put32(b, 16, static_cast<uint32_t>(passes.size()));
  for (size_t i = 0; i < passes.size(); ++i) {
    const size_t at = 24 + 80 * i;
    auto put_double = [&](size_t off, double v) {
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      put32(b, at + off, static_cast<uint32_t>(bits));
      put32(b, at + off + 4, static_cast<uint32_t>(bits >> 32));
    };
    put_double(0, passes[i][0]);
    put32(b, at + 8, 0);
    put32(b, at + 12, 0xFFFFFFFF);
    put32(b, at + 16, 2);
    for (size_t x = 20; x < 32; ++x) b[at + x] = 0xFF;
    put_double(32, passes[i][1]);
    put_double(48, passes[i][2]);
  }
  return b;
}

TEST_F(CycleTest, ThreadingWaitsForTheIndexRunsGearedAndReportsDone) {
  start_with(0xF);
  spin(1200.0f);
  ASSERT_TRUE(client->send(thread_job({{1.0, 0.0, -4.0}, {1.0, 1.0, -4.0}})));
  bool waiting = false, geared = false;
  ASSERT_TRUE(client->collect_until(
      [&](const Bytes& b) {
        if (is(b, 0xC122)) {
          waiting = waiting || (u32(b, 8) & 0x60) == 0x20;
          geared = geared || (u32(b, 8) & 0x60) == 0x40;
        }
        return is(b, 0xC1B5);
      },
      2 * kDeadlineMs));
  EXPECT_TRUE(waiting || geared);
  EXPECT_TRUE(geared);
  EXPECT_DOUBLE_EQ(position(2), -4000.0);
  EXPECT_DOUBLE_EQ(position(0), 1000.0);
  EXPECT_DOUBLE_EQ(position(1), 0.0);
  EXPECT_EQ(violations(), 0u);

  // Word 0 leaves threading at once, without THREAD_DONE.
  ASSERT_TRUE(client->send(thread_job({{0.1, 0.0, -10.0}})));
  ASSERT_TRUE(
      card->wait_until([](const CardCore& c) { return c.state().cycles.thread.active; }, kDeadlineMs));
  ASSERT_TRUE(client->send(frame(0xC1AB, 32)));
  ASSERT_TRUE(
      card->wait_until([](const CardCore& c) { return !c.state().cycles.thread.active; }, kDeadlineMs));
  EXPECT_FALSE(client->await(0xC1B5, 300));
}

TEST_F(CycleTest, ThreadingRefusals) {
  struct Case {
    const char* name;
    float rpm;
    std::vector<std::array<double, 4>> passes;
    int64_t code;
  };
  const Case cases[] = {
      {"spindle not turning", 0, {{1.0, 0.0, -4.0}}, 10601},
      {"no advance", 600, {{0.0, 0.0, -4.0}}, 10605},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start_with(0xF);
    spin(k.rpm);
    EXPECT_EQ(refusal_code(*client->request(thread_job(k.passes))), k.code);
  }
  start_with(0xF);
  EXPECT_EQ(refusal_code(*client->request(thread_job({{1.0, 0.0, -4.0}}))), 10607) << "no spindle";
}

Bytes tune_move(uint16_t sub, uint16_t motor, float distance, float accel, float velocity) {
  Bytes b = frame(0xC0F2, 28);
  put16(b, 8, sub);
  put16(b, 10, motor);
  putf(b, 12, distance);
  putf(b, 16, accel);
  putf(b, 20, velocity);
  put32(b, 24, 1);
  return b;
}

TEST_F(CycleTest, TuningMovesOneEnabledMotor) {
  // No motion stream feeds the card here: its link watch must not disarm it
  // while a busy machine holds this thread up between the moves.
  SimCardConfig c;
  c.link_timeout_ms = 600000;
  start_with(0x2, c);  // only motor 1, as the tuner enables it
  ASSERT_TRUE(client->send(tune_move(0x8004, 1, 1.0f, 100.0f, 10.0f)));
  ASSERT_TRUE(card->wait_until(
      [](const CardCore& c) { return c.state().cycles.tune.moves == 1 && !c.state().cycles.tune.active; },
      kDeadlineMs));
  EXPECT_DOUBLE_EQ(position(1), 1000.0);
  // Back and forth until TUNE_MOVE stops it.
  ASSERT_TRUE(client->send(tune_move(0x8002, 1, 0.5f, 100.0f, 10.0f)));
  ASSERT_TRUE(
      card->wait_until([](const CardCore& c) { return c.state().cycles.tune.leg >= 2; }, kDeadlineMs));
  Bytes stop = frame(0xC156, 32);
  put32(stop, 8, 1);
  EXPECT_EQ(refusal_code(*client->request(stop)), -1);
  card->inspect([](const CardCore& c) { EXPECT_FALSE(c.state().cycles.tune.active); });
  // Refusals.
  EXPECT_EQ(refusal_code(*client->request(tune_move(0x8004, 2, 1.0f, 100.0f, 10.0f))), 305);
  EXPECT_EQ(refusal_code(*client->request(tune_move(0x8004, 1, 1.0f, 100.0f, 0.0f))), 304);
  EXPECT_EQ(refusal_code(*client->request(tune_move(0x8004, 1, INFINITY, 100.0f, 10.0f))), 304);
  EXPECT_EQ(violations(), 0u);
}

}  // namespace
}  // namespace simtest
