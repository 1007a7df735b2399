// The driver against the simulated card on loopback: session, status, link
// loss, hostile input, the configuration download, arming, refusals, E-Stop
// and faults, checked on both sides. The card counts every deviation from the
// wire format as a violation; each test ends with none.

#include <gtest/gtest.h>

#include <cmath>

#include "bx_diag_keys.h"
#include "controller/controller_registry.h"
#include "driver/driver_fixture.h"
#include "driver/spoofed_frames.h"
#include "driver_peer/card_machine.h"
#include "link/card_protocol.h"
#include "link/controller_lock.h"
#include "sim_card.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bx::simcard::SimCard;
using bx::simcard::SimCardConfig;

// A link time-out of seconds: a card thread held up on a busy machine is no
// lost link; the tests that mute the card wait for the time-out.
std::string simProfile(uint16_t port, const std::string& extra = "") {
  std::string tarvik = cardLinkMembers(port, 20, 2000) + ", " + millAxes();
  // The extra members are joined with a comma here, so an empty string must add nothing: a
  // trailing comma would break the profile's JSON.
  if (!extra.empty()) tarvik += ", " + extra;
  return profileText(tarvik);
}

// Fixture that looks at a run from both sides: the machine's diagnostics and log ring show what
// the driver concluded, and the card's journal shows the bytes that arrived. The online and logged
// helpers poll until a time-out, while count and the journal readers take one sample, so a test
// has to wait for an event before it counts or reads.
class SimLink : public OnSimCard {
 protected:
  void start(const SimCardConfig& config = {}, const std::string& extra = "") {
    // The card has to start first because its port number goes into the profile the machine is
    // started with.
    ASSERT_NO_FATAL_FAILURE(startCard(config));
    startMachine(simProfile(card_->port(), extra));
  }
  bool online(double seconds = 5) {
    return waitFor([&] { return machine_->diag(bxdiag::kConnState) == 1; }, seconds);
  }
  bool logged(int code, const std::string& text = "") {
    return waitFor([&] { return machine_->ringHas(code, text); });
  }
  // Samples the ring once. An empty text counts every entry with the code, otherwise the whole
  // message must match.
  int count(int code, const std::string& text) {
    int n = 0;
    for (const auto& e : machine_->ring()) n += e.code == code && (text.empty() || e.message == text);
    return n;
  }
  // Copies the bytes out inside inspect, so the caller holds a stable snapshot while the card
  // keeps receiving. The message id is the low 16 bits of the id word, and the upper bits are
  // masked off before comparing.
  std::vector<std::vector<uint8_t>> journal(uint16_t id) {
    std::vector<std::vector<uint8_t>> out;
    card_->inspect([&](const bx::simcard::CardCore& c) {
      for (const auto& e : c.journal())
        if ((e.id_word & 0xFFFF) == id) out.push_back(e.bytes);
    });
    return out;
  }
  std::vector<uint16_t> journalIds() {
    std::vector<uint16_t> out;
    card_->inspect([&](const bx::simcard::CardCore& c) {
      for (const auto& e : c.journal()) out.push_back(static_cast<uint16_t>(e.id_word & 0xFFFF));
    });
    return out;
  }
};

TEST_F(SimLink, SessionAndStatus) {
  start();
  ASSERT_TRUE(online(0.3 + 5));
  ASSERT_TRUE(logged(21013, "controller online — streaming enabled"));
  const auto ids = journalIds();
  ASSERT_FALSE(ids.empty());
  // Nothing may reach the card ahead of the session request.
  EXPECT_EQ(ids.front(), msg::SET_SESSION_ID);
  const auto session = journal(msg::SET_SESSION_ID).at(0);
  ASSERT_EQ(session.size(), 32u);
  EXPECT_EQ(getU32(session.data()), FRAME_MAGIC);
  EXPECT_EQ(getU32(session.data() + 8) & 1u, 1u);
  EXPECT_EQ(getU32(session.data() + 12), 13u);
  EXPECT_EQ(getU32(session.data() + 16), 0x60025A10u);
  // Bytes 20 to 31, the rest of the 32-byte request, have to be zero.
  for (size_t i = 20; i < 32; ++i) EXPECT_EQ(session[i], 0);
  EXPECT_EQ(machine_->diag(bxdiag::kConnMotorCount), 6);
  EXPECT_EQ(machine_->diag(bxdiag::kConnEncoderCount), 4);
  EXPECT_EQ(machine_->diagText(bxdiag::kConnDeviceIp), "127.0.0.1");
  // Both start at -1, so an entry missing from the ring fails the comparisons below. The sequence
  // numbers prove the order: the session is logged first, then the controller goes online. From
  // here on the local variable hides the online helper.
  int64_t established = -1, online = -1;
  for (const auto& e : machine_->ring()) {
    if (e.message == "session established: 6 motors, 4 encoders") established = e.sequence;
    if (e.code == 21013) online = e.sequence;
  }
  EXPECT_GT(established, 0);
  EXPECT_GT(online, established);
  ASSERT_TRUE(waitFor(
      [&] { return machine_->hasDiag(bxdiag::kFifoVectors) && machine_->hasDiag(bxdiag::kPollInHz); }));
  EXPECT_EQ(machine_->diag(bxdiag::kSysEstop), 0);
}

TEST_F(SimLink, LegacyCardOneFallbackPerAddress) {
  SimCardConfig config;
  config.legacy_mode = true;
  start(config);
  ASSERT_TRUE(online());
  // The newer word until the card refuses it, the legacy word from then on.
  // On a busy machine an attempt can time out and be made again (and a late
  // refusal meet the next attempt), so the count of each may exceed one.
  auto sessions = journal(msg::SET_SESSION_ID);
  // Captures the list by reference, so after sessions is read again below, the same lambda looks
  // at the new journal.
  const auto hostWord = [&](size_t i) { return getU32(sessions[i].data() + 16); };
  size_t firstLegacy = 0;
  while (firstLegacy < sessions.size() && hostWord(firstLegacy) == 0x60025A10u) ++firstLegacy;
  // At least one attempt with the newer word must come first, and the next assertion requires at
  // least one legacy attempt after it.
  ASSERT_GE(firstLegacy, 1u);
  ASSERT_LT(firstLegacy, sessions.size());
  for (size_t i = firstLegacy; i < sessions.size(); ++i) EXPECT_EQ(hostWord(i), 0x40025A10u) << i;
  // The journal is not cleared, so this length marks where the second connection begins. With one
  // newer and one legacy attempt it is 2, and the loop at the end checks from index 2 on.
  const size_t firstConnection = sessions.size();
  ASSERT_TRUE(waitFor([&] { return count(21014, "") == 1; }));
  card_->set_muted(true);
  // The loss has to be logged before the card is unmuted. Otherwise the online check could pass at
  // once on the old connection and no reconnect would be tested.
  ASSERT_TRUE(logged(21003));
  card_->set_muted(false);
  ASSERT_TRUE(online());
  // The muted card heard every attempt made while the link was down: each of
  // them, like the one that reconnected, goes straight to the legacy word.
  sessions = journal(msg::SET_SESSION_ID);
  ASSERT_GT(sessions.size(), firstConnection);
  for (size_t i = firstConnection; i < sessions.size(); ++i) EXPECT_EQ(hostWord(i), 0x40025A10u) << i;
  EXPECT_EQ(count(21014, ""), 1);
}

TEST_F(SimLink, LinkLossAndReturn) {
  start();
  ASSERT_TRUE(online());
  card_->set_muted(true);
  ASSERT_TRUE(logged(21003, "controller OFFLINE (status stream stopped) — detecting every 300 ms"));
  // Read once without waiting: when the offline entry can be seen, the connection and armed states
  // must already have dropped.
  EXPECT_EQ(machine_->diag(bxdiag::kConnState), 0);
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 0);
  EXPECT_EQ(count(0, "Scanning for Controller ..."), 0);
  card_->set_muted(false);
  ASSERT_TRUE(online());
  // Detection repeats throughout the outage, yet the loss is logged a single time.
  EXPECT_EQ(count(21003, ""), 1);
}

TEST_F(SimLink, HostileInput) {
  start();
  ASSERT_TRUE(online());
  // A position must have been published first, or there would be no real reading to compare with
  // after the bad input.
  ASSERT_TRUE(waitFor([&] { return machine_->hasDiag("motor0.actual"); }));
  const std::vector<uint8_t> status = spoofedEstopStatus();
  const std::vector<uint8_t> text = spoofedCardText();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(card_->send_from_other_port(status));
    ASSERT_TRUE(card_->send_from_other_port(text));
  }
  const double before = machine_->diag("motor0.actual");
  const BxPose driver = bxAPI_get_driver_pos(machine_->tp());
  card_->inject_bad_position(0, NAN, 5);
  // The test expects nothing to change, so there is no event to wait for. The fixed pause gives
  // the driver time to take the bad reports before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  card_->inject_bad_position(0, INFINITY, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(machine_->diag(bxdiag::kSysEstop), 0);
  EXPECT_FALSE(machine_->ringHas(0, "controller: spoof"));
  EXPECT_EQ(machine_->diag("motor0.actual"), before);
  EXPECT_TRUE(std::isfinite(bxAPI_get_driver_pos(machine_->tp()).x));
  EXPECT_EQ(bxAPI_get_driver_pos(machine_->tp()).x, driver.x);
  // A finite value gets through. It stays until it was seen: a busy machine
  // may take a burst of reports at once, faster than the diagnostic is read.
  card_->inject_bad_position(0, 4321, 1'000'000);
  ASSERT_TRUE(waitFor([&] { return machine_->diag("motor0.actual") == 4321; }));
  card_->inject_bad_position(0, NAN, 0);
  // The card's own text gets through.
  card_->send_card_message("spindle warm");
  ASSERT_TRUE(logged(0, "controller: spindle warm"));
}

TEST_F(SimLink, DownloadReachesTheCard) {
  start();
  ASSERT_TRUE(online());
  // The spindle configuration is the last message in the expected order, so waiting for its log
  // entry means the whole download is in the journal.
  ASSERT_TRUE(logged(0, "spindle configuration downloaded: no spindles"));
  std::vector<uint16_t> order;
  // Analog outputs and motion packets can fall anywhere between the configuration messages, so
  // they are left out before the order is compared.
  for (const uint16_t id : journalIds())
    if (id != msg::SET_ANALOG_OUT && id != msg::MOTION_PACKET && id != msg::MOTION_PACKET_V0)
      order.push_back(id);
  // Sixteen messages: three to open, a PID and configuration pair for each of the card's six
  // motors, and the spindles. The profile has three motors, but the other three channels are sent
  // as well.
  const std::vector<uint16_t> expected = {
      msg::SET_SESSION_ID, msg::MISC_CONFIG,  msg::SET_LASER_CFG, msg::SET_AXIS_PID,
      msg::SET_AXIS_CFG,   msg::SET_AXIS_PID, msg::SET_AXIS_CFG,  msg::SET_AXIS_PID,
      msg::SET_AXIS_CFG,   msg::SET_AXIS_PID, msg::SET_AXIS_CFG,  msg::SET_AXIS_PID,
      msg::SET_AXIS_CFG,   msg::SET_AXIS_PID, msg::SET_AXIS_CFG,  msg::SET_SPINDLE_CFG};
  // Checked before the resize, which would otherwise pad a short list with zeros. The resize then
  // drops whatever followed the download.
  ASSERT_GE(order.size(), expected.size());
  order.resize(expected.size());
  EXPECT_EQ(order, expected);
  const auto misc = journal(msg::MISC_CONFIG).at(0);
  ASSERT_EQ(misc.size(), 44u);
  const auto laser = journal(msg::SET_LASER_CFG).at(0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(getU16(laser.data() + 8 + 2 * i), 0xFFFF);
  const auto configs = journal(msg::SET_AXIS_CFG);
  const auto& m0 = configs.at(0);
  EXPECT_EQ(getI32(m0.data() + 88), 3);
  EXPECT_EQ(getI32(m0.data() + 112), 1);
  EXPECT_EQ(getF32(m0.data() + 140), 1000.0f);
  // The shift puts the value in the upper three bytes, 0xC3A95E00, so the lowest byte must be
  // zero.
  EXPECT_EQ(getU32(m0.data() + 204), 0xC3A95Eu << 8);
  // Index 3 is the first channel outside the profile. The two fields that hold 3 and 1 for motor 0
  // are zero here, which marks the channel as unused.
  EXPECT_EQ(getI32(configs.at(3).data() + 88), 0);
  EXPECT_EQ(getI32(configs.at(3).data() + 112), 0);
  const auto spindle = journal(msg::SET_SPINDLE_CFG).at(0);
  EXPECT_EQ(getU16(spindle.data() + 8), 1);
  EXPECT_EQ(getU16(spindle.data() + 276), 0xFFFF);
  EXPECT_TRUE(logged(0,
                     "motor channel(s) 3-5 are not in this profile — sent to the controller as "
                     "unused, clearing what the board had saved there"));
  ASSERT_TRUE(waitFor([&] { return journal(msg::SET_ANALOG_OUT).size() >= 2; }));
  const auto outs = journal(msg::SET_ANALOG_OUT);
  EXPECT_EQ(getI32(outs[0].data() + 8), 0);
  EXPECT_EQ(getF32(outs[0].data() + 12), 0.0f);
  EXPECT_EQ(getI32(outs[1].data() + 8), 1);
}

TEST_F(SimLink, ArmAndDisarm) {
  start();
  ASSERT_TRUE(online());
  // Arming sets the planner to the actual positions, so the last of the three motors must have
  // reported one before the enable signal.
  ASSERT_TRUE(waitFor([&] { return machine_->hasDiag("motor2.actual"); }));
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  ASSERT_TRUE(logged(22007, "machine armed"));
  const auto arms = journal(msg::ENABLE_DRIVE);
  ASSERT_EQ(arms.size(), 1u);
  EXPECT_EQ(getU16(arms[0].data() + 8), 1);
  EXPECT_EQ(getU16(arms[0].data() + 10), 1);
  // One bit per motor: bits 0, 1 and 2 give 0x0007 for the mill's three motors.
  EXPECT_EQ(getU16(arms[0].data() + 16), 0x0007);
  for (int m = 0; m < 3; ++m)
    EXPECT_TRUE(
        machine_->ringHas(0, "planner synced to actual on axis " + std::to_string(m) + " = 0 counts"));
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 1);
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0);
  // The machine stays armed for a while with nothing to do, and no 22006 may be logged in that
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(count(22006, ""), 0);
  signal(BX_DRIVER_SIGNAL_ENABLE, 0);
  ASSERT_TRUE(logged(22008, "machine disarmed"));
  EXPECT_EQ(getU16(journal(msg::ENABLE_DRIVE).at(1).data() + 16), 0);
}

TEST_F(SimLink, ArmRefusals) {
  struct Case {
    const char* name;
    std::function<void(SimCard&)> setUp;
    int code;
    std::string text;
    size_t enableDrives;
  };
  // The last number is how many ENABLE_DRIVE messages the card should get. An ignored or refused
  // arm is tried three times. With an active E-stop no arm is sent, and the one message is the
  // disarm.
  const Case cases[] = {
      {"card E-stop", [](SimCard& c) { c.set_estop(true); }, 22004,
       "cannot arm: E-STOP condition is active on the controller — remove the E-Stop condition and retry", 1},
      {"arms ignored", [](SimCard& c) { c.inject_answer(msg::ENABLE_DRIVE, false, 0, -1); }, 22005,
       "unable to arm — no response from the controller, try enable again", 3},
      {"arms refused", [](SimCard& c) { c.inject_answer(msg::ENABLE_DRIVE, true, 400, -1); }, 400,
       "unable to arm — the controller could not arm (code 400)", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh card and machine. The framework calls TearDown once more after the
    // test, and the first pass calls it before anything was started, so it has to cope with both.
    TearDown();
    start();
    ASSERT_TRUE(online());
    c.setUp(*card_);
    // The driver must have seen the E-stop in the card's status before the enable signal, or it
    // would send an arm instead of refusing by itself.
    if (c.code == 22004) {
      ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysEstop) == 1; }));
    }
    signal(BX_DRIVER_SIGNAL_ENABLE, 1);
    ASSERT_TRUE(logged(c.code, c.text));
    // The E-stop refusal is logged before its disarm goes out.
    EXPECT_TRUE(waitFor([&] { return journal(msg::ENABLE_DRIVE).size() >= c.enableDrives; }));
    // The wait above accepts more messages than expected, so the exact number is checked here.
    EXPECT_EQ(journal(msg::ENABLE_DRIVE).size(), c.enableDrives);
    // A refusal is an answer, so the no-response entry belongs to the ignored case alone.
    EXPECT_EQ(count(22005, ""), c.code == 22005 ? 1 : 0);
    if (c.code == 400) {
      EXPECT_EQ(count(400, "arm rejected by controller — the controller could not arm (code 400)"), 3);
    }
  }
}

TEST_F(SimLink, EstopWhileArmed) {
  start();
  ASSERT_TRUE(online());
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  ASSERT_TRUE(logged(22007));
  // Waits until the drive is reported on, so that the E-stop hits a running drive and not one
  // still being enabled.
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysDriveOn) == 1; }));
  card_->set_estop(true);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysFault) == 1; }));
  EXPECT_EQ(machine_->diag(bxdiag::kSysFaultCode), 29001);
  EXPECT_EQ(machine_->diagText(bxdiag::kSysFaultCause), "E-Stop");
  EXPECT_EQ(machine_->diag(bxdiag::kSysArmed), 0);
  // The fault must stay out of the ring under this code. It is looked for in the daily log
  // instead, with a wait because the entry may be written later.
  EXPECT_FALSE(machine_->ringHas(29001));
  ASSERT_TRUE(waitFor([&] {
    return machine_->dailyLog().find(
               "ERROR (29001): SAFETY FAULT: E-Stop — motion aborted, drive disarmed") != std::string::npos;
  }));
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  ASSERT_TRUE(logged(22004));
  card_->set_estop(false);
  // The driver has to see the release first, or the next enable would be refused with 22004 again.
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysEstop) == 0; }));
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  // Two entries: the arming at the start and this one. The checks after it show that arming again
  // clears the fault and its cause.
  ASSERT_TRUE(waitFor([&] { return count(22007, "machine armed") == 2; }));
  EXPECT_EQ(machine_->diag(bxdiag::kSysFault), 0);
  EXPECT_EQ(machine_->diagText(bxdiag::kSysFaultCause), "");
}

TEST_F(SimLink, StopWhileArmed) {
  start();
  ASSERT_TRUE(online());
  signal(BX_DRIVER_SIGNAL_ENABLE, 1);
  ASSERT_TRUE(logged(22007));
  machine_->api().stopTp(machine_->tp());
  // Read without waiting, so the disarm must have reached the card by the time stopTp returns. The
  // lock on the card's address must be released by then too.
  EXPECT_EQ(getU16(journal(msg::ENABLE_DRIVE).back().data() + 8), 0);
  EXPECT_FALSE(isControllerLocked("127.0.0.1", nullptr));
}

}  // namespace
}  // namespace drivertest
