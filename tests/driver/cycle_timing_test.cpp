// The card-run cycles' timing rules at their edges, on a clock that stands
// still: each cycle runs on the test's thread against a recording card and a
// machine and stream the test sets, and time moves only when the test says.

#include <gtest/gtest.h>

#include <functional>

#include "bxcore/bxcore.h"
#include "bxcore/sink.h"
#include "link/card_protocol.h"
#include "stream/homing_sequencer.h"
#include "stream/pid_tuner.h"
#include "stream/probe_latch.h"
#include "stream/rigid_tap_cycle.h"
#include "stream/threading_cycle.h"
#include "support/cycle_bench.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bxtest::CycleBench;
using bxtest::LogLine;
using bxtest::StreamDouble;

constexpr int kZMotor = 2;

// A planner whose Z axis is motor 2 at 1000 counts per unit.
class CycleClock : public ::testing::Test {
 protected:
  void SetUp() override {
    tp_ = bxAPI_tp_create(BxTPConfig{});
    ASSERT_NE(tp_, nullptr);
    BxMotorMap z;
    z.motor_idx = kZMotor;
    z.axis_idx = 2;
    z.counts_per_unit = 1000;
    bxAPI_tp_add_motor_map(tp_, z);
    bench_.machine.tp = tp_;
    MotorRecord zRecord;
    zRecord.motor = kZMotor;
    zRecord.outputType = MotorOutputKind::kStepGenerator;
    zRecord.useHomeSensor = true;
    bench_.machine.motors.push_back(zRecord);
    bench_.machine.spindle.configured = true;
    bench_.machine.spindle.feedback = true;
    bench_.machine.spindle.maxRpm = 3000;
    bench_.machine.spindle.channel = 0;
  }
  void TearDown() override { bxAPI_tp_destroy(tp_); }

  // Steps a cycle the given number of periods without moving time.
  static void steps(const std::function<void()>& step, int periods) {
    for (int i = 0; i < periods; ++i) step();
  }
  // A probe move toward Z -1 whose first vector meets the latch.
  void startProbeMove(ProbeLatch& probe) {
    BxPose target{};
    target.z = -1.0;
    bx_tp_as_sink(tp_)->probe_move(target, 300.0, true, 0);
    probe.onVector(4, 1, 0);
  }
  // One planner cycle: it reaches the card-run cycle just queued, so the
  // driver side may take its request.
  void reachCycle() {
    BxMotorOutput out{};
    bx_tp_cycle_update(tp_, &out);
  }
  FrameHeader answer(uint32_t base) const {
    FrameHeader h;
    h.idWord = base;
    return h;
  }

  BxTP* tp_ = nullptr;
  CycleBench bench_;
};

// START_HOME_SEQ goes out again when 250 ms passed without an answer, up to
// three copies; after the third the motor is given up with 24012.
TEST_F(CycleClock, HomingResendsTheStartAfter250msThenGivesUp) {
  HomingSequencer homing(bench_.ports());
  homing.request(2);
  steps([&] { homing.step(); }, 3);  // plan, take the group, send
  ASSERT_EQ(bench_.card.count(msg::START_HOME_SEQ), 1);
  ASSERT_EQ(homing.state(), HomingSequencer::State::kAwaitingStart);

  for (int copy = 2; copy <= 3; ++copy) {
    SCOPED_TRACE(copy);
    bench_.clock.advanceMs(250);
    steps([&] { homing.step(); }, 3);
    EXPECT_EQ(bench_.card.count(msg::START_HOME_SEQ), copy - 1) << "a copy before 250 ms had passed";
    bench_.clock.advanceNs(1);
    steps([&] { homing.step(); }, 2);
    EXPECT_EQ(bench_.card.count(msg::START_HOME_SEQ), copy);
  }
  bench_.clock.advanceMs(250);
  homing.step();
  EXPECT_FALSE(bench_.logged(24012));
  bench_.clock.advanceNs(1);
  homing.step();
  EXPECT_EQ(bench_.card.count(msg::START_HOME_SEQ), 3);
  EXPECT_TRUE(bench_.logged(24012));
}

// An answered start is not sent again, however long the card then takes.
TEST_F(CycleClock, HomingSendsNoCopyOfAnAnsweredStart) {
  HomingSequencer homing(bench_.ports());
  homing.request(2);
  steps([&] { homing.step(); }, 3);
  ASSERT_TRUE(homing.onAnswer(answer(msg::START_HOME_SEQ)));
  bench_.stream.motorWords[kZMotor] = 0x02;  // homing
  for (int i = 0; i < 10; ++i) {
    bench_.clock.advanceMs(250);
    homing.step();
  }
  EXPECT_EQ(bench_.card.count(msg::START_HOME_SEQ), 1);
  EXPECT_FALSE(bench_.logged(24012));
}

// The FIFO must drain within 5 s of the request, else the run is cancelled.
TEST_F(CycleClock, HomingWaitsFiveSecondsForTheQueueToDrain) {
  bench_.stream.queueEmpty = false;
  HomingSequencer homing(bench_.ports());
  homing.request(2);
  homing.step();
  bench_.clock.advanceMs(5000);
  homing.step();
  EXPECT_FALSE(bench_.logged(24011));
  bench_.clock.advanceNs(1);
  homing.step();
  EXPECT_TRUE(bench_.logged(24011));
  EXPECT_EQ(bench_.card.count(msg::START_HOME_SEQ), 0);
}

// An axis that references in place is given position 0; until its motor
// reports it, the zero goes out again every 500 ms, three times in all,
// then the axis fails (24013).
TEST_F(CycleClock, HomingInPlaceResendsTheZeroEvery500ms) {
  bench_.machine.motors[0].useHomeSensor = false;
  bench_.machine.motors[0].useInPlaceHoming = true;
  HomingSequencer homing(bench_.ports());
  homing.request(2);
  steps([&] { homing.step(); }, 3);
  ASSERT_EQ(bench_.machine.zeroedMotors.size(), 1u);
  bench_.clock.advanceMs(500);
  steps([&] { homing.step(); }, 3);
  ASSERT_EQ(bench_.machine.zeroedMotors.size(), 1u);
  bench_.clock.advanceNs(1);
  steps([&] { homing.step(); }, 2);  // the start's settle ends, then the first copy
  ASSERT_EQ(bench_.machine.zeroedMotors.size(), 2u);
  bench_.clock.advanceMs(500);
  homing.step();
  EXPECT_EQ(bench_.machine.zeroedMotors.size(), 2u);
  bench_.clock.advanceNs(1);
  homing.step();
  EXPECT_EQ(bench_.machine.zeroedMotors.size(), 3u);
  bench_.clock.advanceMs(500);
  homing.step();
  EXPECT_FALSE(bench_.logged(24013));
  bench_.clock.advanceNs(1);
  homing.step();
  EXPECT_TRUE(bench_.logged(24013));
  EXPECT_EQ(bench_.machine.zeroedMotors, (std::vector<int>{kZMotor, kZMotor, kZMotor}));
}

// The run's own time limit, and the second the cancel waits before it takes
// the card's positions.
TEST_F(CycleClock, HomingTimesOutAndSettlesASecondAfterTheCancel) {
  bench_.machine.configRecord.homingTimeoutS = 2.0;
  HomingSequencer homing(bench_.ports());
  homing.request(2);
  steps([&] { homing.step(); }, 3);
  ASSERT_TRUE(homing.onAnswer(answer(msg::START_HOME_SEQ)));
  bench_.stream.motorWords[kZMotor] = 0x02;  // still homing
  bench_.clock.advanceMs(2000);
  steps([&] { homing.step(); }, 3);
  ASSERT_FALSE(bench_.logged(24011));
  bench_.clock.advanceNs(1);
  homing.step();
  ASSERT_TRUE(bench_.logged(24011));
  EXPECT_EQ(homing.state(), HomingSequencer::State::kCancelling);
  EXPECT_EQ(homing.result(), HomingSequencer::Result::kCancelled);
  bench_.clock.advanceMs(1000);
  homing.step();
  EXPECT_EQ(bench_.stream.syncs, 0);
  bench_.clock.advanceNs(1);
  homing.step();
  EXPECT_EQ(bench_.stream.syncs, 1);
  EXPECT_EQ(homing.state(), HomingSequencer::State::kIdle);
}

// A probe move arms the latch; without the card's answer within 500 ms the
// operator is told (25003), once.
TEST_F(CycleClock, ProbeArmWaits500msForItsAnswer) {
  bench_.machine.probeBits[0] = 3;
  ProbeLatch probe(bench_.ports());
  startProbeMove(probe);
  ASSERT_EQ(probe.state(), ProbeLatch::State::kArmed);
  ASSERT_EQ(bench_.card.count(msg::PROBE_ARM), 1);
  bench_.clock.advanceMs(500);
  probe.step();
  EXPECT_FALSE(bench_.logged(25003));
  bench_.clock.advanceNs(1);
  probe.step();
  probe.step();
  EXPECT_TRUE(bench_.logged(25003));
  int reports = 0;
  for (const LogLine& line : bench_.lines()) reports += line.code == 25003 ? 1 : 0;
  EXPECT_EQ(reports, 1);
}

TEST_F(CycleClock, ProbeArmAnsweredInTimeIsNoFault) {
  bench_.machine.probeBits[0] = 3;
  ProbeLatch probe(bench_.ports());
  startProbeMove(probe);
  bench_.clock.advanceMs(500);
  ASSERT_TRUE(probe.onAnswer(answer(msg::PROBE_ARM)));
  bench_.clock.advanceMs(1000);
  probe.step();
  EXPECT_FALSE(bench_.logged(25003));
}

// A watch of limitMs: nothing at the limit itself, and 1 ns past it its
// code, raised as a safety fault or only logged.
template <typename Step>
void expectNothingUntilPast(CycleBench& bench, int64_t limitMs, int code, bool fault, Step step) {
  bench.clock.advanceMs(limitMs);
  step();
  EXPECT_FALSE(bench.logged(code));
  EXPECT_TRUE(bench.machine.faults.empty());
  bench.clock.advanceNs(1);
  step();
  if (fault) {
    EXPECT_EQ(bench.machine.faults, std::vector<int>{code});
  } else {
    EXPECT_TRUE(bench.logged(code));
    EXPECT_TRUE(bench.machine.faults.empty());
  }
}

BxRigidTapRequest tapRequest() {
  BxRigidTapRequest r;
  r.line = 12;
  r.travel = -20;
  r.pitch = 1;
  r.rpm = 300;
  r.feed = 300;
  return r;
}

// The tap waits 3 s for the card's queue to empty and, once sent, 1 s for
// the card's answer; each edge in a case of its own.
TEST_F(CycleClock, RigidTapWatchesTheQueueThreeSecondsAndTheAnswerOne) {
  struct Case {
    const char* name;
    bool queueEmpty;  // the card's motion queue has run empty
    int64_t limitMs;
    int code;
    bool fault;  // raised as a safety fault rather than logged
  };
  const Case cases[] = {
      {"queue did not empty", false, 3000, 20004, false},
      {"no answer to the start", true, 1000, 20005, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleBench bench;
    bench.machine = bench_.machine;
    bench.stream.queueEmpty = c.queueEmpty;
    bench.stream.command = 300;  // M3
    RigidTapCycle tap(bench.ports());
    bx_tp_as_sink(tp_)->rigid_tap(tapRequest());
    reachCycle();
    BxMotorOutput vector{};
    vector.line = 12;
    vector.motion_code = 6;
    tap.takeRequest(vector);
    ASSERT_EQ(tap.state(), RigidTapCycle::State::kWaitingForQueue);
    tap.step();
    ASSERT_EQ(bench.card.count(msg::RIGID_TAP_START), c.queueEmpty ? 1 : 0);
    expectNothingUntilPast(bench, c.limitMs, c.code, c.fault, [&] { tap.step(); });
    bx_tp_tap_report(tp_, 0, c.code, nullptr);
  }
}

// After the card's answer the tap counts as done no sooner than 500 ms.
TEST_F(CycleClock, RigidTapIsDoneNoSoonerThan500msAfterTheAnswer) {
  bench_.stream.command = 300;
  RigidTapCycle tap(bench_.ports());
  bx_tp_as_sink(tp_)->rigid_tap(tapRequest());
  reachCycle();
  BxMotorOutput vector{};
  vector.line = 12;
  vector.motion_code = 6;
  tap.takeRequest(vector);
  tap.step();
  ASSERT_TRUE(tap.onAnswer(answer(msg::RIGID_TAP_START)));
  ASSERT_EQ(tap.state(), RigidTapCycle::State::kTapping);
  bench_.clock.advanceMs(500);
  tap.step();
  EXPECT_EQ(tap.state(), RigidTapCycle::State::kTapping);
  bench_.clock.advanceNs(1);
  tap.step();
  EXPECT_EQ(tap.state(), RigidTapCycle::State::kSettling);
}

BxThreadRequest threadRequest() {
  BxThreadRequest r;
  r.line = 7;
  r.rpm = 500;
  r.pass_count = 1;
  r.passes[0].start.z = 0;
  r.passes[0].end.z = -10;
  r.passes[0].lead = 1.0;
  r.passes[0].revolutions = 10;
  return r;
}

// The threading watches: 3 s for the queue, 10 s for the spindle's speed,
// then, once the job is sent, 5 s for the index, 300 ms after the card left
// threading, 3 s of a stopped spindle. Each rule fires only past its time.
TEST_F(CycleClock, ThreadingWatchesFireOnlyPastTheirTimes) {
  struct Case {
    const char* name;
    std::function<void(StreamDouble&)> before;  // the card's state before time moves
    std::function<void(StreamDouble&)> after;   // and once the watch started
    int64_t limitMs;
    int code;
    bool fault;  // raised as a safety fault (the job was on the card) rather than logged
  };
  const auto threading = [](StreamDouble& s) {
    s.status = ThreadingCycle::kThreadingBits & ~ThreadingCycle::kGearedBit;
  };
  const Case cases[] = {
      {"queue did not empty", [](StreamDouble& s) { s.queueEmpty = false; }, nullptr, 3000, 20105, false},
      {"spindle never reached speed", [](StreamDouble& s) { s.rpm = 0; }, nullptr, 10000, 20104, false},
      {"index never came", threading, nullptr, 5000, 20110, true},
      {"card left threading", [](StreamDouble& s) { s.status = ThreadingCycle::kThreadingBits; },
       [](StreamDouble& s) { s.status = 0; }, 300, 20111, true},
      {"spindle stopped", [](StreamDouble& s) { s.status = ThreadingCycle::kThreadingBits; },
       [](StreamDouble& s) { s.rpm = 0; }, 3000, 20104, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleBench bench;
    bench.machine = bench_.machine;
    bench.stream.command = 500;
    bench.stream.rpm = 500;
    ThreadingCycle cycle(bench.ports());
    bx_tp_as_sink(tp_)->thread_cycle(threadRequest());
    reachCycle();
    BxMotorOutput vector{};
    vector.line = 7;
    vector.motion_code = 7;
    cycle.takeRequest(vector);
    ASSERT_EQ(cycle.state(), ThreadingCycle::State::kWaitingForQueue);
    c.before(bench.stream);
    cycle.step();
    if (c.after) {
      cycle.step();
      c.after(bench.stream);
      cycle.step();
    }
    expectNothingUntilPast(bench, c.limitMs, c.code, c.fault, [&] { cycle.step(); });
    bx_tp_thread_report(tp_, 0, c.code, nullptr);
  }
}

// A motor enabled for tuning has 600 ms for the card's drive-on bit; a
// drive still off after that means the card disabled it.
TEST_F(CycleClock, TunerTakesTheDriveOffAsTheCardsOnlyAfter600ms) {
  bench_.machine.isArmed = false;
  PidTuner tuner(bench_.ports());
  tuner.publishSnapshot();
  ASSERT_EQ(tuner.enable(kZMotor, true), 0);
  tuner.tick();
  ASSERT_EQ(tuner.tunedMotor(), kZMotor);
  bench_.clock.advanceMs(600);
  tuner.tick();
  EXPECT_EQ(tuner.tunedMotor(), kZMotor) << "disabled before the drive had 600 ms to come on";
  bench_.clock.advanceNs(1);
  tuner.tick();
  EXPECT_EQ(tuner.tunedMotor(), -1);
  EXPECT_EQ(bench_.machine.scopeEvents, (std::vector<int>{10, 11}));
}

// With the drive on, the tuned motor stays enabled however long it runs.
TEST_F(CycleClock, TunerKeepsADriveThatCameOn) {
  bench_.machine.isArmed = false;
  PidTuner tuner(bench_.ports());
  tuner.publishSnapshot();
  ASSERT_EQ(tuner.enable(kZMotor, true), 0);
  tuner.tick();
  bench_.stream.status = 0x1;  // drive on
  for (int i = 0; i < 10; ++i) {
    bench_.clock.advanceMs(600);
    tuner.tick();
  }
  EXPECT_EQ(tuner.tunedMotor(), kZMotor);
}

}  // namespace
}  // namespace drivertest
