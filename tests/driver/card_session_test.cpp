// A started controller against the scripted card on loopback: the session,
// the download's order and bytes, arming and disarming with the card's
// refusals, E-Stop and safety faults, the link watch, and hostile datagrams.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "bx_diag_keys.h"
#include "controller/controller_registry.h"
#include "driver/driver_fixture.h"
#include "driver/scripted_card.h"
#include "driver/spoofed_frames.h"
#include "link/card_protocol.h"
#include "link/controller_lock.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

// A link time-out of seconds: a stall of the scripted card's thread on a busy
// machine must not drop the link in the middle of a test.
std::string cardProfile(uint16_t port, const std::string& extra = "", const std::string& top = "") {
  // The 2000 is the link time-out in milliseconds. `extra` is joined with its own comma only when
  // it is not empty, because a trailing comma would break the profile's JSON.
  std::string tarvik = cardLinkMembers(port, 20, 2000) + ", " + millAxes();
  if (!extra.empty()) tarvik += ", " + extra;
  return profileText(tarvik, top);
}

// The scripted card exists from construction, but the machine is built only in `start()`. A test
// can therefore change the card's behaviour first and have it in force from the first datagram.
class CardSessionTest : public ::testing::Test {
 protected:
  void start(const std::string& extra = "", const std::string& top = "") {
    machine_ = std::make_unique<Machine>(cardProfile(card_.port(), extra, top), linkedApi());
    machine_->start();
    controller_ = findController(machine_->tp());
    ASSERT_NE(controller_, nullptr);
  }
  // Polls the diagnostic value rather than the log. After a link loss it can be used again, where
  // an old log line would already satisfy the wait.
  bool online() {
    return waitFor([&] { return machine_->diag(bxdiag::kConnState) == 1; });
  }
  bool logged(int code, const std::string& text = "") {
    return waitFor([&] { return machine_->ringHas(code, text); });
  }
  // Counts entries whose code and whole text both match. Tests need the count when the same
  // message is expected a second time, since the first one is still in the ring.
  int countLogged(int code, const std::string& text) {
    int n = 0;
    for (const auto& e : machine_->ring()) n += e.code == code && e.message == text;
    return n;
  }
  void signal(int code, uint64_t arg) { bx_driver_on_signal_tp(machine_->tp(), code, arg, 0); }
  // Drops the test's shared reference to the controller before the machine goes, so the machine's
  // teardown does not leave a controller held from here. `card_` is a member and is destroyed
  // after both, so the machine still has its card while it shuts down.
  void TearDown() override {
    controller_.reset();
    machine_.reset();
  }

  ScriptedCard card_;
  std::unique_ptr<Machine> machine_;
  std::shared_ptr<BxTarvikController> controller_;
};

TEST_F(CardSessionTest, SessionThenOnline) {
  start();
  ASSERT_TRUE(online());
  ASSERT_TRUE(logged(21013, "controller online — streaming enabled"));
  const auto all = card_.received();
  ASSERT_FALSE(all.empty());
  const auto& first = all.front();
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(getU32(first.data()), FRAME_MAGIC);
  EXPECT_EQ(getU32(first.data() + 4), 0xC198u);
  EXPECT_EQ(getU32(first.data() + 8) & 1u, 1u);
  // 0.95 x 14.3 is 13.585, so the period is cut to whole milliseconds and not rounded to 14.
  EXPECT_EQ(getU32(first.data() + 12), 13u);  // 0.95 x 14.3 ms (20 clamped)
  EXPECT_EQ(getU32(first.data() + 16), 0x60025A10u);
  EXPECT_EQ(machine_->diag(bxdiag::kConnMotorCount), 6);
  EXPECT_EQ(machine_->diag(bxdiag::kConnEncoderCount), 4);
  EXPECT_EQ(machine_->diagText(bxdiag::kConnDeviceIp), "127.0.0.1");
  // Both start at -1, so a message that is missing fails the checks below instead of passing by
  // chance. The sequence numbers then prove that the session was logged before the online message.
  int64_t session = -1, online = -1;
  for (const auto& e : machine_->ring()) {
    if (e.message == "session established: 6 motors, 4 encoders") session = e.sequence;
    if (e.code == 21013 && e.message == "controller online — streaming enabled") online = e.sequence;
  }
  EXPECT_GT(session, 0);
  EXPECT_GT(online, session);
  // The lock file names this process.
  const std::string lock =
      bxtest::read_file(machine_->folder() / "programdata/Ferrowyn/Tarvik/locks/127.0.0.1.lock");
  EXPECT_NE(lock.find("(process "), std::string::npos) << lock;
}

TEST_F(CardSessionTest, DownloadOrderAndBytes) {
  start();
  ASSERT_TRUE(online());
  ASSERT_TRUE(logged(0, "spindle configuration downloaded: no spindles"));
  // Collects the base ids in the order of arrival. Analog outputs are left out because they are
  // checked on their own at the end of this test.
  std::vector<uint32_t> order;
  for (const auto& d : card_.received()) {
    const uint32_t id = baseId(getU32(d.data() + 4));
    if (id != msg::SET_ANALOG_OUT) order.push_back(id);
  }
  const std::vector<uint32_t> expected = {
      msg::SET_SESSION_ID, msg::MISC_CONFIG,  msg::SET_LASER_CFG, msg::SET_AXIS_PID,
      msg::SET_AXIS_CFG,   msg::SET_AXIS_PID, msg::SET_AXIS_CFG,  msg::SET_AXIS_PID,
      msg::SET_AXIS_CFG,   msg::SET_AXIS_PID, msg::SET_AXIS_CFG,  msg::SET_AXIS_PID,
      msg::SET_AXIS_CFG,   msg::SET_AXIS_PID, msg::SET_AXIS_CFG,  msg::SET_SPINDLE_CFG};
  // The laser settings go only to new firmware; this card reports none.
  std::vector<uint32_t> withoutLaser = expected;
  // Index 2 is the laser entry. Removing it leaves 15 ids: the session, the misc configuration,
  // six pairs of PID and axis configuration, and the spindles.
  withoutLaser.erase(withoutLaser.begin() + 2);
  // Must hold before the resize: with too few ids, `resize` would pad the list with zeros instead
  // of cutting off the traffic that follows the download.
  ASSERT_GE(order.size(), withoutLaser.size());
  order.resize(withoutLaser.size());
  EXPECT_EQ(order, withoutLaser);

  // `at(0)` throws when no such message came, which fails the test instead of reading past an
  // empty list.
  const auto misc = card_.receivedOf(msg::MISC_CONFIG).at(0);
  ASSERT_EQ(misc.size(), 44u);  // 4 encoders
  EXPECT_EQ(getU16(misc.data() + 22), 4);
  // With 4 encoders the two runs of 16-bit words fill bytes 24 to 31 and 32 to 39. The first run
  // is read as signed.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<int16_t>(getU16(misc.data() + 24 + 2 * i)), 1);
    EXPECT_EQ(getU16(misc.data() + 32 + 2 * i), 5);
  }
  const auto configs = card_.receivedOf(msg::SET_AXIS_CFG);
  ASSERT_GE(configs.size(), 6u);
  const auto& m0 = configs[0];
  ASSERT_EQ(m0.size(), 208u);
  EXPECT_EQ(getU16(m0.data() + 8), 0);
  EXPECT_EQ(getU32(m0.data() + 12), 0u);
  EXPECT_EQ(getI32(m0.data() + 88), 3);
  EXPECT_EQ(getI32(m0.data() + 112), 1);
  EXPECT_EQ(getI32(m0.data() + 116), 0);
  EXPECT_EQ(getF32(m0.data() + 140), 1000.0f);
  // The largest and the smallest signed 32-bit value, one after the other. The second is read as
  // unsigned so that it can be compared with its bit pattern.
  EXPECT_EQ(getI32(m0.data() + 156), 0x7FFFFFFF);
  EXPECT_EQ(getU32(m0.data() + 160), 0x80000000u);
  EXPECT_EQ(getI32(m0.data() + 168), 10000);
  EXPECT_EQ(getI32(m0.data() + 172), 4);
  // The last word holds a fixed upper part of 24 bits and the motor's index in the low byte:
  // 0xC3A95E00 for motor 0 and 0xC3A95E01 for motor 1.
  EXPECT_EQ(getU32(m0.data() + 204), 0xC3A95Eu << 8);
  EXPECT_EQ(getU32(configs[1].data() + 204), (0xC3A95Eu << 8) | 1u);
  // Motor 3 is on the card but not in the profile. It still gets a full record, in which the
  // fields at 88 and 112 are 0 where motor 0 has 3 and 1.
  const auto& c3 = configs[3];
  EXPECT_EQ(getI32(c3.data() + 92), 3);
  EXPECT_EQ(getI32(c3.data() + 88), 0);
  EXPECT_EQ(getI32(c3.data() + 112), 0);
  EXPECT_TRUE(logged(0,
                     "motor channel(s) 3-5 are not in this profile — sent to the controller as unused, "
                     "clearing what the board had saved there"));
  const auto spindle = card_.receivedOf(msg::SET_SPINDLE_CFG).at(0);
  ASSERT_EQ(spindle.size(), 348u);
  EXPECT_EQ(getU16(spindle.data() + 8), 1);
  // Twelve slots in two separate runs of 16-bit words, at bytes 10 to 33 and 276 to 299. With no
  // spindles the first run is all 0 and the second all 0xFFFF.
  for (int n = 0; n < 12; ++n) {
    EXPECT_EQ(getU16(spindle.data() + 10 + 2 * n), 0);
    EXPECT_EQ(getU16(spindle.data() + 276 + 2 * n), 0xFFFF);
  }
  // Once online the free analog outputs go to 0 V.
  ASSERT_TRUE(card_.waitFor([](const auto& all) {
    // Adds one for each analog output message. Waiting for two keeps the accesses to `outs[0]` and
    // `outs[1]` below within bounds.
    int seen = 0;
    for (const auto& d : all) seen += baseId(getU32(d.data() + 4)) == msg::SET_ANALOG_OUT;
    return seen >= 2;
  }));
  const auto outs = card_.receivedOf(msg::SET_ANALOG_OUT);
  EXPECT_EQ(getI32(outs[0].data() + 8), 0);
  EXPECT_EQ(getF32(outs[0].data() + 12), 0.0f);
  EXPECT_EQ(getI32(outs[1].data() + 8), 1);
}

TEST_F(CardSessionTest, ArmAndDisarm) {
  start();
  ASSERT_TRUE(online());
  // Puts the three motors of the profile at a known position, so that the sync messages checked
  // below read 0 counts.
  for (int m = 0; m < 3; ++m) card_.setActualPosition(m, 0);
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  ASSERT_TRUE(logged(22007, "machine armed"));
  const auto arms = card_.receivedOf(msg::ENABLE_DRIVE);
  ASSERT_EQ(arms.size(), 1u);
  EXPECT_EQ(getU16(arms[0].data() + 8), 1);
  EXPECT_EQ(getU16(arms[0].data() + 10), 1);
  // The session id the session was opened with.
  EXPECT_EQ(getU32(arms[0].data() + 12), getU32(card_.receivedOf(msg::SET_SESSION_ID).at(0).data() + 8));
  // One bit per motor: 0x0007 sets bits 0, 1 and 2 for the three motors of the profile. The disarm
  // below sends a mask of 0.
  EXPECT_EQ(getU16(arms[0].data() + 16), 0x0007);
  for (int m = 0; m < 3; ++m)
    EXPECT_TRUE(
        machine_->ringHas(0, "planner synced to actual on axis " + std::to_string(m) + " = 0 counts"));
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 1);
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0);
  // The card shows DRIVE_ON: no confirmation failure after the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_FALSE(machine_->ringHas(22006));
  signal(BX_DRIVER_SIGNAL_ENABLE, 0);
  ASSERT_TRUE(logged(22008, "machine disarmed"));
  const auto all = card_.receivedOf(msg::ENABLE_DRIVE);
  // Exactly two frames, one arm and one disarm. A repeated arm during the pause would show up here
  // as a third.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(getU16(all[1].data() + 8), 0);
  EXPECT_EQ(getU16(all[1].data() + 16), 0);
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 0);
}

TEST_F(CardSessionTest, StoppingWhileArmedDisarmsAndFreesTheLock) {
  start();
  ASSERT_TRUE(online());
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  ASSERT_TRUE(logged(22007));
  // Stops the machine without a disarm signal, so the second ENABLE_DRIVE can come only from the
  // stop itself.
  machine_->api().stopTp(machine_->tp());
  // The disarm is sent before the stop returns; the card's thread may take it in later.
  ASSERT_TRUE(waitFor([&] { return card_.receivedOf(msg::ENABLE_DRIVE).size() >= 2; }));
  const auto all = card_.receivedOf(msg::ENABLE_DRIVE);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(getU16(all[1].data() + 8), 0);
  // The lock is looked up by the card's address. It has to be free once the stop is done, or
  // another start on the same card would find it taken.
  EXPECT_FALSE(isControllerLocked("127.0.0.1", nullptr));
}

// Each case runs its own card and machine, because the card has to be set up before the machine
// connects and no state may pass from one case to the next. The fixture's `start()` is not used,
// so its machine stays null.
TEST_F(CardSessionTest, ArmRefusals) {
  struct Case {
    const char* name;
    std::function<void(ScriptedCard&)> setUp;
    int code;
    std::string text;
    // How many ENABLE_DRIVE messages the card gets in all. With the E-Stop it is 1, the disarm
    // that follows the refusal. The other two cases show three tries to arm.
    int enableDrives;
  };
  const Case cases[] = {
      {"card E-stop", [](ScriptedCard& c) { c.setStatusBits(0x4000); }, 22004,
       "cannot arm: E-STOP condition is active on the controller — remove the E-Stop condition and retry", 1},
      {"arms ignored",
       [](ScriptedCard& c) {
         c.answer(msg::ENABLE_DRIVE, {ScriptedCard::Answer::Ignore, 0});
       },
       22005, "unable to arm — no response from the controller, try enable again", 3},
      {"arms refused",
       [](ScriptedCard& c) {
         c.answer(msg::ENABLE_DRIVE, {ScriptedCard::Answer::Refuse, 400});
       },
       400, "unable to arm — the controller could not arm (code 400)", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCard card;
    c.setUp(card);
    Machine m(cardProfile(card.port()), linkedApi());
    m.start();
    // Being online does not yet mean that a status has arrived, so the wait also asks for the
    // status bits to be present.
    ASSERT_TRUE(waitFor([&] { return m.diag(bxdiag::kConnState) == 1 && m.hasDiag(bxdiag::kSysBits); }));
    // The arm is judged by the last status received. Without this wait the signal could overtake
    // the E-Stop bit, and the arm would not be refused for it.
    if (c.code == 22004) {
      ASSERT_TRUE(waitFor([&] { return m.diag(bxdiag::kSysEstop) == 1; }));
    }
    bx_driver_on_signal_tp(m.tp(), BX_DRIVER_SIGNAL_ENABLE, 1, 0);
    ASSERT_TRUE(waitFor([&] { return m.ringHas(c.code, c.text); }));
    // The E-Stop refusal is logged before its disarm goes out.
    const auto enables = [](const std::vector<std::vector<uint8_t>>& all) {
      // The size is checked first because the id sits at bytes 4 to 7, and a shorter datagram
      // would be read past its end.
      return std::count_if(all.begin(), all.end(), [](const std::vector<uint8_t>& d) {
        return d.size() >= 8 && baseId(getU32(d.data() + 4)) == msg::ENABLE_DRIVE;
      });
    };
    // The result is not used: the wait only gives late datagrams time to arrive. The comparison
    // below decides, and it fails on too many as well as on too few.
    card.waitFor([&](const auto& all) { return enables(all) >= c.enableDrives; });
    EXPECT_EQ(card.receivedOf(msg::ENABLE_DRIVE).size(), static_cast<size_t>(c.enableDrives));
    EXPECT_EQ(m.diag(bxdiag::kSysArmed), 0);
    // Each of the three tries logs its own refusal, next to the one closing message. The text for
    // a silent card must not appear, because this card did answer.
    if (c.code == 400) {
      int refusals = 0;
      for (const auto& e : m.ring())
        refusals += e.code == 400 &&
                    e.message == "arm rejected by controller — the controller could not arm (code 400)";
      EXPECT_EQ(refusals, 3);
      EXPECT_FALSE(m.ringHas(22005));
    }
    if (c.code == 22004) {
      EXPECT_EQ(m.diag(bxdiag::kSysEstop), 1);
    }
  }
}

TEST_F(CardSessionTest, DriveOnNeverShownDisarmsAfterOneSecond) {
  // Has the card take the arm without showing DRIVE_ON. The machine first reports itself armed,
  // then misses the confirmation and disarms, so the three messages are awaited in that order.
  card_.setDriveFollowsArm(false);
  start();
  ASSERT_TRUE(online());
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  ASSERT_TRUE(logged(22007));
  ASSERT_TRUE(logged(22006, "unable to ARM — controller status does not show DRIVE_ON [sys 0x00000000]"));
  ASSERT_TRUE(logged(22008, "machine disarmed"));
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 0);
}

// The confirmation judges a status the card sent after it took the arm: one
// that is slow to come is waited for, not read from the status of before.
// Only a status stream that stays away for the link time-out is judged as it
// stands.
TEST(CardArmConfirmation, WaitsForAStatusSentAfterTheArm) {
  struct Case {
    const char* name;
    // How long the card holds back its status after an arm. 1.5 s is past the one-second
    // confirmation but within the 3000 ms link time-out, so the judgement has to wait. An hour
    // outlasts the 2000 ms, so there the last known status is judged.
    std::chrono::milliseconds pause;
    int linkTimeoutMs;
    bool confirmed;
  };
  const Case cases[] = {
      {"status back after 1.5 s", std::chrono::milliseconds(1500), 3000, true},
      // The card's motor statuses keep the link up meanwhile: a time-out of
      // seconds, so that a stall of the card's thread does not drop it first.
      {"status stream stopped", std::chrono::hours(1), 2000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCard card;
    card.setStatusPauseAfterArm(c.pause);
    // Built here and not with `cardProfile()`, which fixes the link time-out at 2000 ms while the
    // cases need their own.
    Machine m(profileText(cardLinkMembers(card.port(), 20, c.linkTimeoutMs) + ", " + millAxes()),
              linkedApi());
    m.start();
    ASSERT_TRUE(waitFor([&] { return m.diag(bxdiag::kConnState) == 1 && m.hasDiag(bxdiag::kSysBits); }));
    bx_driver_on_signal_tp(m.tp(), BX_DRIVER_SIGNAL_ENABLE, 1, 0);
    ASSERT_TRUE(waitFor([&] { return m.ringHas(22007, "machine armed"); }));
    if (!c.confirmed) {
      ASSERT_TRUE(waitFor([&] {
        return m.ringHas(22006, "unable to ARM — controller status does not show DRIVE_ON [sys 0x00000000]");
      }));
      ASSERT_TRUE(waitFor([&] { return m.ringHas(22008, "machine disarmed"); }));
      // What follows applies to a confirmed arm, and this case has already ended in a disarm.
      continue;
    }
    // Waits for either outcome, so a wrong failure ends the wait at once and is reported by the
    // next line instead of by a time-out.
    ASSERT_TRUE(waitFor([&] { return m.diag(bxdiag::kSysDriveOn) == 1 || m.ringHas(22006); }));
    ASSERT_FALSE(m.ringHas(22006)) << "judged the status from before the arm";
    // A few more periods: the one after that status has judged it.
    const auto packets = [&] {
      // Counts both forms of the motion packet, so the test does not depend on which one the
      // machine sends to this card.
      return card.receivedOf(msg::MOTION_PACKET).size() + card.receivedOf(msg::MOTION_PACKET_V0).size();
    };
    const size_t seen = packets();
    // Three more packets stand for periods that have passed. This follows the machine's own pace,
    // where a fixed sleep could be too short on a slow run.
    ASSERT_TRUE(waitFor([&] { return packets() >= seen + 3; }));
    EXPECT_FALSE(m.ringHas(22006));
    EXPECT_FALSE(m.ringHas(22008));
    EXPECT_EQ(m.diag(bxdiag::kSysArmed), 1);
  }
}

TEST_F(CardSessionTest, MotorsBeyondTheEnableMaskRefuseTheArm) {
  // The card must offer 24 motors before the machine connects, so that 16 and 17 exist on it and
  // the enable mask is the one reason left for the refusal.
  card_.motorCount = 24;
  card_.stepgenCount = 24;
  // Motors 16 and 17 on a 24-motor card, both driven by a source of the card.
  std::string profile = cardProfile(card_.port());
  // Two more motor records that only the card's own sources drive.
  profile.replace(
      profile.find("{ \"motor_idx\": 2, \"counts_per_unit\": 1000 }"),
      std::string("{ \"motor_idx\": 2, \"counts_per_unit\": 1000 }").size(),
      "{ \"motor_idx\": 2, \"counts_per_unit\": 1000 }, { \"motor_idx\": 16 }, { \"motor_idx\": 17 }");
  // Both edits rely on the exact text in the base profile. If that text changes, `find` returns
  // npos and `replace` throws, so the test fails instead of running with an unedited profile.
  profile.replace(profile.find("\"inputSrc\": 3 } ]"), std::string("\"inputSrc\": 3 } ]").size(),
                  "\"inputSrc\": 3 }, { \"motor\": 16, \"outputId\": 16, \"inputSrc\": 5 },"
                  " { \"motor\": 17, \"outputId\": 17, \"inputSrc\": 5 } ]");
  machine_ = std::make_unique<Machine>(profile, linkedApi());
  machine_->start();
  ASSERT_TRUE(online());
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  // A 16-bit mask has bits 0 to 15, so motor 16 would need a bit that does not exist. The refusal
  // names all the motors concerned in one message.
  ASSERT_TRUE(logged(22010,
                     "cannot arm: motor(s) 16, 17 cannot be enabled — the controller's enable mask covers "
                     "motors 0-15 only; move them to motors 0-15 or set their Output type to Disabled"));
  // The refusal comes before anything is sent: the card sees no ENABLE_DRIVE, not even for the
  // motors that the mask does cover.
  EXPECT_TRUE(card_.receivedOf(msg::ENABLE_DRIVE).empty());
}

TEST_F(CardSessionTest, CardEstopWhileArmedLatchesASafetyFault) {
  start();
  ASSERT_TRUE(online());
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  ASSERT_TRUE(logged(22007));
  // Waits until the drive is shown as on, so that the E-Stop meets a confirmed arm and not one
  // still waiting for its confirmation.
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysDriveOn) == 1; }));
  card_.setStatusBits(0x4000);  // the card drops its drive with the E-Stop
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysFault) == 1; }));
  EXPECT_EQ(machine_->diag(bxdiag::kSysFaultCode), 29001);
  EXPECT_EQ(machine_->diagText(bxdiag::kSysFaultCause), "E-Stop");
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 0);
  EXPECT_FALSE(machine_->ringHas(29001));  // quiet: not in the ring
  // The fault goes to the daily log and not to the ring, so the file is polled until the line has
  // been written.
  ASSERT_TRUE(waitFor([&] {
    return machine_->dailyLog().find(
               "ERROR (29001): SAFETY FAULT: E-Stop — motion aborted, drive disarmed") != std::string::npos;
  }));
  ScopeEvent events[64];
  const int n = bx_tarvik_scope_read_events(machine_->tp(), events, 64);
  bool faultEvent = false;
  // The result is gathered with `|=` over all events read, because the fault event may stand
  // anywhere among those of connecting and arming.
  for (int i = 0; i < n; ++i) faultEvent |= events[i].code == 12 && std::string(events[i].text) == "E-Stop";
  EXPECT_TRUE(faultEvent);
  // Arming while it is held is refused; after release an arm clears the fault.
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  ASSERT_TRUE(logged(22004));
  card_.setStatusBits(0);
  // The arm checks the last status: it must be one without the E-stop.
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysEstop) == 0; }));
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  // The first "machine armed" is still in the ring, so a plain search would succeed at once. Only
  // a count of 2 proves the second arm.
  ASSERT_TRUE(waitFor([&] { return countLogged(22007, "machine armed") == 2; }));
  // The fault outlasts the release of the E-Stop and is cleared by the successful arm, its cause
  // text with it.
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0);
  EXPECT_EQ(machine_->diagText(bxdiag::kSysFaultCause), "");
}

TEST_F(CardSessionTest, LinkLossGoesOfflineOnceAndComesBack) {
  start();
  ASSERT_TRUE(online());
  // The card falls silent while its socket stays open, so the loss has to be noticed from the
  // missing status stream, after the 2000 ms link time-out.
  card_.setMuted(true);
  ASSERT_TRUE(logged(21003, "controller OFFLINE (status stream stopped) — detecting every 300 ms"));
  EXPECT_EQ(machine_->diag(bxdiag::kConnState), 0);
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 0);
  card_.setMuted(false);
  // The state was 0 a moment ago, so a 1 here is a new connection and not a leftover of the first.
  // It must come about without the scan message.
  ASSERT_TRUE(online());
  EXPECT_FALSE(machine_->ringHas(0, "Scanning for Controller ..."));
}

TEST_F(CardSessionTest, DatagramsFromAnotherPortAreIgnored) {
  start();
  ASSERT_TRUE(online());
  bx::platform::UdpSocket stranger;
  ASSERT_TRUE(stranger.open("127.0.0.1", 0));
  // The card learns the host's address from the datagrams it receives, so this is known only once
  // the machine has talked to it.
  ASSERT_TRUE(card_.host().has_value());
  const UdpPeer host = *card_.host();
  const std::vector<uint8_t> status = spoofedEstopStatus();
  const std::vector<uint8_t> text = spoofedCardText();
  // The stranger has the card's IP address and differs in its port alone. Both datagrams are sent
  // twenty times so that a single loss cannot make the test pass.
  for (int i = 0; i < 20; ++i) {
    stranger.send_to(status.data(), status.size(), host);
    stranger.send_to(text.data(), text.size(), host);
  }
  // A dropped datagram leaves nothing to wait for, so a fixed pause gives the machine time to read
  // them all.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(machine_->diag(bxdiag::kSysEstop), 0);
  EXPECT_FALSE(machine_->ringHas(0, "controller: spoof"));
}

}  // namespace
}  // namespace drivertest

namespace drivertest {
namespace {

// Motor 0 is the master at 5000 counts and motor 1 the slave at 0. The slave's position has to be
// set before the drives are enabled, or the first command would ask it to jump by the difference.
TEST(Gantry, AnUnreferencedSlaveTakesItsMastersPositionBeforeTheArm) {
  ScriptedCard card;
  card.setActualPosition(0, 5000);
  card.setActualPosition(1, 0);
  const std::string profile = R"({
  "config_version": 2, "metric_units": true,
  "tp": { "max_velocity": 100, "max_accel": 1000 },
  "axes": [ { "axis_idx": 0, "master_motor": 0, "slave_motor": 1, "max_velocity": 100, "max_accel": 1000 } ],
  "motors": [ { "motor_idx": 0, "counts_per_unit": 1000 }, { "motor_idx": 1, "counts_per_unit": 1000 } ],
  "tarvik": { "discovery": false, "deviceIp": "127.0.0.1", "devicePort": )" +
                              std::to_string(card.port()) + R"(, "fifoPollMs": 20, "detectPeriodMs": 300,
    "linkTimeoutMs": 500, "axes": [ { "motor": 0 }, { "motor": 1, "inputGain": 2000 } ] }
})";
  Machine m(profile, linkedApi());
  m.start();
  // The sync uses the master's actual position, so the arm must wait until one has been reported.
  ASSERT_TRUE(waitFor([&] { return m.diag(bxdiag::kConnState) == 1 && m.hasDiag("motor0.actual"); }));
  bxAPI_tp_set_axis_referenced(m.tp(), 0, false);  // not homed yet
  bx_driver_on_signal_tp(m.tp(), BX_DRIVER_SIGNAL_ENABLE, 1, 0);
  ASSERT_TRUE(waitFor([&] { return m.ringHas(22007); }));
  EXPECT_TRUE(m.ringHas(0, "gantry slave position synced to master (1 motor(s))"));
  const auto all = card.received();
  // Index of the first message of each kind, with -1 for none. If no ENABLE_DRIVE came, `enable`
  // stays -1 and the order check below fails as well.
  int axisPos = -1, enable = -1;
  for (size_t i = 0; i < all.size(); ++i) {
    const uint32_t id = baseId(getU32(all[i].data() + 4));
    if (id == msg::SET_AXISPOS && axisPos < 0) axisPos = static_cast<int>(i);
    if (id == msg::ENABLE_DRIVE && enable < 0) enable = static_cast<int>(i);
  }
  ASSERT_GE(axisPos, 0);
  EXPECT_LT(axisPos, enable);
  EXPECT_EQ(getI32(all[static_cast<size_t>(axisPos)].data() + 8), 1);
  // Where the first vector commands it: 5 units through its own motor map
  // entry (1000 counts per unit), whatever the card's input gain.
  EXPECT_EQ(getF32(all[static_cast<size_t>(axisPos)].data() + 12), 5000.0f);
  // A referenced axis is left alone at the next arm.
  bx_driver_on_signal_tp(m.tp(), BX_DRIVER_SIGNAL_ENABLE, 0, 0);
  ASSERT_TRUE(waitFor([&] { return m.ringHas(22008); }));
  bxAPI_tp_set_axis_referenced(m.tp(), 0, true);
  bx_driver_on_signal_tp(m.tp(), BX_DRIVER_SIGNAL_ENABLE, 1, 0);
  // Three messages: arm, disarm and arm again. A position sync would go out before the enable, so
  // once the third has arrived the count of SET_AXISPOS is final.
  ASSERT_TRUE(waitFor([&] { return card.receivedOf(msg::ENABLE_DRIVE).size() == 3; }));
  EXPECT_EQ(card.receivedOf(msg::SET_AXISPOS).size(), 1u);
}

}  // namespace
}  // namespace drivertest

namespace drivertest {
namespace {

TEST_F(CardSessionTest, ConfigurationReloads) {
  start();
  ASSERT_TRUE(online());
  ASSERT_TRUE(logged(0, "spindle configuration downloaded: no spindles"));
  // Taken after the spindle message, which closes the first download. Taken earlier, the count
  // could miss axis records still on their way and the difference of 6 would not hold.
  const size_t before = card_.receivedOf(msg::SET_AXIS_CFG).size();
  signal(BX_DRIVER_SIGNAL_CONFIG_CHANGED, 0);
  ASSERT_TRUE(logged(0, "machine config changed — re-downloaded 6 motor config(s)"));
  EXPECT_EQ(card_.receivedOf(msg::SET_AXIS_CFG).size(), before + 6);
  // One from the connect and one from the reload. The number must still be 2 after the change made
  // while armed, because the encoder settings are held back then.
  EXPECT_EQ(card_.receivedOf(msg::MISC_CONFIG).size(), 2u);
  // Armed: the records in force go again, the new settings wait.
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  ASSERT_TRUE(logged(22007));
  signal(BX_DRIVER_SIGNAL_CONFIG_CHANGED, 0);
  ASSERT_TRUE(logged(23022, "encoder settings apply at the next connect (the machine is enabled)"));
  EXPECT_TRUE(machine_->ringHas(23022,
                                "motor output, feedback and PID changes apply when the machine is next "
                                "disabled and the configuration saved again"));
  EXPECT_EQ(card_.receivedOf(msg::MISC_CONFIG).size(), 2u);
  ScopeEvent events[16];
  const int n = bx_tarvik_scope_read_events(machine_->tp(), events, 16);
  std::vector<uint16_t> codes;
  for (int i = 0; i < n; ++i) codes.push_back(events[i].code);
  // The whole list is compared, so a configuration change that raised a scope event of its own
  // would fail here.
  EXPECT_EQ(codes, (std::vector<uint16_t>{13, 3, 10}));  // online, probe latch cleared, armed
}

TEST(ConfigurationReload, OfflineTheChangeIsDropped) {
  ScriptedCard card;
  // With the session request ignored the machine stays offline but keeps trying, and those tries
  // serve as the test's clock.
  card.answer(msg::SET_SESSION_ID, {ScriptedCard::Answer::Ignore, 0});
  Machine m(profileText("\"devicePort\": " + std::to_string(card.port()) + ", \"detectPeriodMs\": 300"),
            linkedApi());
  m.start();
  const auto sessionRequests = [&] { return card.receivedOf(msg::SET_SESSION_ID).size(); };
  ASSERT_TRUE(waitFor([&] { return sessionRequests() >= 1; }));
  bx_driver_on_signal_tp(m.tp(), BX_DRIVER_SIGNAL_CONFIG_CHANGED, 0, 0);
  // One request per connect attempt, each after a 400 ms wait: the second
  // after the signal comes from a period that began after it, and each period
  // takes a pending change before it tries to connect.
  const size_t before = sessionRequests();
  ASSERT_TRUE(waitFor([&] { return sessionRequests() >= before + 2; }));
  EXPECT_FALSE(m.ringHas(0, "machine config changed — re-downloaded 0 motor config(s)"));
  // Taken and dropped, not held back: once online nothing is downloaded again.
  card.answer(msg::SET_SESSION_ID, {ScriptedCard::Answer::Reply, 0});
  ASSERT_TRUE(waitFor([&] { return m.diag(bxdiag::kConnState) == 1; }));
  const auto packets = [&] {
    return card.receivedOf(msg::MOTION_PACKET).size() + card.receivedOf(msg::MOTION_PACKET_V0).size();
  };
  const size_t seen = packets();
  // Gives a change that was held back some periods online in which it would be carried out.
  ASSERT_TRUE(waitFor([&] { return packets() >= seen + 3; }));
  EXPECT_FALSE(m.ringHas(0, "machine config changed — re-downloaded 0 motor config(s)"));
  // The stronger of the two checks: a reload sends MISC_CONFIG again, so a single one means that
  // only the connect's own download took place, whatever was logged.
  EXPECT_EQ(card.receivedOf(msg::MISC_CONFIG).size(), 1u);
}

}  // namespace
}  // namespace drivertest
