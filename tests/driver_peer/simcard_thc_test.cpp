// Plasma cuts with torch-height control through the driver to the simulated
// card: THC_ON in the period whose vectors reach the line, THC_PARAMS in every
// packet, the card's answers (acknowledgement, refusal, silence, a late one),
// and the hand-back of Z at the end of the cut: no vector until the card's
// queue drained and Z settled, ABORT_SEQ once, the re-synchronisation flag,
// and the next move starting where the card left Z. Every test ends with the
// card having counted no violation (a jump of Z at the hand-back is one).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "link/card_protocol.h"
#include "motion_packet.h"
#include "sim_card.h"
#include "support/pty_plasma_unit.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bx::simcard::CardCore;
using bx::simcard::DecodedPacket;

constexpr uint32_t kThcOn = 0xC2F0;

std::string thcProfile(uint16_t port, const std::string& extra = "") {
  return profileText(cardLinkMembers(port, 10, 2000, extra) + ", \"thc\": { \"enabled\": true }, " +
                     millAxes());
}

// One datagram the card received, in order: a motion packet decoded, or another message.
struct Seen {
  uint32_t id = 0;
  std::vector<uint8_t> bytes;
  bool packet = false;
  DecodedPacket decoded;
};

class SimThc : public OnSimCard {
 protected:
  // The card's FIFO is made deep: on a starved machine the card's own thread
  // can stall for long enough that the stream's pacing, going by the last
  // status, overfills the default one, which these tests are not about.
  void start(bx::simcard::SimCardConfig config = {}, const std::string& extra = "") {
    config.fifo_capacity = 100000;
    startOnCard(config, [&](uint16_t port) { return thcProfile(port, extra); });
  }
  double reg(const char* path) {
    return bxAPI_io_read(bxAPI_io_find_point_path(machine_->io(), path, nullptr));
  }
  bx::simcard::ThcSim thc() {
    bx::simcard::ThcSim t;
    card_->inspect([&](const CardCore& c) { t = c.state().thc; });
    return t;
  }
  std::vector<Seen> journal() {
    std::vector<Seen> out;
    card_->inspect([&](const CardCore& c) {
      for (const auto& e : c.journal()) {
        Seen s;
        s.id = e.id_word & 0xFFFF;
        s.bytes = e.bytes;
        s.packet = s.id == msg::MOTION_PACKET || s.id == msg::MOTION_PACKET_V0;
        std::vector<std::string> violations;
        if (s.packet)
          bx::simcard::decode_motion_packet(e.bytes.data(), e.bytes.size(), c.config().motors, &s.decoded,
                                            &violations);
        out.push_back(std::move(s));
      }
    });
    return out;
  }
  bool ringHasText(int code, const std::string& text) {
    for (const auto& e : machine_->ring())
      if (e.code == code && e.message.find(text) != std::string::npos) return true;
    return false;
  }
  // Starts the cut: THC on at X0, a 2 s cut along X.
  void startCut() {
    submit("G21 G90 G94");
    submit("G0 X0 Y0 Z1.5");
    submit("(@BX#-THC VOLTAGE=120 HEIGHTMAX=2 HEIGHTMIN=1 DELAY=0.5 STATE=ON)");
    submit("G1 X100 F3000");
  }
  // Until the card's last executed vector has the axis (X by default) at position.
  bool cardRunsLast(double position, double seconds, int axis = 0) {
    return waitFor(
        [&] {
          bool there = false;
          card_->inspect([&](const CardCore& c) {
            const auto& executed = c.state().motion.executed;
            there = !executed.empty() && executed.back().position[static_cast<size_t>(axis)] == position;
          });
          return there;
        },
        seconds);
  }
};

TEST_F(SimThc, ACutTakesThcOnAndGivesZBackWithoutAStep) {
  start();
  ASSERT_TRUE(arm());
  startCut();
  submit("(@BX#-THC STATE=OFF)");
  submit("G1 X100 Y20 Z5 F3000");
  ASSERT_TRUE(waitFor([&] { return reg("Plasma/ThcOn") == 1; }, 10));
  // The card's voltages (type 9) reach the registers while it corrects.
  EXPECT_TRUE(waitFor([&] { return reg("Plasma/RefVolts") == 120.0 && reg("Plasma/TipVolts") > 115.0; }, 10));
  ASSERT_TRUE(waitFor([&] { return thc().aborts >= 1; }, 15));
  ASSERT_TRUE(waitFor(
      [&] {
        bool there = false;
        card_->inspect([&](const CardCore& c) {
          const auto& executed = c.state().motion.executed;
          there = !executed.empty() && executed.back().position[2] == 5000.0;
        });
        return there;
      },
      15));

  const bx::simcard::ThcSim t = thc();
  ASSERT_EQ(t.thc_on_received, 1u);
  const std::vector<uint8_t>& on = t.last_thc_on;
  EXPECT_EQ(getU32(on.data() + 8), 0x3u);
  EXPECT_EQ(getI32(on.data() + 32), 500);
  EXPECT_FLOAT_EQ(getF32(on.data() + 44), 2.0f);
  EXPECT_FLOAT_EQ(getF32(on.data() + 48), 1.0f);
  EXPECT_EQ(on[72], 1);
  EXPECT_EQ(on[73], 2);
  EXPECT_EQ(t.aborts, 1u);
  EXPECT_EQ(t.hand_back_jumps, 0u);
  EXPECT_GT(t.z, 1500.0) << "the card's THC did not raise the torch toward 120 V";

  // Walk what the card received, in order.
  const std::vector<Seen> seen = journal();
  enum { kBefore, kOn, kReleased, kAborted, kBack } phase = kBefore;
  bool releasePacket = false;
  bool flagged = false;
  double lastX = 0;
  for (const Seen& s : seen) {
    if (s.id == kThcOn) {
      ASSERT_EQ(phase, kBefore);
      EXPECT_EQ(lastX, 0.0) << "THC_ON came after the cut had started";
      phase = kOn;
      continue;
    }
    if (s.id == msg::ABORT_SEQ) {
      ASSERT_EQ(phase, kReleased);
      EXPECT_EQ(lastX, 100000.0) << "ABORT_SEQ before the cut's vectors ran";
      phase = kAborted;
      continue;
    }
    if (!s.packet) continue;
    const DecodedPacket& p = s.decoded;
    ASSERT_TRUE(p.thc.has_value()) << "every packet carries THC_PARAMS";
    const uint32_t mode = getU32(p.thc->data() + 8);
    const float target = getF32(p.thc->data() + 40);
    // The packet of the period that reached the OFF line still carries the cut's last vectors.
    releasePacket = phase == kOn && mode == 4;
    if (releasePacket) phase = kReleased;
    if (phase == kOn) {
      EXPECT_EQ(mode, 6u);
      EXPECT_EQ(target, 120.0f);
    } else {
      EXPECT_EQ(mode, 4u);
      EXPECT_EQ(target, 0.0f);
    }
    if (phase == kAborted && (p.flags & 0x08) != 0) flagged = true;
    if ((phase == kReleased && !releasePacket) || (phase == kAborted && !flagged)) {
      EXPECT_EQ(p.count, 0) << "a vector while Z was handed back";
    }
    if (phase == kAborted && flagged && p.count > 0) {
      EXPECT_NEAR(static_cast<double>(p.vectors.front().thousandths[2]) / 1000.0, t.z, 2.0)
          << "the next move does not start at the card's Z";
      phase = kBack;
    }
    if (p.count > 0) {
      lastX = static_cast<double>(p.vectors.back().thousandths[0]) / 1000.0;
    }
  }
  EXPECT_EQ(phase, kBack);
  EXPECT_TRUE(flagged);
  EXPECT_EQ(motion().flag_08, 1u);
  card_->inspect([&](const CardCore& c) {
    const auto& last = c.state().motion.executed.back();
    EXPECT_EQ(last.position[2], 5000.0);
  });
  // The stream never stalled, where the busy machine did not hold it up.
  EXPECT_EQ(underrunsWhileTheHostKeptUp(), 0);
  EXPECT_LE(machine_->diag(bxdiag::kFifoUnderruns), static_cast<double>(motion().underruns));
  EXPECT_TRUE(waitFor([&] { return ringHasText(0, "THC OFF: Z given back at"); }));
}

TEST_F(SimThc, RefusalsAndSilenceLeaveTheCutAtAFixedHeight) {
  start();
  ASSERT_TRUE(arm());
  struct Case {
    const char* name;
    bool refuse;
    uint32_t code;
    double thcOn;
    int logCode;
    const char* text;
  };
  const Case cases[] = {
      {"no THC in the firmware", true, 100, 0, 100,
       "THC refused: this controller's firmware has no torch height control - the cut continues at a fixed "
       "height"},
      {"accepted with a note", true, 10300, 1, -1, ""},
      {"silence", false, 0, 0, 26008,
       "THC: no answer from the controller - the cut continues at a fixed height"},
  };
  double x = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card_->inject_answer(kThcOn, c.refuse, c.code, 1);
    const uint64_t before = [&] {
      uint64_t n = 0;
      card_->inspect([&](const CardCore& k) { n = k.received_of(kThcOn); });
      return n;
    }();
    x += 100;
    submit("(@BX#-THC VOLTAGE=120 HEIGHTMAX=2 HEIGHTMIN=1 DELAY=0.5 STATE=ON)");
    submit("G1 X" + std::to_string(static_cast<int>(x)) + " F3000");
    submit("(@BX#-THC STATE=OFF)");
    ASSERT_TRUE(waitFor(
        [&] {
          uint64_t n = 0;
          card_->inspect([&](const CardCore& k) { n = k.received_of(kThcOn); });
          return n == before + 1;
        },
        10));
    if (c.logCode >= 0) {
      ASSERT_TRUE(waitFor([&] { return ringHasText(c.logCode, c.text); }, 10));
    } else {
      ASSERT_TRUE(waitFor([&] { return reg("Plasma/ThcOn") == 1; }, 10));
    }
    EXPECT_EQ(reg("Plasma/ThcOn"), c.thcOn);
    ASSERT_TRUE(cardRunsLast(x * 1000, 15));
    ASSERT_TRUE(waitFor([&] { return bxAPI_tp_is_done(machine_->tp()); }, 10));
  }
}

TEST_F(SimThc, ALateAnswerIsConsumedAndTheOffLineStillReleases) {
  start();
  ASSERT_TRUE(arm());
  card_->modify([](CardCore& c) { c.state().thc.answer_delay_ms = 1500; });
  startCut();
  submit("(@BX#-THC STATE=OFF)");
  submit("G0 Z5");
  ASSERT_TRUE(waitFor([&] { return ringHasText(26008, "THC: no answer from the controller"); }, 10));
  ASSERT_TRUE(waitFor([&] { return thc().aborts >= 1; }, 15));
  EXPECT_EQ(reg("Plasma/ThcOn"), 0.0) << "the late acknowledgement changed nothing";
  ASSERT_TRUE(waitFor([&] { return bxAPI_tp_is_done(machine_->tp()); }, 15));
  // The planner is done once the stream took the last vector; the card's
  // thread may take the packets later.
  ASSERT_TRUE(cardRunsLast(5000.0, 15, 2));
  EXPECT_EQ(thc().hand_back_jumps, 0u);
  EXPECT_EQ(motion().flag_08, 1u);
}

TEST_F(SimThc, APlasmaLineSetsTheSerialUnitInMotionOrderAndTheStopReleasesIt) {
  bxtest::PtyPlasmaUnit unit;
  ASSERT_TRUE(unit.ok());
  start({},
        ", \"plasmaConsole\": { \"enabled\": true, \"port\": \"COM3\", \"cutMode\": 2 }, "
        "\"serialPorts\": { \"COM3\": \"" +
            unit.path() + "\" }");
  ASSERT_TRUE(
      waitFor([&] { return ringHasText(0, "Plasma unit connected: 20 to 40 A, 60 to 120 PSI."); }, 10));
  ASSERT_TRUE(waitFor([&] { return reg("Plasma/UnitOnline") == 1; }, 10));
  ASSERT_TRUE(arm());
  submit("G0 X5");
  submit("(@BX#-PLASMA AMPS=30 PRESSURE=5.5 STATE=ON)");
  submit("G1 X10 F600");
  ASSERT_TRUE(waitFor([&] { return ringHasText(0, "Plasma unit set to 30.0 A, 80 PSI."); }, 10));
  const auto writes = unit.writesSince(0);
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[0], std::make_pair(8340, 1920));
  EXPECT_EQ(writes[1], std::make_pair(8339, 2));
  EXPECT_EQ(writes[2], std::make_pair(8342, 10211));
  ASSERT_TRUE(waitFor([&] { return reg("Plasma/UnitRemote") == 1; }, 10));
  machine_->shutdown();
  const auto after = unit.writes();
  ASSERT_GE(after.size(), 6u);
  EXPECT_EQ(after.back(), std::make_pair(8342, 0)) << "the stop did not release the unit";
}

struct LayoutCase {
  const char* name;
  uint16_t firmware;
};

TEST_F(SimThc, ThcParamsTravelInBothPacketLayouts) {
  for (const LayoutCase& c : {LayoutCase{"layout 1.1", 0x1101}, LayoutCase{"older layout", 0x10FF}}) {
    SCOPED_TRACE(c.name);
    if (machine_) machine_->shutdown();
    machine_.reset();
    card_.reset();
    bx::simcard::SimCardConfig config;
    config.firmware = c.firmware;
    start(config);
    std::vector<uint8_t> block;
    ASSERT_TRUE(waitFor(
        [&] {
          card_->inspect([&](const CardCore& k) {
            block = c.firmware > 0x10FF ? k.state().motion.thc : k.state().motion.thc_v0;
          });
          return block.size() == 48;
        },
        10));
    // Offsets 32-47 (deadband, divider, target, speed) are the same in both.
    EXPECT_EQ(getF32(block.data() + 32), 5.0f);
    EXPECT_EQ(getF32(block.data() + 36), 50.0f);
    EXPECT_EQ(getF32(block.data() + 40), 0.0f);
    EXPECT_EQ(getF32(block.data() + 44), 30.0f);
    if (c.firmware > 0x10FF) {
      EXPECT_EQ(getU32(block.data() + 8), 4u);
      EXPECT_EQ(getF32(block.data() + 24), 25.0f);
    } else {
      EXPECT_EQ(getF32(block.data() + 0), 13579.0f) << "mode 4 marker";
      EXPECT_EQ(getF32(block.data() + 4), 0.0f);
      EXPECT_EQ(getF32(block.data() + 28), 0.0f);
      EXPECT_EQ(getF32(block.data() + 8 + 12), 25.0f) << "recovery at header byte 68";
    }
  }
}

}  // namespace
}  // namespace drivertest
