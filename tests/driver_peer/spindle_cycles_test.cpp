// Rigid tapping and threading from G-code through the driver to the
// simulated card on loopback: the cycle messages as the card reads them, the
// settle with its packet flags, the reports the interpreter sees, and the
// failures logged or latched as safety faults. Every test ends with the card
// having counted no violation.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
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
using bx::simcard::SimCard;

// The mill of profileText on the simulated card with spindle 0 on "+-10V"
// and a 4096-count encoder, 600 rpm at most.
std::string spindleProfile(uint16_t port, const std::string& zMotorExtra = "") {
  std::string text =
      profileText(cardLinkMembers(port, 10, 2000) + ", " + millAxes() +
                      ", \"spindles\": [ { \"index\": 0, \"outputType\": \"+-10V\", \"maxRpm\": 600, "
                      "\"feedback\": { \"source\": \"encoder\", \"countsPerRev\": 4096 } } ], "
                      "\"rigidTap\": { \"minTapRpm\": 100, \"minTapTimeS\": 0.5, \"driftRevs\": 0.5, "
                      "\"decelTimeS\": 0.2 }",
                  "\"spindle\": { \"max_rpm\": 600, \"min_rpm\": 0 }");
  const std::string z = "{ \"motor_idx\": 2, \"counts_per_unit\": 1000 }";
  if (!zMotorExtra.empty())
    text.replace(text.find(z), z.size(),
                 "{ \"motor_idx\": 2, \"counts_per_unit\": 1000, " + zMotorExtra + " }");
  return text;
}

class SpindleCycles : public OnSimCard {
 protected:
  void SetUp() override { start(); }
  void start(const std::string& zMotorExtra = "") {
    ASSERT_NO_FATAL_FAILURE(
        startOnCard({}, [&](uint16_t port) { return spindleProfile(port, zMotorExtra); }));
    ASSERT_TRUE(arm());
  }
  std::string interpError() {
    if (!bxAPI_interp_has_error(machine_->interp())) return "";
    return bxAPI_interp_last_error(machine_->interp()).message;
  }
  bool logged(int code, const std::string& text) {
    return waitFor([&] { return machine_->ringHas(code, text); }, 20);
  }
  bool loggedStarting(const std::string& prefix, double seconds = 20) {
    return waitFor(
        [&] {
          for (const auto& e : machine_->ring())
            if (e.message.rfind(prefix, 0) == 0) return true;
          return false;
        },
        seconds);
  }
  bool loggedContaining(const std::string& piece) {
    for (const auto& e : machine_->ring())
      if (e.message.find(piece) != std::string::npos) return true;
    return false;
  }
  // Datagrams of one id the card received since the journal was cleared.
  std::vector<std::vector<uint8_t>> received(uint32_t id) {
    std::vector<std::vector<uint8_t>> out;
    card_->inspect([&](const CardCore& c) {
      for (const auto& e : c.journal())
        if ((e.id_word & 0xFFFF) == id) out.push_back(e.bytes);
    });
    return out;
  }
  // Flag words of the motion packets after the first datagram of id `after`.
  std::vector<uint32_t> packetFlagsAfter(uint32_t after) {
    std::vector<uint32_t> flags;
    card_->inspect([&](const CardCore& c) {
      bool seen = false;
      for (const auto& e : c.journal()) {
        const uint32_t id = e.id_word & 0xFFFF;
        seen = seen || after == 0 || id == after;
        if (!seen || (id != msg::MOTION_PACKET && id != msg::MOTION_PACKET_V0)) continue;
        bx::simcard::DecodedPacket p;
        std::vector<std::string> violations;
        bx::simcard::decode_motion_packet(e.bytes.data(), e.bytes.size(), 6, &p, &violations);
        flags.push_back(p.flags);
      }
    });
    return flags;
  }
  int packetsWith(uint32_t after, uint32_t bits) {
    int n = 0;
    for (const uint32_t f : packetFlagsAfter(after)) n += (f & bits) == bits;
    return n;
  }
  bool cardTapping() {
    bool on = false;
    card_->inspect(
        [&](const CardCore& c) { on = c.state().cycles.tap.phase != bx::simcard::TapState::Phase::kIdle; });
    return on;
  }
  bool cardThreading() {
    bool on = false;
    card_->inspect([&](const CardCore& c) { on = c.state().cycles.thread.active; });
    return on;
  }
  // Motor positions (counts) of every vector the card received since the
  // journal was cleared, in order, and how many came before the first
  // datagram of id `cycle`.
  struct Run {
    std::vector<std::array<double, 3>> vectors;
    size_t beforeCycle = 0;
    bool cycleSeen = false;
  };
  Run vectorsAround(uint32_t cycle) {
    Run run;
    card_->inspect([&](const CardCore& c) {
      for (const auto& e : c.journal()) {
        const uint32_t id = e.id_word & 0xFFFF;
        if (id == cycle && !run.cycleSeen) {
          run.cycleSeen = true;
          run.beforeCycle = run.vectors.size();
        }
        if (id != msg::MOTION_PACKET && id != msg::MOTION_PACKET_V0) continue;
        bx::simcard::DecodedPacket p;
        std::vector<std::string> violations;
        bx::simcard::decode_motion_packet(e.bytes.data(), e.bytes.size(), 6, &p, &violations);
        for (const auto& v : p.vectors)
          run.vectors.push_back(
              {v.thousandths[0] / 1000.0, v.thousandths[1] / 1000.0, v.thousandths[2] / 1000.0});
      }
    });
    return run;
  }
  bool spindleAt(double rpm) {
    return waitFor([&] { return std::fabs(machine_->diag("spindle0.rpm") - rpm) < 1.0; }, 10);
  }
};

// ---------------------------------------------------------------- tapping

TEST_F(SpindleCycles, ARigidTapRunsOnTheCardAndSettlesBeforeItsReport) {
  clearJournal();
  submit("M3 S600");
  submit("M29");
  submit("G84 Z-10 R0 F600");
  ASSERT_TRUE(loggedStarting("RIGID TAP done: Z")) << interpError();
  const auto starts = received(msg::RIGID_TAP_START);
  ASSERT_EQ(starts.size(), 1u);
  const uint8_t* m = starts[0].data();
  ASSERT_EQ(starts[0].size(), 80u);
  struct Field {
    int at;
    float value;
  };
  for (const Field& f : {Field{24, -10}, Field{28, 0}, Field{32, 1}, Field{36, 0.75f}, Field{40, 0.95f},
                         Field{44, 600}, Field{48, 600}, Field{52, 100}, Field{56, 600}, Field{64, 300}}) {
    EXPECT_NEAR(getF32(m + f.at), f.value, 1e-5) << "byte " << f.at;
  }
  EXPECT_EQ(getI32(m + 68), 3000);
  EXPECT_EQ(m[72], 2);
  EXPECT_EQ(m[73], 0);
  EXPECT_EQ(m[74], 1);
  EXPECT_EQ(m[75], 1);
  EXPECT_TRUE(
      loggedContaining(": Z motor 2, depth -10.000 mm (-10.0000 units), pitch 1.0000 mm, 600 rpm (retract "
                       "600), slow at 75% to 100 rpm, cut off at 95%, dwell 0 ms, right-hand, index on"));
  // The settle asks the card once, in the next packet, to take its
  // positions as the stream's.
  ASSERT_TRUE(waitFor([&] { return packetsWith(msg::RIGID_TAP_START, 0x18) == 1; }, 5));
  uint64_t taps = 0;
  card_->inspect([&](const CardCore& c) {
    taps = c.state().cycles.tap.taps;
    EXPECT_EQ(c.state().motors[2].commanded, 0.0) << "the tap came back up";
  });
  EXPECT_EQ(taps, 1u);
  EXPECT_TRUE(waitFor([&] { return bxAPI_tp_is_done(machine_->tp()); }));
  EXPECT_EQ(interpError(), "");
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0);
}

// A status the card sent before the moves ahead of the tap reached it shows
// an empty queue; the tap waits until the card has run the last vector sent.
// This card reports an empty queue throughout, so only the vector count tells.
TEST_F(SpindleCycles, TheTapWaitsForTheCardToRunTheMovesAheadOfIt) {
  card_->set_reported_fifo_level(0);
  card_->set_reported_command_level(0);
  clearJournal();
  submit("M3 S600\nM29\nG0 Z20\nG84 Z-10 R20 F600");
  ASSERT_TRUE(loggedStarting("RIGID TAP done: Z")) << interpError();
  EXPECT_EQ(received(msg::RIGID_TAP_START).size(), 1u);
  for (const auto& e : machine_->ring()) EXPECT_NE(e.code, 10201) << e.message;
  EXPECT_EQ(interpError(), "");
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0);
}

// Failures before anything reaches the card are logged with their code and
// reported to the program; the card never sees a start.
TEST_F(SpindleCycles, AHoleTooShallowForTheSettingsNeverReachesTheCard) {
  clearJournal();
  submit("M3 S600\nM29\nG84 Z-1 R0 F600");
  ASSERT_TRUE(
      logged(20008,
             "rigid tap: the hole is too shallow for the slow-down settings (Spindles/Threading/Tap tab: "
             "slow speed, time at slow speed, coast-down)"));
  EXPECT_TRUE(waitFor([&] { return interpError().find("controller error 20008") != std::string::npos; }))
      << interpError();
  EXPECT_TRUE(received(msg::RIGID_TAP_START).empty());
  EXPECT_TRUE(waitFor([&] { return packetsWith(0, 0x18) == 1; }, 5)) << "a failed tap settles too";
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0);
}

TEST_F(SpindleCycles, AZeroZScaleCannotBeGeared) {
  card_->stop();
  machine_->shutdown();
  start("\"scale\": 0");
  clearJournal();
  submit("M3 S600\nM29\nG84 Z-10 R0 F600");
  ASSERT_TRUE(
      logged(20008, "rigid tap: the Z motor's scale in the motor map is 0 - the tap cannot be geared"));
  EXPECT_TRUE(waitFor([&] { return interpError().find("controller error 20008") != std::string::npos; }))
      << interpError();
  EXPECT_TRUE(received(msg::RIGID_TAP_START).empty());
}

TEST_F(SpindleCycles, TheCardsRefusalIsLoggedAndReportedWithItsOwnCode) {
  card_->inject_answer(static_cast<uint16_t>(msg::RIGID_TAP_START), true, 10203, 1);
  submit("M3 S600\nM29\nG84 Z-10 R0 F600");
  ASSERT_TRUE(waitFor([&] {
    for (const auto& e : machine_->ring())
      if (e.code == 10203 && e.message.rfind("rigid tap refused by the controller", 0) == 0) return true;
    return false;
  }));
  EXPECT_TRUE(waitFor([&] { return interpError().find("controller error 10203") != std::string::npos; }))
      << interpError();
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0) << "refused before it ran: logged, not latched";
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 1);
}

TEST_F(SpindleCycles, ALostAnswerLatchesAFaultAndStillReportsIt) {
  card_->inject_answer(static_cast<uint16_t>(msg::RIGID_TAP_START), false, 0, 1);
  clearJournal();
  submit("M3 S600\nM29\nG84 Z-10 R0 F600");
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysFaultCode) == 20005; }, 10));
  EXPECT_EQ(machine_->diagText(bxdiag::kSysFaultCause), "rigid tap: no answer from the controller");
  EXPECT_TRUE(waitFor([&] { return interpError().find("controller error 20005") != std::string::npos; }))
      << interpError();
  // ABORT_SEQ goes out without an answer: the card may take it after the fault shows.
  EXPECT_TRUE(waitFor([&] { return !received(msg::ABORT_SEQ).empty(); }));
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 0);
}

// The card's abort bit is also the fault cause "motion sequence error": the
// status report logs that, and the tap latches its own fault.
TEST_F(SpindleCycles, TheCardAbortingItsTapIsBothACauseAndAFault) {
  clearJournal();
  submit("M3 S600\nM29\nG84 Z-10 R0 F600");
  ASSERT_TRUE(waitFor([&] { return cardTapping(); }, 10));
  card_->set_status_bits(0x40000000, 0);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysFaultCode) == 20010; }, 10));
  EXPECT_EQ(machine_->diagText(bxdiag::kSysFaultCause),
            "rigid tap: the controller aborted its tap sequence (see its message above)");
  EXPECT_TRUE(logged(29009, "controller reports: motion sequence error [0x40000000] (drive still on)"));
  EXPECT_TRUE(waitFor([&] { return interpError().find("controller error 20010") != std::string::npos; }))
      << interpError();
  EXPECT_TRUE(waitFor([&] { return !received(msg::ABORT_SEQ).empty(); }));
  EXPECT_TRUE(waitFor([&] { return !cardTapping(); }));
  card_->set_status_bits(0, 0);
}

TEST_F(SpindleCycles, StoppingTheProgramCancelsTheCardsTapAndReportsNothing) {
  clearJournal();
  submit("M3 S600\nM29\nG84 Z-10 R0 F600");
  ASSERT_TRUE(waitFor([&] { return cardTapping(); }, 10));
  bxAPI_tp_abort(machine_->tp());
  ASSERT_TRUE(logged(0, "RIGID TAP stopped - cancelling the controller's sequence"));
  EXPECT_TRUE(waitFor([&] { return !received(msg::ABORT_SEQ).empty() && !cardTapping(); }));
  EXPECT_TRUE(waitFor([&] { return packetsWith(msg::RIGID_TAP_START, 0x18) == 1; }, 5));
  for (const auto& e : machine_->ring()) {
    EXPECT_FALSE(e.code >= 20001 && e.code <= 20010) << e.message;
    EXPECT_EQ(e.message.find("RIGID TAP done"), std::string::npos);
  }
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0);
}

// --------------------------------------------------------------- threading

TEST_F(SpindleCycles, ATwoPassThreadRunsOnTheCardAndSettles) {
  clearJournal();
  submit("M3 S600");
  ASSERT_TRUE(spindleAt(600));
  submit("G33 Z-5 K1\nG33 X1 Z-10 K1\nG0 X5");
  ASSERT_TRUE(loggedStarting("THREAD done: X1.0000 Z-10.0000 (programmed X1.0000 Z-10.0000)"))
      << interpError();
  const auto jobs = received(msg::THREAD_JOB);
  ASSERT_EQ(jobs.size(), 1u);
  const uint8_t* j = jobs[0].data();
  ASSERT_EQ(jobs[0].size(), 24u + 2 * 80);
  EXPECT_EQ(getU32(j + 8), 1u);
  EXPECT_EQ(getU32(j + 16), 2u);
  struct Pass {
    double advance, x, z;
  };
  const Pass want[] = {{1.0, 0.0, -5.0}, {std::sqrt(26.0) / 5.0, 1.0, -10.0}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* r = j + 24 + 80 * i;
    EXPECT_NEAR(getF64(r), want[i].advance, 1e-9);
    EXPECT_EQ(getI32(r + 8), 0);
    EXPECT_EQ(getI32(r + 12), -1);
    EXPECT_EQ(getI32(r + 16), 2);
    EXPECT_NEAR(getF64(r + 32), want[i].x, 1e-9);
    EXPECT_EQ(getF64(r + 40), 0.0);
    EXPECT_NEAR(getF64(r + 48), want[i].z, 1e-9);
  }
  EXPECT_TRUE(loggedContaining(": 2 pass(es), 10.00 revs at 600 rpm"));
  ASSERT_TRUE(waitFor([&] { return packetsWith(msg::THREAD_JOB, 0x08) == 1; }, 5));
  EXPECT_EQ(packetsWith(msg::THREAD_JOB, 0x10), 0) << "a thread's settle sets 0x08 only";
  EXPECT_TRUE(waitFor([&] {
    bool there = false;
    card_->inspect([&](const CardCore& c) { there = c.state().motors[0].commanded == 5000.0; });
    return there && bxAPI_tp_is_done(machine_->tp());
  })) << "the program goes on from where the card left the axes";
  EXPECT_EQ(interpError(), "");
}

TEST_F(SpindleCycles, StoppingTheProgramTakesTheCardOutOfThreading) {
  submit("M3 S60");
  ASSERT_TRUE(spindleAt(60));
  clearJournal();
  submit("G33 Z-20 K1\nG0 Z0");
  ASSERT_TRUE(waitFor([&] { return cardThreading(); }, 10));
  bxAPI_tp_abort(machine_->tp());
  ASSERT_TRUE(logged(0, "THREAD stopped - taking the controller out of threading"));
  EXPECT_TRUE(waitFor([&] {
    for (const auto& b : received(msg::THREAD_JOB))
      if (b.size() == 32 && getU32(b.data() + 8) == 0) return true;
    return false;
  })) << "the leaving job";
  EXPECT_TRUE(waitFor([&] { return !cardThreading(); }));
  EXPECT_TRUE(waitFor([&] { return packetsWith(msg::THREAD_JOB, 0x08) == 1; }, 5));
  for (const auto& e : machine_->ring()) EXPECT_EQ(e.message.find("THREAD done"), std::string::npos);
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0);
}

// The card dropping its threading bits without THREAD_DONE latches a fault:
// its own extended error when it gives one, else the driver's.
TEST_F(SpindleCycles, TheCardLeavingThreadingOnItsOwnLatchesAFault) {
  struct Case {
    const char* name;
    uint16_t extended;
    int code;
  };
  for (const Case& c : {Case{"silently", 0, 20111}, Case{"with an extended error", 10601, 10601}}) {
    SCOPED_TRACE(c.name);
    if (c.code != 20111) {
      card_->stop();
      machine_->shutdown();
      start();
    }
    submit("M3 S60");
    ASSERT_TRUE(spindleAt(60));
    submit("G33 Z-20 K1\nG0 Z0");
    // The driver has seen the card threading.
    ASSERT_TRUE(
        waitFor([&] { return (static_cast<uint32_t>(machine_->diag(bxdiag::kSysBits)) & 0x60) != 0; }, 10));
    if (c.extended != 0) card_->inject_fault(0x100000, c.extended, false);
    card_->modify([](CardCore& core) { core.state().cycles.thread.active = false; });
    ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysFaultCode) == c.code; }, 10))
        << machine_->diag(bxdiag::kSysFaultCode);
    const std::string cause = machine_->diagText(bxdiag::kSysFaultCause);
    if (c.extended == 0) {
      EXPECT_EQ(cause, "threading: the controller stopped threading on its own");
    } else {
      EXPECT_EQ(cause.rfind("threading stopped by the controller — ", 0), 0u) << cause;
      EXPECT_NE(cause.find("(code 10601)"), std::string::npos) << cause;
    }
  }
}

TEST_F(SpindleCycles, AThreadWithoutAnIndexPulseIsAbandonedOnTheCard) {
  card_->set_spindle_trouble(0, SimCard::SpindleTrouble::kNoIndex, true);
  submit("M3 S600");
  ASSERT_TRUE(spindleAt(600));
  clearJournal();
  submit("G33 Z-5 K1\nG0 Z0");
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysFaultCode) == 20110; }, 15));
  EXPECT_EQ(machine_->diagText(bxdiag::kSysFaultCause),
            "threading: the spindle's index pulse never came - check the encoder's index (Z) wire on J4");
  EXPECT_TRUE(waitFor([&] {
    for (const auto& b : received(msg::THREAD_JOB))
      if (b.size() == 32 && getU32(b.data() + 8) == 0) return true;
    return false;
  })) << "the leaving job";
  EXPECT_TRUE(waitFor([&] { return !cardThreading(); }));
}

// --------------------------------------------- the move after a card cycle

// The card ends a thread at its far end and a tap back at its start; the
// move after the cycle starts where the card left the machine. Every vector
// after the cycle commands that Z, and no vector moves a motor further than
// its top speed allows in one period (across the cycle, the card's own
// travel to that Z counts as where the motor stands).
TEST_F(SpindleCycles, TheMoveAfterACardCycleStartsWhereTheCardLeftTheMachine) {
  struct Case {
    const char* what;
    uint32_t cycleMessage;
    double rpm;
    double endZ, endX;  // units
    std::vector<std::string> program;
  };
  const Case cases[] = {
      {"thread", msg::THREAD_JOB, 500, -3, 20, {"G0 X10 Y10 Z2", "G33 Z-3 K1", "G1 X20 F600"}},
      {"rigid tap",
       msg::RIGID_TAP_START,
       600,
       2,
       20,
       {"M29", "G0 X10 Y10 Z2", "G84 Z-3 R2 F600", "G80", "G1 X20 F600"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    submit("M3 S" + std::to_string(static_cast<int>(c.rpm)));
    ASSERT_TRUE(spindleAt(c.rpm));
    clearJournal();
    for (const std::string& line : c.program) submit(line);
    BxTP* tp = machine_->tp();
    double countsPerUnit[3] = {}, topSpeed[3] = {};
    for (int m = 0; m < 3; ++m) {
      double accel = 0;
      ASSERT_TRUE(bxAPI_tp_motor_drive_params(tp, m, &countsPerUnit[m], &topSpeed[m], &accel));
    }
    ASSERT_TRUE(waitFor(
        [&] {
          bool there = false;
          card_->inspect(
              [&](const CardCore& k) { there = k.state().motors[0].commanded == c.endX * countsPerUnit[0]; });
          return there && bxAPI_tp_is_done(tp) && !received(c.cycleMessage).empty();
        },
        30))
        << interpError();
    EXPECT_EQ(interpError(), "");
    const Run run = vectorsAround(c.cycleMessage);
    ASSERT_TRUE(run.cycleSeen);
    ASSERT_GT(run.beforeCycle, 0u);
    ASSERT_LT(run.beforeCycle, run.vectors.size()) << "vectors after the cycle";
    const double endZ = c.endZ * countsPerUnit[2];
    const double period = bx_tp_cycle_time(tp);
    std::array<double, 3> at = run.vectors[0];
    int far = 0, offZ = 0;
    for (size_t k = 1; k < run.vectors.size(); ++k) {
      if (k == run.beforeCycle) at[2] = endZ;  // the card took Z there itself
      const auto& v = run.vectors[k];
      for (int m = 0; m < 3; ++m) {
        const double step = std::fabs(v[m] - at[m]);
        if (step > topSpeed[m] * countsPerUnit[m] * period * (1 + 1e-9) + 0.001 && ++far <= 3)
          ADD_FAILURE() << "vector " << k << " moves motor " << m << " by " << step << " counts";
      }
      if (k >= run.beforeCycle && v[2] != endZ && ++offZ <= 3)
        ADD_FAILURE() << "vector " << k << " after the cycle commands Z " << v[2] << ", not " << endZ;
      at = v;
    }
    EXPECT_EQ(far, 0);
    EXPECT_EQ(offZ, 0);
    EXPECT_EQ(run.vectors.back()[0], c.endX * countsPerUnit[0]);
  }
}

// A program whose last blocks are card-run cycles ends every time: each cycle
// goes to the card once the motion before it has run, and nothing after the
// last one waits for ever.
TEST_F(SpindleCycles, AProgramEndingWithATapAndAThreadPassEnds) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    submit("M3 S600");
    ASSERT_TRUE(spindleAt(600));
    clearJournal();
    submit("M29\nG0 X0 Y0 Z2\nG84 Z-4 R2 F600\nG80\nG0 Z0\nG33 Z-3 K1\nM2");
    ASSERT_TRUE(waitFor(
        [&] {
          return received(msg::THREAD_JOB).size() == 1 && bxAPI_tp_is_done(machine_->tp()) &&
                 !bxAPI_interp_busy(machine_->interp());
        },
        60))
        << interpError();
    EXPECT_EQ(received(msg::RIGID_TAP_START).size(), 1u);
    EXPECT_EQ(interpError(), "");
  }
}

}  // namespace
}  // namespace drivertest
