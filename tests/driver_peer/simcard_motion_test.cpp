// Programs through the driver to the simulated card on loopback: the motion
// packets as the card's own decoder reads them, pacing by the card's FIFO
// level, resends, underruns, a position that cannot travel, and encoder
// zeroing. Every test ends with the card having counted no violation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
using bx::simcard::DecodedPacket;

// The mill of profileText on a 6-motor card: 10 ms periods, target 100.
std::string motionProfile(uint16_t port, const std::string& topExtra = "",
                          const std::string& tarvikExtra = "") {
  return profileText(cardLinkMembers(port, 10, 2000, tarvikExtra) + ", " + millAxes(), topExtra);
}

class SimMotion : public OnSimCard {
 protected:
  void SetUp() override { start(); }
  void start(const bx::simcard::SimCardConfig& config = {}, const std::string& topExtra = "",
             const std::string& tarvikExtra = "") {
    startOnCard(config, [&](uint16_t port) { return motionProfile(port, topExtra, tarvikExtra); });
  }
  size_t packetCount() { return packets().size(); }
  // The card keeps taking (standing) vectors while armed: everything sent
  // so far executes, once each and in number order, from 1.
  void executedInOrder() {
    const auto sent = static_cast<uint64_t>(machine_->diag(bxdiag::kMotionVectorsSent));
    ASSERT_TRUE(waitFor([&] { return motion().vectors_executed >= sent; }));
    card_->inspect([&](const CardCore& c) {
      uint32_t expected = 1;
      for (const auto& e : c.state().motion.executed) EXPECT_EQ(e.number, expected++);
    });
    EXPECT_EQ(motion().order_breaks, 0u);
  }
  int ringCount(int code) {
    int n = 0;
    for (const auto& e : machine_->ring()) n += e.code == code;
    return n;
  }
  void sendFromCard(uint32_t id) {
    card_->modify([id](CardCore& c) {
      uint8_t m[8];
      putU32(m, FRAME_MAGIC);
      putU32(m + 4, id);
      c.send_to_host(m, sizeof m);
    });
  }
};

TEST_F(SimMotion, AMoveReachesTheCardVectorByVector) {
  clearJournal();
  ASSERT_TRUE(waitFor([&] { return packetCount() >= 10; }));
  for (const SeenPacket& p : packets()) EXPECT_EQ(p.decoded.count, 0) << "a vector while disarmed";
  EXPECT_EQ(motion().vectors_while_disarmed, 0u);

  ASSERT_TRUE(arm());
  submit("G1 X10 F600");
  ASSERT_TRUE(cardReaches(10000.0, 20));
  executedInOrder();

  uint16_t nextSequence = 0;
  uint32_t nextNumber = 1;
  bool first = true;
  for (const SeenPacket& p : packets()) {
    ASSERT_LE(p.bytes.size(), 1400u);
    ASSERT_EQ(getU32(p.bytes.data() + 4), msg::MOTION_PACKET);
    ASSERT_EQ(getU32(p.bytes.data() + 88), msg::MOTION_VECTORS);
    ASSERT_TRUE(p.decoded.axis_format.has_value());
    const auto& f = *p.decoded.axis_format;
    const uint16_t kinds[6] = {3, 3, 3, 0, 0, 0};
    for (int s = 0; s < 6; ++s) {
      EXPECT_EQ(f[static_cast<size_t>(s)].kind, kinds[s]) << "slot " << s;
      EXPECT_EQ(f[static_cast<size_t>(s)].source, s);
      EXPECT_EQ(f[static_cast<size_t>(s)].scale, 1.0f);
    }
    if (p.decoded.count == 0) continue;
    EXPECT_EQ(p.decoded.sequence, nextSequence++);
    // The first packet of the move carries its feed.
    if (first && p.decoded.vectors.back().thousandths[0] != 0) {
      EXPECT_FLOAT_EQ(getF32(p.bytes.data() + 100), 600.0f);
      first = false;
    }
    for (const auto& v : p.decoded.vectors) EXPECT_EQ(v.number, nextNumber++);
    // Y and Z stand still: after the first vector their deltas are left out.
    const uint32_t mask = getU32(p.bytes.data() + 100 + 4 * (1 + 2 * 6));
    EXPECT_EQ(mask & 0x6u, 0u);  // present in the first vector
    if (p.decoded.count > 1) {
      EXPECT_EQ(mask & (0x6u << 7), 0x6u << 7);  // absent in the second
    }
  }
  EXPECT_FALSE(first) << "no packet moved motor 0";
  EXPECT_GT(nextNumber, 100u);
  card_->inspect([&](const CardCore& c) {
    const auto& last = c.state().motion.executed.back();
    EXPECT_EQ(last.position[0], 10000.0);
    EXPECT_EQ(last.position[1], 0.0);
    EXPECT_EQ(last.position[2], 0.0);
    EXPECT_EQ(c.state().motion.counters.order_breaks, 0u);
  });
  EXPECT_EQ(machine_->diag(bxdiag::kMotionVectorsDropped), 0);
}

// A card whose status carries no number of the vector it executed (an older
// firmware's, cut at 200 bytes) is paced by the FIFO level it reports.
TEST_F(SimMotion, ThePacerFollowsTheCardsLevels) {
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kPollTargetHz) == 100; }));
  card_->set_reported_capacity(1000);
  card_->set_reported_status_bytes(200);
  ASSERT_TRUE(arm());
  submit("G1 X1000 F600");
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kMotionVectorsSent) > 0; }));

  struct Case {
    int level;
    int command;
    int vectors;  // per packet
  } cases[] = {{120, 0, 0}, {90, 0, 20}, {90, 749, 0}};
  for (const Case& c : cases) {
    card_->set_reported_fifo_level(c.level);
    card_->set_reported_command_level(c.command);
    ASSERT_TRUE(waitFor([&] {
      return machine_->diag(bxdiag::kFifoVectors) == c.level &&
             machine_->diag(bxdiag::kFifoCmdLevel) == c.command;
    }));
    clearJournal();
    ASSERT_TRUE(waitFor([&] { return packetCount() >= 11; }));
    const auto seen = packets();
    for (size_t i = 1; i < 11; ++i) {  // the first may have been built before the status
      if (seen[i].decoded.count == c.vectors) continue;
      // A held-up host finds the status late and counts what it sent since
      // as still in the FIFO: fewer vectors then, never more.
      EXPECT_LT(seen[i].decoded.count, c.vectors) << "level " << c.level << ", command level " << c.command;
      EXPECT_TRUE(hostHeldUpBefore(seen[i].cardNs))
          << "packet " << i << " carries " << seen[i].decoded.count << " vectors at level " << c.level
          << ", command level " << c.command << ", where the host kept up";
    }
  }
}

// A FIFO level no card can hold (near -2^31, as one flipped bit makes it) is
// no ground for pacing: the stream sends no vectors until a status with a
// level it can use comes, and counts the statuses it could not use.
TEST_F(SimMotion, AFifoLevelOutsideTheCardsFifoHoldsThePacing) {
  ASSERT_TRUE(arm());
  submit("G1 X1000 F600");
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kMotionVectorsSent) > 0; }));
  card_->set_reported_fifo_level(INT32_MIN + 1);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kFifoBadLevels) > 0; }));
  clearJournal();
  ASSERT_TRUE(waitFor([&] { return packetCount() >= 11; }));
  const auto held = packets();
  for (size_t i = 1; i < held.size(); ++i)  // the first may have been built before the status
    EXPECT_EQ(held[i].decoded.count, 0) << "packet " << i << " while the level is unusable";
  EXPECT_GE(machine_->diag(bxdiag::kFifoVectors), 0);

  card_->set_reported_fifo_level(std::nullopt);
  clearJournal();
  ASSERT_TRUE(waitFor([&] {
    for (const SeenPacket& p : packets())
      if (p.decoded.count > 0) return true;
    return false;
  })) << "the stream did not resume";
  EXPECT_EQ(motion().vectors_overflowed, 0u);
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0);
  bxAPI_tp_abort(machine_->tp());
}

// Statuses that are not the card's current ones, as a broken or hostile path
// delivers them: a burst of copies of a status from before the arm (drive
// off), or one status whose stamps lie far ahead. Neither is taken: no fault,
// the run goes to its end, and no current status is dropped.
TEST_F(SimMotion, StatusesThatAreNotCurrentNeitherFaultNorHoldTheRun) {
  uint32_t beforeArm = 0;
  card_->inspect([&](const CardCore& c) { beforeArm = c.timestamp(); });
  ASSERT_TRUE(arm());
  struct Case {
    const char* name;
    bool fromBeforeTheArm;
    uint32_t ahead;  // of the card's clock
    int copies;
    const char* line;
    double end;  // motor 0, counts
  } cases[] = {{"a burst of copies from before the arm", true, 0, 16, "G1 X20 F1200", 20000.0},
               {"one status far ahead", false, 0x40000000u, 1, "G1 X40", 40000.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double stale =
        machine_->hasDiag(bxdiag::kConnStaleStatuses) ? machine_->diag(bxdiag::kConnStaleStatuses) : 0;
    const double sent = machine_->diag(bxdiag::kMotionVectorsSent);
    submit(c.line);
    ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kMotionVectorsSent) > sent + 100; }));
    card_->modify([&](CardCore& core) {
      const uint32_t stamp = c.fromBeforeTheArm ? beforeArm : core.timestamp() + c.ahead;
      uint8_t status[224] = {};
      putU32(status, FRAME_MAGIC);
      putU32(status + 4, msg::SYSTEM_STATUS);
      putU32(status + 52, stamp);
      putU32(status + 56, stamp);
      for (int i = 0; i < c.copies; ++i) core.send_to_host(status, sizeof status);
    });
    ASSERT_TRUE(cardReaches(c.end, 20)) << machine_->diagText(bxdiag::kSysFaultCause);
    EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0);
    EXPECT_EQ(machine_->diag(bxdiag::kConnStaleStatuses), stale + c.copies);
  }
}

// While no status comes, the stream counts what it sent since the last one
// as in the card's FIFO (less what the card can have run): it keeps the
// card fed but never overfills it.
TEST_F(SimMotion, ALateStatusDoesNotOverfillTheCard) {
  ASSERT_TRUE(arm());
  submit("G1 X100 F600");
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kMotionVectorsSent) > 300; }));
  // The last status before the silence says the FIFO is empty.
  card_->set_reported_fifo_level(0);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kFifoVectors) == 0; }));
  card_->set_muted(true);
  card_->set_reported_fifo_level(std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  size_t level = 0;
  int64_t sampledNs = 0;
  card_->inspect([&](const CardCore& c) {
    level = c.state().motion.fifo.size();
    sampledNs = static_cast<int64_t>(static_cast<double>(c.tick()) * 1e9 / c.config().servo_hz);
  });
  // The stream counts the card's run by the time that passed: a card whose
  // worker fell behind holds what it has not run yet besides.
  const int64_t behindNs = std::max<int64_t>(card_->tick_timing().running_ns - sampledNs, 0);
  const auto behind = static_cast<size_t>(static_cast<double>(behindNs) * card_->config().servo_hz / 1e9);
  card_->set_muted(false);
  EXPECT_LT(level, 1000u + behind) << "vectors waiting on the card after 600 ms without a status (its worker "
                                   << behind << " ticks behind)";
  // Empty only where the busy machine held the stream thread up.
  EXPECT_TRUE(level > 0 || hostHeldUpBefore(sampledNs)) << "the card was kept fed";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(motion().vectors_overflowed, 0u);
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0);
  EXPECT_EQ(underrunsWhileTheHostKeptUp(), 0);
  EXPECT_LE(machine_->diag(bxdiag::kFifoUnderruns), static_cast<double>(motion().underruns));
  bxAPI_tp_abort(machine_->tp());
}

TEST_F(SimMotion, ALostPacketIsSentAgainFromTheRing) {
  bx::simcard::LinkRule lose;
  lose.kind = bx::simcard::LinkRule::Kind::kLoss;
  lose.id = msg::MOTION_PACKET;
  lose.sequence = 5;
  lose.remaining = 1;
  card_->add_link_rule(lose);
  clearJournal();
  ASSERT_TRUE(arm());
  submit("G1 X20 F1200");
  ASSERT_TRUE(cardReaches(20000.0, 20));
  executedInOrder();

  std::vector<std::vector<uint8_t>> sixes;
  std::vector<int> order;
  for (const SeenPacket& p : packets()) {
    if (p.decoded.count == 0) continue;
    order.push_back(p.decoded.sequence);
    if (p.decoded.sequence == 6) sixes.push_back(p.bytes);
  }
  // 6 arrives, the card asks from 5, and gets 5 and 6 again, in order. On a
  // busy machine the driver may send a few newer packets before the request
  // reaches it; they run on from 7.
  const std::vector<int> expectStart = {0, 1, 2, 3, 4, 6};
  ASSERT_GE(order.size(), expectStart.size());
  EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 6), expectStart);
  const auto again = std::find(order.begin() + 6, order.end(), 5);
  ASSERT_NE(again, order.end());
  for (auto it = order.begin() + 6; it != again; ++it) EXPECT_EQ(*it, 7 + (it - (order.begin() + 6)));
  ASSERT_NE(again + 1, order.end());
  EXPECT_EQ(*(again + 1), 6);
  ASSERT_GE(sixes.size(), 2u);
  EXPECT_EQ(sixes[0], sixes[1]);
  EXPECT_GE(machine_->diag(bxdiag::kConnResends), 1);
  EXPECT_EQ(machine_->diag(bxdiag::kConnResends), static_cast<double>(motion().resend_requests));
  EXPECT_EQ(motion().order_breaks, 0u);
  EXPECT_NE(machine_->dailyLog().find("controller asked for a retransmit (1 so far) — packets are being lost "
                                      "between the PC and the controller"),
            std::string::npos);
  for (const auto& e : machine_->ring())
    EXPECT_EQ(e.message.find("retransmit"), std::string::npos) << e.message;
}

// The half second after the stream starts in which an underrun does not
// count is checked on a clock the test moves (SteppedPeriod); here the
// underrun the card reports as the arm begins, and those after the stream
// ran that long.
TEST_F(SimMotion, UnderrunsCountOnceStreamingSettled) {
  // The worker takes the arm at the start of a period and reads the card's
  // datagrams after it, before its stream starts: however late that period
  // comes, this underrun is never counted.
  sendFromCard(msg::FIFO_UNDERRUN);
  ASSERT_TRUE(arm());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(machine_->diag(bxdiag::kFifoUnderruns), 0);

  const std::string text =
      "controller motion buffer ran empty while moving (1 this job) — the PC fell behind; raise the FIFO "
      "target or "
      "look for what stalled it";
  sendFromCard(msg::FIFO_UNDERRUN);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kFifoUnderruns) == 1; }));
  ASSERT_TRUE(waitFor([&] { return machine_->ringHas(27001, text); }));
  sendFromCard(msg::FIFO_UNDERRUN);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kFifoUnderruns) == 2; }));
  EXPECT_EQ(ringCount(27001), 1);
  signal(BX_DRIVER_SIGNAL_RUN_START, 0);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kFifoUnderruns) == 0; }));
}

TEST_F(SimMotion, APositionThatCannotTravelLatchesAFaultAndIsNotSent) {
  ASSERT_TRUE(arm());
  clearJournal();
  // 1e14 mm is 1e17 counts: beyond what the packet's 64-bit thousandths hold.
  bx_tp_sync_motor_position(machine_->tp(), 0, 1e17);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysFaultCode) == 27010; }));
  EXPECT_EQ(machine_->diagText(bxdiag::kSysFaultCause),
            "motor 0: the planner commanded a position that cannot be sent (1e+17)");
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t withVectors = 0;
  for (const SeenPacket& p : packets()) {
    withVectors += p.decoded.count > 0;
    for (const auto& v : p.decoded.vectors) EXPECT_LT(std::llabs(v.thousandths[0]), int64_t{1} << 40);
  }
  EXPECT_EQ(machine_->diag(bxdiag::kMotionVectorsDropped), 0);
  (void)withVectors;
}

TEST_F(SimMotion, ClearEncoderSendsOneZeroEncoder) {
  clearJournal();
  EXPECT_EQ(machine_->api().clearEncoder(machine_->tp(), 11), 0);
  EXPECT_EQ(machine_->api().clearEncoder(machine_->tp(), 12), -2);
  ASSERT_TRUE(waitFor([&] {
    bool seen = false;
    card_->inspect([&](const CardCore& c) { seen = c.received_of(msg::ZERO_ENCODER + 11) > 0; });
    return seen;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::vector<uint8_t>> zeros;
  card_->inspect([&](const CardCore& c) {
    for (const auto& e : c.journal())
      if ((e.id_word & 0xFFFF) >= msg::ZERO_ENCODER && (e.id_word & 0xFFFF) < msg::ZERO_ENCODER + 12)
        zeros.push_back(e.bytes);
  });
  ASSERT_EQ(zeros.size(), 1u);
  ASSERT_EQ(zeros[0].size(), 32u);
  EXPECT_EQ(getU32(zeros[0].data() + 4), 0xB13Du);
  for (size_t i = 8; i < 32; ++i) EXPECT_EQ(zeros[0][i], 0);
}

// M62 on a card output and on an output of the PC, marked on one vector: the
// card's change travels in that packet's SYNC_OUTPUTS; the PC's output
// switches once the card reports that vector executed.
TEST_F(SimMotion, SynchronizedOutputsOnTheCardAndOnThePc) {
  card_->stop();
  machine_->shutdown();
  bx::simcard::SimCardConfig r56;
  r56.board_id = 0x5C55;
  r56.inputs[1] = 1u << 31;  // its E-Stop input (63) released
  start(
      r56,
      "\"io\": [ { \"signal\": \"E-Stop\", \"device\": \"R56\", \"pin\": \"DI.ESTP\", \"activeLow\": true }, "
      "{ \"signal\": \"Clamp\", \"device\": \"R56\", \"pin\": \"DO.03\", \"number\": 1 }, "
      "{ \"signal\": \"Lamp\", \"device\": \"Bench\", \"pin\": \"OUT.0\", \"number\": 2 } ]");
  BxIO* io = machine_->io();
  const int bench = bxAPI_io_register_device(io, "Bench", "Bench outputs");
  bxAPI_io_register_io(io, bench, "OUT.0", "lamp", 1, nullptr);  // an output
  bxAPI_io_resolve_bindings(io);
  void* lamp = bxAPI_io_find_point(io, "Bench", "OUT.0");
  ASSERT_NE(lamp, nullptr);
  ASSERT_NE(bxAPI_io_output_handle_num(io, 1), nullptr);
  ASSERT_TRUE(arm());
  clearJournal();
  submit("G1 X5 F1200\nM62 P1\nM62 P2\nG1 X10");
  ASSERT_TRUE(cardReaches(10000.0, 20));

  uint32_t vector = 0;
  for (const SeenPacket& p : packets()) {
    for (const auto& c : p.decoded.sync) {
      EXPECT_EQ(c.kind, 0);
      EXPECT_EQ(c.word, 0);
      EXPECT_EQ(c.mask, 1u << 3);
      EXPECT_EQ(c.values, 1u << 3);
      EXPECT_EQ(vector, 0u) << "one change only";
      vector = c.vector;
      bool inPacket = false;
      for (const auto& v : p.decoded.vectors) inPacket |= v.number == c.vector;
      EXPECT_TRUE(inPacket) << "the change rides with its vector";
    }
  }
  ASSERT_NE(vector, 0u);
  ASSERT_TRUE(waitFor([&] { return bxAPI_io_read(lamp) == 1.0; }));
  bool executed = false;
  card_->inspect([&](const CardCore& c) { executed = c.state().motion.last_executed >= vector; });
  EXPECT_TRUE(executed) << "the PC switched before the card reached the vector";
  EXPECT_GE(motion().sync_changes, 1u);
  EXPECT_TRUE(waitFor([&] { return machine_->ringHas(27005); }));
}

TEST_F(SimMotion, AnOlderCardGetsTheOlderLayout) {
  card_->stop();
  machine_->shutdown();
  bx::simcard::SimCardConfig older;
  older.firmware = 0x10FF;
  start(older);
  ASSERT_TRUE(arm());
  clearJournal();
  submit("G1 X2 F1200");
  ASSERT_TRUE(cardReaches(2000.0, 20));
  executedInOrder();
  size_t v0 = 0;
  for (const SeenPacket& p : packets()) {
    EXPECT_EQ(getU32(p.bytes.data() + 4), msg::MOTION_PACKET_V0);
    v0 += p.decoded.v0;
  }
  EXPECT_GT(v0, 10u);
  card_->inspect([&](const CardCore& c) { EXPECT_EQ(c.state().motion.executed.back().position[0], 2000.0); });
}

TEST_F(SimMotion, SpindleCommandsTravelInEveryPacket) {
  card_->stop();
  machine_->shutdown();
  start({}, "\"spindle\": { \"max_rpm\": 24000, \"min_rpm\": 0 }",
        ", \"spindles\": [ { \"index\": 0, \"outputType\": \"0-10V\", \"maxRpm\": 24000, "
        "\"feedback\": { \"source\": \"none\" } } ]");
  auto spindle0 = [&] {
    const auto seen = packets();
    return seen.empty() ? -1.0f : seen.back().decoded.spindle[0];
  };
  clearJournal();
  ASSERT_TRUE(waitFor([&] { return packetCount() > 3; }));
  EXPECT_EQ(spindle0(), 0.0f) << "disarmed";
  ASSERT_TRUE(arm());
  submit("M3 S1000");
  ASSERT_TRUE(waitFor([&] { return spindle0() == 1000.0f; })) << spindle0();
  submit("M4 S500");
  ASSERT_TRUE(waitFor([&] { return spindle0() == -500.0f; })) << spindle0();
  submit("M5");
  ASSERT_TRUE(waitFor([&] { return spindle0() == 0.0f; })) << spindle0();
  // The logger's worker writes the file: wait for it.
  EXPECT_TRUE(waitFor([&] {
    return machine_->dailyLog().find("spindle 0: 1000 rpm = 0.42 V (max 24000 rpm)") != std::string::npos;
  }));
}

// A laser on a card of firmware 1.1.1: the extended LASER_PWM block in every
// packet, and the power (the speed ratio) as each vector's extra float.
TEST_F(SimMotion, TheExtendedLaserBlockAndThePowerPerVector) {
  card_->stop();
  machine_->shutdown();
  start({}, "\"spindle\": { \"max_rpm\": 24000, \"min_rpm\": 0 }",
        ", \"laser\": { \"kind\": \"laserPWM\", \"freqHz\": 2000, \"minPct\": 5, \"maxPct\": 80 }");
  ASSERT_TRUE(arm());
  clearJournal();
  submit("M3 S1000\nG1 X5 F1200\nM5");
  ASSERT_TRUE(cardReaches(5000.0, 20));
  bool movedWithPower = false, laserOn = false;
  const auto seen = packets();
  ASSERT_FALSE(seen.empty());
  for (const SeenPacket& p : seen) {
    ASSERT_TRUE(p.decoded.laser.has_value());
    const uint8_t* block = p.decoded.laser->data();
    EXPECT_EQ(getU32(block + 8) & 2u, 2u) << "the extended block";
    laserOn |= (getU32(block + 8) & 1u) != 0;
    EXPECT_EQ(getF32(block + 12), 2000.0f);
    EXPECT_EQ(getF32(block + 20), 5.0f);
    EXPECT_EQ(getF32(block + 24), 80.0f);
    EXPECT_EQ(p.decoded.flags & 0x20u, 0x20u) << "every vector carries the extra float";
    for (const auto& v : p.decoded.vectors) {
      EXPECT_GE(v.extra, 0.0f);
      EXPECT_LE(v.extra, 1.0f);
      movedWithPower |= v.extra > 0.0f;
    }
  }
  EXPECT_TRUE(movedWithPower) << "the feed move's speed ratio reached the card";
  EXPECT_TRUE(laserOn) << "M3 turns the laser on in the block";
}

// A card of firmware 1.00 has no SYNC_OUTPUTS: a change of a card output
// goes as SET_OUTPUTS right after the packet that carries its vector.
TEST_F(SimMotion, AnOlderCardGetsSetOutputsAfterThePacket) {
  card_->stop();
  machine_->shutdown();
  bx::simcard::SimCardConfig older;
  older.firmware = 0x0100;
  start(older,
        "\"io\": [ { \"signal\": \"Clamp\", \"device\": \"R56\", \"pin\": \"DO.03\", \"number\": 1 } ]");
  ASSERT_TRUE(arm());
  clearJournal();
  submit("G1 X5 F1200\nM62 P1\nG1 X10");
  ASSERT_TRUE(cardReaches(10000.0, 20));

  std::vector<std::vector<uint8_t>> sets;
  uint32_t sentBefore = 0;  // the highest vector number sent before the SET_OUTPUTS
  card_->inspect([&](const CardCore& c) {
    uint32_t highest = 0;
    for (const auto& e : c.journal()) {
      const uint32_t id = e.id_word & 0xFFFF;
      if (id == msg::MOTION_PACKET || id == msg::MOTION_PACKET_V0) {
        bx::simcard::DecodedPacket p;
        std::vector<std::string> violations;
        bx::simcard::decode_motion_packet(e.bytes.data(), e.bytes.size(), 6, &p, &violations);
        EXPECT_TRUE(p.sync.empty());
        if (!p.vectors.empty()) highest = p.vectors.back().number;
      } else if (id == msg::SET_OUTPUTS) {
        sets.push_back(e.bytes);
        sentBefore = highest;
      }
    }
  });
  ASSERT_EQ(sets.size(), 1u);
  const uint8_t* m = sets[0].data();
  ASSERT_EQ(sets[0].size(), 32u);
  EXPECT_EQ(getU32(m + 4), msg::SET_OUTPUTS);
  EXPECT_GT(getU32(m + 8), 0u);
  EXPECT_GE(sentBefore, getU32(m + 8)) << "the packet with the vector went first";
  EXPECT_EQ(getU32(m + 12), 1u << 3);
  EXPECT_EQ(getU32(m + 16), 1u << 3);
  for (size_t i = 20; i < 32; ++i) EXPECT_EQ(m[i], 0) << i;
  uint64_t outputs = 0;
  card_->inspect([&](const CardCore& c) { outputs = c.state().outputs; });
  EXPECT_EQ(outputs & (1ull << 3), 1ull << 3);
}

// A laser test pulse asked through its register rides in exactly three
// extended LASER_PWM blocks, clamped to 2000 ms and 100 %; the controller
// holding the laser off for an interlock input is a warning each time it
// starts.
TEST_F(SimMotion, LaserTestPulseAndTheInterlockWarnings) {
  card_->stop();
  machine_->shutdown();
  start({},
        "\"spindle\": { \"max_rpm\": 24000, \"min_rpm\": 0 }, \"io\": [ "
        "{ \"signal\": \"Laser Ready\", \"device\": \"R56\", \"pin\": \"DI.05\" } ]",
        ", \"laser\": { \"kind\": \"laserPWM\", \"freqHz\": 2000, \"minPct\": 5, \"maxPct\": 80 }");
  BxIO* io = machine_->io();
  void* ms = bxAPI_io_find_point(io, "R56", "LASER.TEST_MS");
  void* pct = bxAPI_io_find_point(io, "R56", "LASER.TEST_PCT");
  ASSERT_NE(ms, nullptr);
  ASSERT_NE(pct, nullptr);

  clearJournal();
  bxAPI_io_write(pct, 150);
  bxAPI_io_write(ms, 5000);
  ASSERT_TRUE(waitFor([&] { return machine_->ringHas(0, "laser test pulse: 2000 ms at 100 %"); }));
  EXPECT_EQ(bxAPI_io_read(ms), 0.0) << "the request is taken once";
  ASSERT_TRUE(waitFor([&] { return packetCount() >= 10; }));
  int pulses = 0;
  for (const SeenPacket& p : packets()) {
    ASSERT_TRUE(p.decoded.laser.has_value());
    const uint8_t* block = p.decoded.laser->data();
    if (getU32(block + 8) & 8u) {
      ++pulses;
      EXPECT_EQ(getU16(block + 28), 2000);
      EXPECT_EQ(getF32(block + 16), 100.0f);
    }
  }
  EXPECT_EQ(pulses, 3);

  // The Ready input is off from the start: one warning; on, then off again:
  // a second.
  const std::string text = "laser held off by the controller: \"Laser Ready\" is not OK";
  ASSERT_TRUE(waitFor([&] { return ringCount(26009) == 1; }));
  EXPECT_TRUE(machine_->ringHas(26009, text));
  card_->set_input(5, true);
  ASSERT_TRUE(waitFor([&] {
    return (static_cast<uint32_t>(bxAPI_io_read(bxAPI_io_find_point(io, "R56", "LASER.STATE"))) & 0x10u) == 0;
  }));
  card_->set_input(5, false);
  ASSERT_TRUE(waitFor([&] { return ringCount(26009) == 2; }));
}

// The vectors the card ran from a few before the last that moved: number,
// line and X in counts.
std::string tail_of(const std::vector<bx::simcard::ExecutedVector>& v, size_t last) {
  std::string text = "; the card ran";
  for (size_t i = last >= 3 ? last - 3 : 0; i < v.size() && i <= last + 3; ++i) {
    text += " #" + std::to_string(v[i].number) + " line " + std::to_string(v[i].line) + " x " +
            std::to_string(v[i].position[0]) + ",";
  }
  return text;
}

// A program of 0.5 mm moves along X at 100 mm/s, stopped once the card runs
// its tenth line: by an abort (the card runs what its FIFO holds and halts)
// and by a stop along the path (the card's motion ramps down within X's
// acceleration). Once the card rests, the planner's executing line is the
// line the card rests in, though the planner was
// done long before the card's FIFO ran out; also when none of the card's
// statuses reaches the driver from just before the stop until well after
// the card rests (half a second of them, one every 10 ms), so that the
// first one the driver takes names no line: the card ran idle vectors
// since its last move.
TEST_F(SimMotion, TheExecutingLineFollowsTheCardToWhereItRestsAfterAStop) {
  struct Case {
    const char* what;
    void (*stop)(BxTP*);
    bool ramps;
    int statusesLost;
  };
  const Case cases[] = {{"abort", &bxAPI_tp_abort, false, 0},
                        {"stop along the path", &bxAPI_tp_stop_along_path, true, 0},
                        {"abort, statuses lost", &bxAPI_tp_abort, false, 50},
                        {"stop along the path, statuses lost", &bxAPI_tp_stop_along_path, true, 50}};
  ASSERT_TRUE(arm());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "G21 G90 F6000\n";
    for (int i = 1; i <= 120; ++i) text += "G1 X" + std::to_string(i * 0.5) + "\n";
    const std::filesystem::path path = machine_->folder() / "lines.ngc";
    std::ofstream(path, std::ios::binary) << text;
    // The last case's stop leaves vectors of its lines in the card's FIFO:
    // they run before this program's first one.
    const auto sent = static_cast<uint64_t>(machine_->diag(bxdiag::kMotionVectorsSent));
    ASSERT_TRUE(waitFor([&] { return motion().vectors_executed >= sent; }));
    const uint64_t before = motion().vectors_executed;
    bxAPI_submit_file(machine_->interp(), path.string());
    ASSERT_TRUE(card_->wait_until(
        [&](const CardCore& card) {
          return card.state().motion.counters.vectors_executed > before && card.state().executing_line >= 10;
        },
        20000));
    if (c.statusesLost > 0) {
      bx::simcard::LinkRule lose;
      lose.kind = bx::simcard::LinkRule::Kind::kLoss;
      lose.direction = bx::simcard::Direction::kFromCard;
      lose.id = msg::SYSTEM_STATUS;
      lose.remaining = c.statusesLost;
      card_->add_link_rule(lose);
    }
    c.stop(machine_->tp());
    ASSERT_TRUE(waitFor([&] { return bxAPI_tp_is_done(machine_->tp()); }));
    const double end = bxAPI_tp_position(machine_->tp()).x * 1000.0;
    ASSERT_TRUE(waitFor([&] {
      bool there = false;
      card_->inspect([&](const CardCore& card) {
        there = std::fabs(card.state().motion.executed.back().position[0] - end) < 0.01;
      });
      return there;
    })) << "the card never came to where the planner's motion ended";
    std::vector<bx::simcard::ExecutedVector> v;  // this program's
    card_->inspect([&](const CardCore& card) {
      const auto& e = card.state().motion.executed;
      const uint64_t ran = card.state().motion.counters.vectors_executed - before;
      v.assign(e.end() - static_cast<std::ptrdiff_t>(std::min<uint64_t>(ran, e.size())), e.end());
    });
    ASSERT_GT(v.size(), 2u);
    size_t last = v.size() - 1;
    while (last > 0 && v[last].position[0] == v[last - 1].position[0]) --last;
    // The line it rests in: that of the last vector it ran that names one
    // (at a line's end a vector that stands may already name the next).
    int rests_in = v[last].line;
    for (size_t i = v.size() - 1; i > last; --i) {
      if (v[i].line > 0) {
        rests_in = v[i].line;
        break;
      }
    }
    ASSERT_GT(rests_in, 10);
    EXPECT_TRUE(waitFor([&] { return bxAPI_get_executing_gcode_line(machine_->tp()) == rests_in; }))
        << "the executing line is " << bxAPI_get_executing_gcode_line(machine_->tp())
        << ", the card rests in " << rests_in << tail_of(v, last);
    if (c.ramps) {
      // 1000 counts per mm, 1000 mm/s^2: 1 count per period per period, twice that at most.
      double worst = 0;
      for (size_t i = 2; i <= last; ++i) {
        worst =
            std::max(worst, std::fabs(v[i].position[0] - 2 * v[i - 1].position[0] + v[i - 2].position[0]));
      }
      EXPECT_LE(worst, 2.0 + 0.002);
    }
    ASSERT_TRUE(waitFor([&] { return !bxAPI_interp_busy(machine_->interp()); }));
    card_->clear_link_rules();
    bxAPI_tp_reset_done(machine_->tp());
  }
}

// While the card does not report a motor stopped after its last move, a
// fence waits: after 3.5 s a warning names the motor; the end of the wait is
// logged with how long it took, or as ended when the machine is disabled.
TEST_F(SimMotion, TheStoppedMachineWaitIsReported) {
  const std::string waiting =
      " is waiting for the controller to report the machine stopped: motor 0 still moving. The program goes "
      "on "
      "as soon as it does; Stop ends it.";
  auto ringWith = [&](int code, const std::string& piece) {
    for (const auto& e : machine_->ring())
      if (e.code == code && e.message.find(piece) != std::string::npos) return e.message;
    return std::string();
  };
  for (const bool disable : {false, true}) {
    SCOPED_TRACE(disable ? "ended by a disable" : "the card reports it stopped");
    if (disable) {
      card_->stop();
      machine_->shutdown();
      start();
    }
    ASSERT_TRUE(arm());
    submit("G1 X1 F600");
    ASSERT_TRUE(cardReaches(1000.0, 20));
    // The line below is judged on the newest status the driver holds. The
    // card reports the motor moving for a few ticks after the move, so the
    // driver must first see it stop: a moving bit seen after that is the
    // forced one, and no older stopped status is still on its way.
    auto motor0Moving = [&] { return (static_cast<int>(machine_->diag("motor0.status")) & 0x10) != 0; };
    ASSERT_TRUE(waitFor([&] { return !motor0Moving(); }));
    card_->set_motor_status_bits(0, 0x10);
    ASSERT_TRUE(waitFor(motor0Moving));
    submit("(@BX#-THC STATE=ON)\nG1 X2");
    ASSERT_TRUE(waitFor([&] { return !ringWith(27007, waiting).empty(); }, 20));
    const std::string warning = ringWith(27007, waiting);
    EXPECT_EQ(warning.rfind("Line ", 0), 0u) << warning;
    const std::string line = warning.substr(0, warning.find(" is waiting"));
    if (!disable) {
      card_->set_motor_status_bits(0, 0);
      ASSERT_TRUE(
          waitFor([&] { return !ringWith(27009, "the controller reported the machine stopped").empty(); }));
      const std::string done = ringWith(27009, "the controller reported the machine stopped");
      EXPECT_EQ(done.rfind(line + ": the controller reported the machine stopped after ", 0), 0u) << done;
      EXPECT_NE(done.find(" s; the program goes on."), std::string::npos) << done;
      EXPECT_TRUE(cardReaches(2000.0, 20)) << "the program went on";
    } else {
      bx_driver_on_signal_tp(machine_->tp(), BX_DRIVER_SIGNAL_ENABLE, 0, 0);
      ASSERT_TRUE(waitFor([&] {
        return machine_->ringHas(27009,
                                 line + ": the wait for the machine to stop was ended (Stop or Disable).");
      }));
    }
    EXPECT_EQ(ringCount(27007), 1);
  }
}

// The card at a high servo rate runs more in a 10 ms stream period than one
// packet holds with three motors moving: 80 vectors at 8 kHz, 200 at 20 kHz.
// The stream sends what the card runs: the move reaches its end, every vector
// sent executes once and in order, the FIFO never overflows and never runs
// dry while the host and the card kept up. Whether the pacing keeps the card
// fed is checked exactly, on any machine, by SteppedHighRate; here it is
// checked in real time, on threads and sockets, as far as the machine kept
// the pace.
class HighRateMotion : public OnSimCard, public ::testing::WithParamInterface<int> {};

TEST_P(HighRateMotion, TheCardIsKeptFedAtItsServoRate) {
  const int rate = GetParam();
#if defined(__SANITIZE_THREAD__)
  if (rate > 10000) {
    GTEST_SKIP() << "under ThreadSanitizer the simulated card falls up to a second behind a 20 kHz pace on a "
                    "shared machine; SteppedHighRate checks this rate's pacing in this build, on a clock the "
                    "test moves";
  }
#endif
  bx::simcard::SimCardConfig config;
  config.servo_hz = rate;
  ASSERT_NO_FATAL_FAILURE(startOnCard(config, [&](uint16_t port) {
    return motionProfile(port, "", ", \"servoRateHz\": " + std::to_string(rate));
  }));
  ASSERT_TRUE(arm());
  submit("G1 X60 Y60 Z-30 F6000");
  ASSERT_TRUE(cardReaches(60000.0, 30)) << machine_->diagText(bxdiag::kSysFaultCause);
  const auto sent = static_cast<uint64_t>(machine_->diag(bxdiag::kMotionVectorsSent));
  ASSERT_TRUE(waitFor([&] { return motion().vectors_executed >= sent; }));
  const bx::simcard::MotionCounters counters = motion();
  // The card keeps several periods' run beyond the next period's start: an
  // underrun at regular periods with the card on time is the stream's, one
  // after a period that came half a period late or more, or after the card's
  // own worker fell behind, may be the busy machine's.
  const int unexplained = underrunsWhileTheHostKeptUp(streamPeriodNs() * 3 / 2);
  EXPECT_EQ(unexplained, 0) << counters.underruns << " underruns in all";
  const auto excused = static_cast<int>(counters.underruns) - unexplained;
  if (excused > 0) {
    RecordProperty("underrunsOfTheBusyMachine", excused);
    std::printf("note: %d underruns came after the host or the card fell behind; not judged here\n", excused);
  }
  EXPECT_EQ(counters.vectors_overflowed, 0u);
  EXPECT_EQ(counters.order_breaks, 0u);
  EXPECT_EQ(machine_->diag(bxdiag::kMotionVectorsDropped), 0);
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0) << machine_->diagText(bxdiag::kSysFaultCause);
}

INSTANTIATE_TEST_SUITE_P(Rates, HighRateMotion, ::testing::Values(8000, 20000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Hz";
                         });

// A rate whose run per stream period the card's FIFO cannot keep queued is
// refused at the arm, with the settings and the highest rate they allow
// named; the card's drive stays off. The stream keeps up to six periods' run
// queued (its floor of five and the period's own), so at 10 ms a FIFO of 2000
// carries up to 33 kHz, at 14.3 ms up to 23 kHz.
TEST_F(OnSimCard, ARateTheCardsFifoCannotCarryIsRefusedAtTheArm) {
  struct Case {
    const char* rate;
    const char* poll;
    const char* reason;  // nullptr: it arms
  } cases[] = {
      {"1000000", "10",
       "cannot arm: tarvik.servoRateHz 1000000 with tarvik.fifoPollMs 10: the controller runs 10000 vectors "
       "in "
       "a stream period and the stream keeps up to 60000 queued, more than the controller's motion FIFO of "
       "2000 holds; with tarvik.fifoPollMs 10 the servo rate can be at most 33333 Hz (a shorter "
       "tarvik.fifoPollMs, down to 4, allows a higher one)"},
      {"40000", "14.3",
       "cannot arm: tarvik.servoRateHz 40000 with tarvik.fifoPollMs 14.3: the controller runs 572 vectors in "
       "a stream period and the stream keeps up to 3432 queued, more than the controller's motion FIFO of "
       "2000 holds; with tarvik.fifoPollMs 14.3 the servo rate can be at most 23310 Hz (a shorter "
       "tarvik.fifoPollMs, down to 4, allows a higher one)"},
      // A value the driver clamps is named as the profile gave it; at the
      // shortest period no shorter one is advised.
      {"40000", "20",
       "cannot arm: tarvik.servoRateHz 40000 with tarvik.fifoPollMs 14.3 (the profile's 20 clamped to "
       "4-14.3): "
       "the controller runs 572 vectors in a stream period and the stream keeps up to 3432 queued, more than "
       "the "
       "controller's motion FIFO of 2000 holds; with tarvik.fifoPollMs 14.3 the servo rate can be at most "
       "23310 "
       "Hz (a shorter tarvik.fifoPollMs, down to 4, allows a higher one)"},
      {"100000", "2",
       "cannot arm: tarvik.servoRateHz 100000 with tarvik.fifoPollMs 4 (the profile's 2 clamped to 4-14.3): "
       "the "
       "controller runs 400 vectors in a stream period and the stream keeps up to 2400 queued, more than the "
       "controller's motion FIFO of 2000 holds; with tarvik.fifoPollMs 4 the servo rate can be at most 83333 "
       "Hz"},
      {"30000", "10", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " Hz at " + c.poll + " ms");
    ASSERT_NO_FATAL_FAILURE(startOnCard({}, [&](uint16_t port) {
      return profileText("\"devicePort\": " + std::to_string(port) + ", \"servoRateHz\": " + c.rate +
                         ", \"fifoPollMs\": " + c.poll + ", \"detectPeriodMs\": 300, " + millAxes());
    }));
    if (c.reason == nullptr) {
      EXPECT_TRUE(arm());
      continue;
    }
    signal(BX_DRIVER_SIGNAL_ENABLE, 1);
    ASSERT_TRUE(waitFor([&] { return machine_->ringHas(22012); }, 10)) << "no refusal";
    EXPECT_TRUE(machine_->ringHas(22012, c.reason));
    for (const auto& e : machine_->ring()) {
      if (e.code == 22012) {
        EXPECT_EQ(e.message, c.reason);
      }
    }
    EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 0);
    EXPECT_EQ(receivedCount(static_cast<uint16_t>(msg::ENABLE_DRIVE)), 0u) << "the drive was asked on";
  }
}

}  // namespace
}  // namespace drivertest
