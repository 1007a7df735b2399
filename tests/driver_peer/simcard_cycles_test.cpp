// The card-run cycles through the driver against the simulated card on
// loopback: homing from the driver signals, probing from G-code, and PID
// tuning through the tuning exports. The card checks every message it gets;
// every test ends with it having counted no violation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "link/card_protocol.h"
#include "motion_packet.h"
#include "sim_card.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bx::simcard::CardCore;

constexpr const char* kInPlace = R"("homing": { "useInPlaceHoming": true })";
constexpr const char* kZSensor =
    R"("homing": { "useHomeSensor": true, "homeDir": -1, "homeSpeed": 5, "backoffSpeed": 1 })";

// The mill of profileText: 10 ms periods, motors 0-2 with the given record extras.
std::string cycleProfile(uint16_t port, const std::string& m0, const std::string& m1, const std::string& m2,
                         const std::string& topExtra = "", const std::string& moreRecords = "") {
  return profileText(cardLinkMembers(port, 10, 2000) + ", " + millAxes(m0, m1, m2, moreRecords), topExtra);
}

struct Sent {
  uint32_t base;
  std::vector<uint8_t> bytes;
};

class SimCycles : public OnSimCard {
 protected:
  void start(const std::string& m0, const std::string& m1, const std::string& m2, const std::string& top = "",
             const std::string& moreRecords = "", const bx::simcard::SimCardConfig& config = {}) {
    startOnCard(config, [&](uint16_t port) {
      std::string profile = cycleProfile(port, m0, m1, m2, top, moreRecords);
      // A record for a motor beyond the three of the mill needs its motor entry too.
      if (!moreMotors_.empty()) {
        const size_t at = profile.find("\"motors\": [");
        if (at != std::string::npos) profile.insert(at + 12, "\n    " + moreMotors_ + ",");
      }
      return profile;
    });
  }
  // Datagrams the card received since the journal was cleared, in order.
  std::vector<Sent> received(uint32_t base = 0) {
    std::vector<Sent> out;
    card_->inspect([&](const CardCore& c) {
      for (const auto& e : c.journal()) {
        const uint32_t b = e.id_word & 0xFFFF;
        if (base == 0 || b == base) out.push_back({b, e.bytes});
      }
    });
    return out;
  }
  // The log ring is published by the log worker: wait for the entry.
  bool ringHas(int code, const std::string& text, int level = -1) {
    return waitFor([&] {
      for (const auto& e : machine_->ring())
        if (e.code == code && e.message == text && (level < 0 || e.level == level)) return true;
      return false;
    });
  }
  bool ringContains(const std::string& text) {
    for (const auto& e : machine_->ring())
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  }

  std::string moreMotors_;
};

// --- homing ---

TEST_F(SimCycles, HomingRunsZOnTheCardThenReferencesXAndYInPlace) {
  start(kInPlace, kInPlace, kZSensor);
  ASSERT_TRUE(arm());
  clearJournal();
  signal(BX_DRIVER_SIGNAL_HOME, 0xFFFFFFFFull);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kHomingResult) == 1; }, 20))
      << machine_->diagText(bxdiag::kHomingResultText);
  // The zeroing of X and Y goes out without an answer: the card may take it
  // after the result shows.
  EXPECT_TRUE(waitFor([&] { return received(msg::SET_AXISPOS).size() >= 2; }));

  const std::vector<Sent> all = received();
  const Sent* first = nullptr;
  std::vector<std::pair<int32_t, float>> zeroed;
  size_t startAt = 0, firstZero = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].base == msg::START_HOME_SEQ && first == nullptr) {
      first = &all[i];
      startAt = i;
    }
    if (all[i].base == msg::SET_AXISPOS) {
      if (zeroed.empty()) firstZero = i;
      zeroed.emplace_back(getI32(all[i].bytes.data() + 8), getF32(all[i].bytes.data() + 12));
    }
  }
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->bytes.size(), 80u);
  EXPECT_EQ(getU32(first->bytes.data() + 8), 0x214u);  // home switch, negative direction
  EXPECT_EQ(getF32(first->bytes.data() + 44), 5.0f);
  EXPECT_EQ(getF32(first->bytes.data() + 52), 1.0f);
  EXPECT_GT(getF32(first->bytes.data() + 48), 0.0f);
  EXPECT_EQ(first->bytes[72], 2);
  // Z first, then X and Y, each in its own step.
  const std::vector<std::pair<int32_t, float>> expected{{0, 0.0f}, {1, 0.0f}};
  EXPECT_EQ(zeroed, expected);
  EXPECT_LT(startAt, firstZero);

  EXPECT_EQ(machine_->diag(bxdiag::kSysHoming), 0);
  EXPECT_EQ(machine_->diag(bxdiag::kSysHomeableAxes), 3);
  for (const char* key : {"axisX.referenced", "axisY.referenced", "axisZ.referenced", "motor0.homed",
                          "motor1.homed", "motor2.homed", "homing.axisZ.state", "homing.axisX.state"}) {
    const double want = std::string(key).find("state") != std::string::npos ? 3 : 1;
    EXPECT_EQ(machine_->diag(key), want) << key;
  }
  EXPECT_EQ(machine_->diagText("homing.axisZ.method"), "home switch");
  EXPECT_EQ(machine_->diagText("homing.axisX.method"), "in place");
  EXPECT_TRUE(ringHas(24015, "HOMING: axis Z referenced", 0));
  EXPECT_TRUE(ringHas(24015, "HOMING: axis X referenced in place - machine position is now 0", 0));
  EXPECT_TRUE(ringHas(0, "HOMING started on motor 2", 0));
}

TEST_F(SimCycles, ARefusedStartFailsTheAxisAndEndsTheRunBeforeTheNextStep) {
  start(kInPlace, kInPlace, kZSensor);
  ASSERT_TRUE(arm());
  card_->inject_answer(static_cast<uint16_t>(msg::START_HOME_SEQ), true, 10101, 1);
  clearJournal();
  signal(BX_DRIVER_SIGNAL_HOME, 0xFFFFFFFFull);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kHomingResult) == 2; }, 20));
  const std::string why = "motor 2 home sensor is already triggered — move the axis away from the sensor";
  EXPECT_TRUE(ringHas(10101, "HOMING: " + why, 2));
  EXPECT_EQ(machine_->diagText(bxdiag::kHomingResultText), "Z: " + why);
  EXPECT_EQ(machine_->diagText("homing.axisZ.why"), why);
  EXPECT_EQ(machine_->diag("homing.axisZ.state"), 4);
  EXPECT_EQ(machine_->diag("homing.axisX.state"), 1);  // still queued: the run ended at Z
  EXPECT_EQ(machine_->diag("axisZ.referenced"), 0);
  EXPECT_TRUE(received(msg::SET_AXISPOS).empty());
  EXPECT_EQ(machine_->diag(bxdiag::kSysHoming), 0);
}

// A status the card sent before the last motion packet reached it shows an
// empty queue; homing waits until the card has run the last vector sent. This
// card reports an empty queue throughout, so only the vector count tells, and
// it refuses a start while its FIFO still holds vectors.
TEST_F(SimCycles, HomingWaitsForTheCardToRunTheVectorsAheadOfIt) {
  start(kInPlace, kInPlace, kZSensor);
  ASSERT_TRUE(arm());
  card_->set_reported_fifo_level(0);
  card_->set_reported_command_level(0);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kFifoVectors) == 0; }));
  // The stream keeps the standing machine's vectors queued on the card.
  ASSERT_TRUE(card_->wait_until([](const CardCore& c) { return c.state().motion.fifo.size() >= 20; }, 5000));
  clearJournal();
  signal(BX_DRIVER_SIGNAL_HOME, 2);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kHomingResult) != 0; }, 20));
  EXPECT_EQ(machine_->diag(bxdiag::kHomingResult), 1) << machine_->diagText(bxdiag::kHomingResultText);
  EXPECT_EQ(received(msg::START_HOME_SEQ).size(), 1u);
  for (const auto& e : machine_->ring()) EXPECT_NE(e.code, 10001) << e.message;
  EXPECT_EQ(machine_->diag("axisZ.referenced"), 1);
}

TEST_F(SimCycles, HomingRefusalsLeaveTheMachineAsItWas) {
  start(kInPlace, kInPlace, kZSensor);
  // Disarmed: nothing can start.
  signal(BX_DRIVER_SIGNAL_HOME, 0xFFFFFFFFull);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kHomingResult) == 4; }));
  EXPECT_TRUE(ringHas(24008, "HOMING: machine is not enabled — arm the drive first", 2));
  EXPECT_EQ(machine_->diagText(bxdiag::kHomingResultText),
            "the machine is not enabled - enable it, then home");

  ASSERT_TRUE(arm());
  // An axis beyond the ninth has no motor: refused before anything is sent.
  const double seq = machine_->diag(bxdiag::kHomingSeq);
  clearJournal();
  signal(BX_DRIVER_SIGNAL_HOME, 9);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kHomingSeq) == seq + 1; }));
  EXPECT_EQ(machine_->diag(bxdiag::kHomingResult), 4);
  EXPECT_TRUE(ringHas(24002, "HOMING: axis ? has no (master) motor mapped", 2));
  EXPECT_EQ(machine_->diagText(bxdiag::kHomingResultText), "axis ? has no (master) motor mapped");
  EXPECT_TRUE(received(msg::START_HOME_SEQ).empty());
  EXPECT_TRUE(received(msg::SET_AXISPOS).empty());
}

TEST_F(SimCycles, ACancelAbortsTheCardsSequenceAndARequestDuringARunIsIgnored) {
  start(kInPlace, kInPlace, kZSensor);
  ASSERT_TRUE(arm());
  // A switch far away keeps the card's sequence running.
  card_->set_home_switch(2, -1.0e7);
  clearJournal();
  signal(BX_DRIVER_SIGNAL_HOME, 2);
  ASSERT_TRUE(waitFor([&] { return machine_->diag("homing.axisZ.state") == 2; }));
  ASSERT_TRUE(waitFor([&] { return ringHas(0, "HOMING started on motor 2"); }));
  signal(BX_DRIVER_SIGNAL_HOME, 0);
  ASSERT_TRUE(waitFor([&] { return ringHas(24007, "homing already in progress — request ignored"); }));
  signal(BX_DRIVER_SIGNAL_CANCEL_HOMING, 0);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kHomingResult) == 3; }, 10));
  EXPECT_TRUE(ringHas(24011, "HOMING cancelled: operator request", 2));
  EXPECT_EQ(machine_->diagText(bxdiag::kHomingResultText), "operator request");
  EXPECT_EQ(machine_->diagText("homing.axisZ.why"), "interrupted: operator request");
  // ABORT_SEQ goes out without an answer: the card may take it after the result shows.
  EXPECT_TRUE(waitFor([&] { return !received(msg::ABORT_SEQ).empty(); }));
  EXPECT_EQ(received(msg::ABORT_SEQ).size(), 1u);
  uint64_t aborts = 0;
  card_->inspect([&](const CardCore& c) { aborts = c.state().cycles.aborts; });
  EXPECT_EQ(aborts, 1u);
  // Only the one request ran.
  EXPECT_EQ(received(msg::START_HOME_SEQ).size(), 1u);
}

TEST_F(SimCycles, AStartNobodyAnswersIsSentThreeTimesThenFailsTheAxis) {
  start(kInPlace, kInPlace, kZSensor);
  ASSERT_TRUE(arm());
  card_->inject_answer(static_cast<uint16_t>(msg::START_HOME_SEQ), false, 0, -1);
  clearJournal();
  signal(BX_DRIVER_SIGNAL_HOME, 2);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kHomingResult) == 2; }, 10));
  EXPECT_EQ(received(msg::START_HOME_SEQ).size(), 3u);
  EXPECT_TRUE(ringHas(24012, "HOMING: no response to START_HOME_SEQ on motor 2", 2));
  EXPECT_EQ(machine_->diagText(bxdiag::kHomingResultText),
            "Z: no answer from the controller to start homing motor 2");
}

// X and Y home together on switches. Each start reaches the card only when
// the driver sends the next one, so the driver sends it again: the card runs
// the first copy and refuses the second as "executing motion", an answer that
// arrives after the driver has sent the next motor's start. The card holds
// each start by the driver's order, not for a time, so a busy machine cannot
// turn the slow card into a silent one.
TEST_F(SimCycles, ASlowCardAnswersBothCopiesOfAResentStartAndHomingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(startCard(bx::simcard::SimCardConfig{}));
  std::string motors;
  for (int m = 0; m < 3; ++m) {
    const std::string n = std::to_string(m);
    motors += std::string(m > 0 ? ",\n" : "") + "    { \"motor_idx\": " + n +
              ", \"counts_per_unit\": 1000, \"hw\": { \"outputType\": 1, \"outputId\": " + n +
              ", \"inputSrc\": 3, " + kZSensor + " } }";
  }
  const std::string profile = R"({
  "config_version": 2,
  "metric_units": true,
  "machine_type": "mill",
  "tp": { "max_velocity": 100, "max_accel": 1000 },
  "axes": [
    { "axis_idx": 0, "master_motor": 0, "max_velocity": 100, "max_accel": 1000, "homing": { "sequence": 1 } },
    { "axis_idx": 1, "master_motor": 1, "max_velocity": 100, "max_accel": 1000, "homing": { "sequence": 1 } },
    { "axis_idx": 2, "master_motor": 2, "max_velocity": 50, "max_accel": 500 }
  ],
  "motors": [
)" + motors + R"(
  ],
  "tarvik": { "discovery": false, "deviceIp": "127.0.0.1", "devicePort": )" +
                              std::to_string(card_->port()) +
                              R"(, "fifoPollMs": 10, "detectPeriodMs": 300, "linkTimeoutMs": 2000 }
}
)";
  startMachine(profile);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kConnState) == 1; }, 10));
  ASSERT_TRUE(arm());
  // Switches far enough away that a sequence still runs when its second copy arrives.
  card_->set_home_switch(0, -3000.0);
  card_->set_home_switch(1, -3000.0);
  bx::simcard::LinkRule slow;
  slow.kind = bx::simcard::LinkRule::Kind::kHoldUntilNext;
  slow.direction = bx::simcard::Direction::kToCard;
  slow.id = static_cast<int>(msg::START_HOME_SEQ);
  card_->add_link_rule(slow);
  clearJournal();
  signal(BX_DRIVER_SIGNAL_HOME, 0xFFFFFFFFull);
  // The run's result comes after its running flag drops: wait for both.
  ASSERT_TRUE(waitFor(
      [&] {
        return machine_->diag(bxdiag::kHomingSeq) >= 1 && machine_->diag(bxdiag::kSysHoming) == 0 &&
               machine_->diag(bxdiag::kHomingResult) != 0;
      },
      30));
  EXPECT_EQ(machine_->diag(bxdiag::kHomingResult), 1) << machine_->diagText(bxdiag::kHomingResultText);
  EXPECT_EQ(machine_->diag("axisX.referenced"), 1);
  EXPECT_EQ(machine_->diag("axisY.referenced"), 1);
  EXPECT_TRUE(ringHas(0, "HOMING started on motor 0"));
  EXPECT_TRUE(ringHas(0, "HOMING started on motor 1"));
  EXPECT_FALSE(ringContains("executing motion"));
  // Each start went out again after 250 ms unanswered; a card thread held up
  // on a busy machine can make that a third copy, never more. The last copy
  // is still held: it goes in once the rule is gone.
  card_->clear_link_rules();
  const auto copies = [&](int motor) {
    const auto starts = received(msg::START_HOME_SEQ);
    return std::count_if(starts.begin(), starts.end(),
                         [&](const Sent& d) { return d.bytes.size() == 80 && d.bytes[72] == motor; });
  };
  EXPECT_TRUE(waitFor([&] { return copies(1) >= 2; }));
  for (int motor = 0; motor < 2; ++motor) {
    EXPECT_GE(copies(motor), 2) << "motor " << motor;
    EXPECT_LE(copies(motor), 3) << "motor " << motor;
  }
}

// --- probing ---

constexpr const char* kProbeBinding = R"("io": [ { "signal": "Probe", "device": "R56", "pin": "DI.03" } ])";

class SimProbe : public SimCycles {
 protected:
  void SetUp() override {
    start("", "", "", kProbeBinding);
    card_->set_probe_surface(2, -2000.0);
    ASSERT_TRUE(arm());
    // Arming sends the latch a disarm; a card thread that runs late must not
    // find it in the journal the tests read.
    ASSERT_TRUE(waitFor([&] { return receivedCount(msg::PROBE_ARM) >= 1; }, 10));
    clearJournal();
  }
  double param(int n) { return bxAPI_param_get(machine_->interp(), n); }
};

TEST_F(SimProbe, AStrikeReportsTheLatchedPositionAndRestartsTheStream) {
  submit("G38.2 Z-10 F300");
  submit("G0 Z0");
  const std::string strike = "PROBE strike: latched at X0.000000 Y0.000000 Z-2.000000";
  ASSERT_TRUE(waitFor([&] { return ringHas(0, strike, 0); }, 20));
  ASSERT_TRUE(waitFor([&] { return param(5070) == 1; }, 10));
  EXPECT_DOUBLE_EQ(param(5063), -2.0);
  EXPECT_TRUE(ringHas(0, "PROBE armed (Probe, input bit 0x0003)", 0));

  // Let the move back to Z0 reach the card.
  ASSERT_TRUE(waitFor(
      [&] {
        bool there = false;
        card_->inspect([&](const CardCore& c) {
          const auto& executed = c.state().motion.executed;
          there = !executed.empty() && executed.back().position[2] == 0.0;
        });
        return there && bxAPI_tp_is_done(machine_->tp());
      },
      20));

  const std::vector<Sent> all = received();
  int armAt = -1, disarmAt = -1, firstProbeVector = -1, restartAt = -1;
  for (size_t i = 0; i < all.size(); ++i) {
    const Sent& s = all[i];
    const int at = static_cast<int>(i);
    if (s.base == msg::PROBE_ARM) {
      const uint32_t word = getU32(s.bytes.data() + 8), on = getU32(s.bytes.data() + 12);
      if (word == 0x0003 && on == 1 && armAt < 0) armAt = at;
      if (word == 0xFFFF && on == 0 && armAt >= 0 && disarmAt < 0) disarmAt = at;
      continue;
    }
    if (s.base != msg::MOTION_PACKET) continue;
    bx::simcard::DecodedPacket p;
    std::vector<std::string> violations;
    if (!bx::simcard::decode_motion_packet(s.bytes.data(), s.bytes.size(), 6, &p, &violations)) continue;
    if (p.vectors.empty()) continue;
    if (firstProbeVector < 0) {
      for (const auto& v : p.vectors)
        if (v.thousandths[2] < 0) firstProbeVector = at;
    }
    if (disarmAt >= 0 && at > disarmAt && restartAt < 0) {
      restartAt = at;
      EXPECT_EQ(p.sequence, 0);
      EXPECT_EQ(p.vectors.front().number, 1u);
    }
  }
  ASSERT_GE(armAt, 0);
  ASSERT_GE(firstProbeVector, 0);
  EXPECT_LT(armAt, firstProbeVector);
  EXPECT_GT(disarmAt, armAt);
  EXPECT_GT(restartAt, disarmAt);
}

TEST_F(SimProbe, ALatchThatIsNotANumberIsNoContact) {
  card_->modify(
      [](CardCore& c) { c.state().cycles.probe.reported[2] = std::numeric_limits<double>::quiet_NaN(); });
  submit("G38.2 Z-10 F300");
  ASSERT_TRUE(waitFor(
      [&] {
        return ringHas(
            25006, "PROBE: the controller latched a position that is not a number — reporting no contact", 2);
      },
      20));
  ASSERT_TRUE(waitFor([&] { return bxAPI_tp_is_done(machine_->tp()); }, 10));
  EXPECT_EQ(param(5070), 0);
  EXPECT_FALSE(ringContains("PROBE strike"));
  EXPECT_TRUE(std::isfinite(bxAPI_tp_position(machine_->tp()).z));
  // The latch was disarmed and the stream goes on from the card's position.
  // The disarm goes out without an answer: the card may take it after the move ended.
  EXPECT_TRUE(waitFor([&] {
    const auto sent = received(msg::PROBE_ARM);
    return !sent.empty() && getU32(sent.back().bytes.data() + 8) == 0xFFFFu;
  }));
  const auto arms = received(msg::PROBE_ARM);
  ASSERT_FALSE(arms.empty());
  EXPECT_EQ(getU32(arms.back().bytes.data() + 8), 0xFFFFu);
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 1);
}

TEST_F(SimProbe, AProbeMoveWithoutContactReportsItAtThePlannersPosition) {
  card_->set_probe_surface(2, std::nullopt);
  submit("G38.3 Z-1 F600");
  ASSERT_TRUE(
      waitFor([&] { return bxAPI_tp_is_done(machine_->tp()) && received(msg::PROBE_ARM).size() >= 2; }, 20));
  const auto arms = received(msg::PROBE_ARM);
  EXPECT_EQ(getU32(arms.front().bytes.data() + 12), 1u);
  EXPECT_EQ(getU32(arms.back().bytes.data() + 8), 0xFFFFu);
  EXPECT_EQ(param(5070), 0);
  EXPECT_NEAR(bxAPI_tp_position(machine_->tp()).z, -1.0, 1e-9);
}

// A refused arm (the probe already touches) ends the probe where it stands,
// before any of its motion reaches the card; an unanswered one is logged and
// the move goes on.
TEST_F(SimProbe, ARefusedArmEndsTheProbeWhereItStandsAndAnUnansweredOneGoesOn) {
  card_->set_input(3, true);
  double zBefore = 0;
  card_->inspect([&](const CardCore& c) { zBefore = c.state().motors[2].commanded; });
  submit("G38.3 Z-1 F600");
  ASSERT_TRUE(waitFor([&] {
    for (const auto& e : machine_->ring())
      if (e.code == 25002 &&
          e.message.rfind("PROBE: controller rejected arm (probe input already active?) — ", 0) == 0)
        return true;
    return false;
  }));
  ASSERT_TRUE(waitFor([&] { return bxAPI_tp_is_done(machine_->tp()); }, 20));
  ASSERT_TRUE(waitFor([&] { return bxAPI_interp_has_error(machine_->interp()); }, 20));
  EXPECT_EQ(bxAPI_interp_last_error(machine_->interp())
                .message.rfind("Probe already made: the Probe input was on", 0),
            0u)
      << bxAPI_interp_last_error(machine_->interp()).message;
  card_->inspect([&](const CardCore& c) {
    EXPECT_EQ(c.state().motors[2].commanded, zBefore);
    for (const auto& v : c.state().motion.executed)
      EXPECT_EQ(v.position[2], zBefore) << "vector " << v.number;
  });
  bxAPI_interp_clear_error(machine_->interp());
  card_->set_input(3, false);
  // Nobody answers: 25003 after half a second (the move lasts longer), and
  // still no contact at the end. The first move's disarm may still be on its
  // way and take the first silence, so the card ignores two.
  card_->inject_answer(static_cast<uint16_t>(msg::PROBE_ARM), false, 0, 2);
  submit("G38.3 Z-6 F300");
  EXPECT_TRUE(ringHas(25003, "PROBE: no arm acknowledgement from controller", 2));
  ASSERT_TRUE(waitFor([&] { return bxAPI_tp_is_done(machine_->tp()); }, 20));
  EXPECT_EQ(param(5070), 0);
}

// --- PID tuning ---

class SimTuning : public SimCycles {
 protected:
  BxTP* tp() { return machine_->tp(); }
  PidTuneStatus status(int motor) {
    PidTuneStatus st;
    std::memset(&st, 0x5A, sizeof st);
    EXPECT_EQ(bx_tarvik_tune_status(tp(), motor, &st), 0);
    return st;
  }
  // The exports answer -2 until the worker has published what they check
  // against, in its first period online; a motor no card has then gives -4.
  bool tunerReady() {
    const PidGains gains{};
    return waitFor([&] { return bx_tarvik_tune_set_pid(tp(), 99, &gains) == -4; });
  }
  // Waits for the worker to take the request and say so in the status.
  bool statusSays(int motor, const std::string& text) {
    return waitFor([&] { return std::string(status(motor).text) == text; });
  }
};

TEST_F(SimTuning, OneMotorIsEnabledMovedAndDisabledWhileTheMachineStaysDisarmed) {
  start("", "", "");
  ASSERT_TRUE(tunerReady());
  EXPECT_EQ(bx_tarvik_tune_abi_version(), 1);
  EXPECT_EQ(bx_tarvik_tune_enable(tp(), 25, 1), -4);
  ASSERT_TRUE(arm());
  EXPECT_EQ(bx_tarvik_tune_enable(tp(), 1, 1), -3);
  signal(BX_DRIVER_SIGNAL_ENABLE, 0);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysArmed) == 0; }));
  clearJournal();

  ASSERT_EQ(bx_tarvik_tune_enable(tp(), 1, 1), 0);
  ASSERT_TRUE(statusSays(1, "motor 1 enabled for tuning (the machine stays disabled)"));
  PidTuneStatus st = status(1);
  EXPECT_EQ(st.online, 1);
  EXPECT_EQ(st.isTuned, 1);
  EXPECT_EQ(st.otherMotor, -1);
  EXPECT_EQ(st.reserved0, 0);
  EXPECT_EQ(st.armed, 0);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.error, 0);
  EXPECT_EQ(status(0).otherMotor, 1);
  EXPECT_EQ(status(0).isTuned, 0);
  const auto pid = received(msg::SET_AXIS_PID);
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_EQ(getU16(pid[0].bytes.data() + 8), 1);
  const auto enables = received(msg::ENABLE_DRIVE);
  ASSERT_FALSE(enables.empty());
  EXPECT_EQ(getU16(enables.back().bytes.data() + 8), 1);
  EXPECT_EQ(getU16(enables.back().bytes.data() + 16), 0x0002);
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 0);

  // Only finite moves with a speed and an acceleration reach the card.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Bad {
    int motor;
    double distance, velocity, accel;
    int want;
  };
  for (const Bad& b :
       {Bad{1, 1, 0, 10, -4}, Bad{1, 1, inf, 10, -4}, Bad{1, 1, 2, inf, -4}, Bad{1, 1, 2, 0, -4},
        Bad{1, inf, 2, 10, -4}, Bad{1, nan, 2, 10, -4}, Bad{2, 1, 2, 10, -5}}) {
    EXPECT_EQ(bx_tarvik_tune_move(tp(), b.motor, b.distance, b.velocity, b.accel, 0), b.want)
        << b.motor << " " << b.distance << " " << b.velocity << " " << b.accel;
  }
  ASSERT_EQ(bx_tarvik_tune_move(tp(), 1, 1, 2, 10, 0), 0);
  ASSERT_TRUE(waitFor([&] { return received(msg::SET_TUNE_GAINS).size() == 1; }));
  const std::vector<uint8_t> move = received(msg::SET_TUNE_GAINS).front().bytes;
  ASSERT_EQ(move.size(), 28u);
  EXPECT_EQ(getU16(move.data() + 8), 0x8004);
  EXPECT_EQ(getU16(move.data() + 10), 1);
  EXPECT_EQ(getF32(move.data() + 12), 1.0f);
  EXPECT_EQ(getF32(move.data() + 16), 10.0f);
  EXPECT_EQ(getF32(move.data() + 20), 2.0f);
  EXPECT_EQ(getU32(move.data() + 24), 1u);
  // The card runs the test move on motor 1 alone.
  ASSERT_TRUE(waitFor([&] {
    bool there = false;
    card_->inspect([&](const CardCore& c) { there = c.state().motors[1].commanded == 1000.0; });
    return there;
  }));

  clearJournal();
  ASSERT_EQ(bx_tarvik_tune_enable(tp(), 1, 0), 0);
  ASSERT_TRUE(statusSays(1, "motor 1 disabled"));
  st = status(1);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.error, 0);
  EXPECT_EQ(st.isTuned, 0);
  const auto stops = received(msg::TUNE_MOVE);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(getU32(stops[0].bytes.data() + 8), 1u);
  const auto disarms = received(msg::ENABLE_DRIVE);
  ASSERT_EQ(disarms.size(), 1u);
  EXPECT_EQ(getU16(disarms[0].bytes.data() + 8), 0);
  EXPECT_TRUE(ringHas(0, "PID tuning: motor 1 disabled", 0));
  EXPECT_EQ(bx_tarvik_tune_move(tp(), 1, 1, 2, 10, 0), -5);

  card_->set_muted(true);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kConnState) != 1; }, 10));
  EXPECT_EQ(bx_tarvik_tune_enable(tp(), 1, 1), -2);
  EXPECT_EQ(bx_tarvik_tune_move(tp(), 1, 1, 2, 10, 0), -2);
}

TEST_F(SimTuning, GainsGoToTheCardAndARefusedMoveLandsInTheStatus) {
  start("", "", "");
  ASSERT_TRUE(tunerReady());
  ASSERT_EQ(bx_tarvik_tune_enable(tp(), 0, 1), 0);
  ASSERT_TRUE(statusSays(0, "motor 0 enabled for tuning (the machine stays disabled)"));
  clearJournal();
  PidGains gains{};
  gains.pidEnabled = 1;
  gains.pgain = 120;
  gains.igain = 3;
  gains.dgain = 40;
  EXPECT_EQ(bx_tarvik_tune_set_pid(tp(), 0, nullptr), -4);
  EXPECT_EQ(bx_tarvik_tune_set_pid(tp(), 7, &gains), -4);
  ASSERT_EQ(bx_tarvik_tune_set_pid(tp(), 0, &gains), 0);
  ASSERT_TRUE(statusSays(0, "gains applied to motor 0 (P 120, I 3, D 40)"));
  ASSERT_EQ(received(msg::SET_AXIS_PID).size(), 1u);

  card_->inject_answer(static_cast<uint16_t>(msg::SET_TUNE_GAINS), true, 304, 1);
  ASSERT_EQ(bx_tarvik_tune_move(tp(), 0, -1, 2, 10, 1), 0);  // a negative distance is a move too
  ASSERT_TRUE(waitFor([&] { return status(0).code == 304; }));
  EXPECT_EQ(status(0).error, 1);
  EXPECT_EQ(std::string(status(0).text).rfind("test move refused", 0), 0u) << status(0).text;
  EXPECT_EQ(bx_tarvik_tune_cancel(tp(), 1), -5);
  EXPECT_EQ(bx_tarvik_tune_cancel(tp(), 0), 0);
  ASSERT_TRUE(waitFor([&] { return received(msg::TUNE_MOVE).size() == 1; }));
  // Arming is refused while a motor is tuned.
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  EXPECT_TRUE(
      ringHas(22002,
              "cannot enable: PID tuning has motor 0 enabled — disable it on the PID Filter page (or close "
              "Config) first"));
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 0);
}

// Gains travel on the motor's own record with its PID fields replaced: a
// servo motor that no axis uses yet keeps its loop on, though the gains leave
// the PID flag off.
TEST_F(SimTuning, GainsTravelOnTheMotorsOwnRecord) {
  moreMotors_ = R"({ "motor_idx": 4, "counts_per_unit": 1000 })";
  start("", "", "", "", R"(, { "motor": 4, "outputType": 2, "outputId": 0, "inputSrc": 3 })");
  ASSERT_TRUE(tunerReady());
  clearJournal();
  PidGains gains{};
  gains.pgain = 200;
  gains.mfe = 300;
  ASSERT_EQ(bx_tarvik_tune_set_pid(tp(), 4, &gains), 0);
  ASSERT_TRUE(statusSays(4, "gains applied to motor 4 (P 200, I 0, D 0)"));
  const auto pid = received(msg::SET_AXIS_PID);
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_EQ(getU16(pid[0].bytes.data() + 8), 4);
  EXPECT_EQ(getU32(pid[0].bytes.data() + 12), 1u) << "the loop of a servo output is on";
  EXPECT_EQ(getI32(pid[0].bytes.data() + 16), 200);
  EXPECT_EQ(getI32(pid[0].bytes.data() + 84), 300);
}

TEST_F(SimTuning, MotorsBeyondTheEnableMaskAreRefusedWithAReason) {
  bx::simcard::SimCardConfig config;
  config.motors = 20;
  moreMotors_ = R"({ "motor_idx": 16, "counts_per_unit": 1000 })";
  start("", "", "", "", ", " + axisRecord(16, ""), config);
  ASSERT_TRUE(ringHas(0, "axis 16 config downloaded"));
  clearJournal();
  const std::string text =
      "motor 16 cannot be enabled for tuning — the controller's enable mask covers motors 0-15 only";
  // The exports see the records once the worker has published them.
  ASSERT_TRUE(waitFor(
      [&] { return bx_tarvik_tune_enable(tp(), 16, 1) == -4 && std::string(status(16).text) == text; }));
  const PidTuneStatus st = status(16);
  EXPECT_EQ(std::string(st.text), text);
  EXPECT_EQ(st.error, 1);
  EXPECT_EQ(st.code, 0);
  EXPECT_TRUE(ringHas(0, "PID tuning: " + text, 2));
  EXPECT_TRUE(received(msg::ENABLE_DRIVE).empty());
}

TEST_F(SimTuning, TheCardDroppingTheDriveEndsTuning) {
  start("", "", "");
  ASSERT_TRUE(tunerReady());
  ASSERT_EQ(bx_tarvik_tune_enable(tp(), 2, 1), 0);
  ASSERT_TRUE(statusSays(2, "motor 2 enabled for tuning (the machine stays disabled)"));
  card_->set_estop(true);
  // The flag and the text may be published a period apart.
  std::string text;
  EXPECT_TRUE(waitFor(
      [&] {
        const PidTuneStatus st = status(2);
        text = st.text;
        return st.isTuned == 0 && text.rfind("motor 2 disabled: E-Stop", 0) == 0;
      },
      10))
      << text;
  EXPECT_EQ(status(2).error, 1);
}

}  // namespace
}  // namespace drivertest
