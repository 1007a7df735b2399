// The connection state machine against the scripted card and, stepped on a
// clock the test holds, against a card that never answers: the legacy
// session form, the retry pacing, a card that never answers, a card another
// program holds, the session key rule, the arm's confirmation, and
// non-finite positions from the card.

#include <gtest/gtest.h>

#include <cmath>

#include "bx_diag_keys.h"
#include "controller/controller.h"
#include "controller/controller_registry.h"
#include "controller/stream_worker.h"
#include "driver/driver_fixture.h"
#include "driver/lock_holder.h"
#include "driver/loopback_session.h"
#include "driver/scripted_card.h"
#include "link/card_protocol.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

std::string linkProfile(uint16_t port, const std::string& extra = "") {
  std::string tarvik = cardLinkMembers(port, 20, 500);
  if (!extra.empty()) tarvik += ", " + extra;
  return profileText(tarvik);
}

int count(const Machine& m, int code, const std::string& text) {
  int n = 0;
  for (const auto& e : m.ring()) n += e.code == code && (text.empty() || e.message == text);
  return n;
}

TEST(Connection, ALegacyCardIsAskedInTheOlderFormOnce) {
  ScriptedCard card;
  card.legacyOnly = true;
  Machine m(linkProfile(card.port()), linkedApi());
  m.start();
  // The current form is asked once; every request after it, the reconnect's
  // too, is in the older form. (An answer held up past the request's wait on a
  // busy machine is asked for again, in the older form: the count is not fixed.)
  const auto hostWords = [&] {
    std::vector<uint32_t> words;
    for (const auto& d : card.receivedOf(msg::SET_SESSION_ID)) words.push_back(getU32(d.data() + 16));
    return words;
  };
  const auto olderFormAfterTheFirst = [](const std::vector<uint32_t>& words) {
    if (words.size() < 2) return ::testing::AssertionFailure() << words.size() << " session requests";
    if (words[0] != 0x60025A10u) return ::testing::AssertionFailure() << "first request " << words[0];
    for (size_t i = 1; i < words.size(); ++i)
      if (words[i] != 0x40025A10u)
        return ::testing::AssertionFailure() << "request " << i << ": " << words[i];
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(waitFor([&] { return m.diag(bxdiag::kConnState) == 1; }));
  const size_t beforeReconnect = hostWords().size();
  EXPECT_TRUE(olderFormAfterTheFirst(hostWords()));
  ASSERT_TRUE(waitFor([&] { return count(m, 21014, "") == 1; }));
  card.setMuted(true);
  ASSERT_TRUE(waitFor([&] { return m.diag(bxdiag::kConnState) == 0; }));
  card.setMuted(false);
  ASSERT_TRUE(waitFor([&] { return m.diag(bxdiag::kConnState) == 1; }));
  const std::vector<uint32_t> words = hostWords();
  EXPECT_GT(words.size(), beforeReconnect);
  EXPECT_TRUE(olderFormAfterTheFirst(words));
  EXPECT_EQ(count(m, 21014, ""), 1);
}

TEST(Connection, ACardInUseWaitsForItsLock) {
  ScriptedCard card;
  Machine m(linkProfile(card.port()), linkedApi());
  const std::string folder = (m.folder() / "programdata/Ferrowyn/Tarvik/locks").string();
  std::filesystem::create_directories(folder);
  LockHolder holder(folder + "/127.0.0.1.lock", "cnc.exe (process 4120)\r\n");
  ASSERT_TRUE(holder.held());
  m.start();
  ASSERT_TRUE(waitFor([&] {
    return count(
               m, 21012,
               "The controller at 127.0.0.1 is in use by cnc.exe (process 4120). Waiting for it to be free - "
               "detecting every 300 ms.") == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(count(m, 21012, ""), 1);
  EXPECT_TRUE(card.receivedOf(msg::SET_SESSION_ID).empty());
  holder.end();
  ASSERT_TRUE(waitFor([&] { return m.diag(bxdiag::kConnState) == 1; }));
  EXPECT_EQ(bxtest::read_file(folder + "/127.0.0.1.lock"), lockOwnerText() + "\r\n");
}

TEST(Connection, NonFinitePositionsNeverReachThePlanner) {
  ScriptedCard card;
  card.setActualPosition(0, 2000);
  Machine m(linkProfile(card.port()), linkedApi());
  m.start();
  ASSERT_TRUE(waitFor([&] { return m.diag("motor0.actual") == 2000; }));
  EXPECT_DOUBLE_EQ(bxAPI_get_driver_pos(m.tp()).x, 2.0);  // 1000 counts per unit
  for (const double bad : {NAN, INFINITY}) {
    card.setActualPosition(0, bad);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(m.diag("motor0.actual"), 2000);
    EXPECT_DOUBLE_EQ(bxAPI_get_driver_pos(m.tp()).x, 2.0);
  }
  card.setActualPosition(0, 3000);
  ASSERT_TRUE(waitFor([&] { return m.diag("motor0.actual") == 3000; }));
  EXPECT_DOUBLE_EQ(bxAPI_get_driver_pos(m.tp()).x, 3.0);
}

TEST(Connection, SessionKeysByHowTheCardWasFound) {
  const ProtocolConstants protocol;
  const uint32_t current = protocol.sessionKey, legacy = protocol.sessionKeyLegacy;
  struct Case {
    bool foundByScan;
    uint8_t generation;
    uint32_t key;
    bool accepted;
  };
  // Reached through the configured address without a scan result: either
  // key; found by a scan: only its own generation's key.
  const Case cases[] = {
      {false, 0, current, true}, {false, 1, legacy, true}, {false, 1, 0x12345678, false},
      {true, 1, current, true},  {true, 1, legacy, false}, {true, 0, legacy, true},
      {true, 0, current, false}, {true, 2, legacy, true},  {true, 2, current, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.foundByScan) + " gen " + std::to_string(c.generation) + " key " +
                 std::to_string(c.key));
    EXPECT_EQ(acceptsSessionKey(c.key, c.foundByScan, c.generation, protocol), c.accepted);
  }
  // A controller that has found nothing yet takes either key.
  BxTarvikController controller(nullptr, DriverConfig{});
  EXPECT_TRUE(controller.isAcceptedSessionKey(current));
  EXPECT_TRUE(controller.isAcceptedSessionKey(legacy));
  EXPECT_FALSE(controller.isAcceptedSessionKey(0x12345678));
}

// A controller that is not started, its connection stepped by the test on a
// clock the test holds, towards a card on loopback that never answers: each
// attempt's session request is read from the card's socket at once, so what
// an attempt sent is known when connectStep returns.
class ManualConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    programData_ = (dir_.path() / "programdata").string();
    setenv("ProgramData", programData_.c_str(), 1);
    locks_ = programData_ + "/Ferrowyn/Tarvik/locks";
    std::filesystem::create_directories(locks_);
    ASSERT_TRUE(card_.open("127.0.0.1", 0));
    DriverConfig config;
    config.discovery = false;
    config.adapterIp = "127.0.0.1";
    config.deviceIp = "127.0.0.1";
    config.devicePort = card_.local().port;
    config.detectPeriodMs = 300;
    controller_ = std::make_unique<BxTarvikController>(nullptr, config, clock_);
    controller_->log().setSink([this](const LogEntry& e) {
      std::lock_guard<std::mutex> lock(mutex_);
      logged_.push_back(e);
    });
    worker_ = std::make_unique<StreamWorker>(*controller_, 3);
    start_ = clock_.nowNs();
  }
  void TearDown() override {
    worker_.reset();
    controller_.reset();
    unsetenv("ProgramData");
  }
  // One step at start + ms; the session requests it sent.
  int stepAt(int64_t ms) {
    clock_.setNs(start_ + ms * 1'000'000);
    controller_->connectStep(*worker_);
    int requests = 0;
    uint8_t buffer[kMaxDatagram];
    UdpPeer from;
    while (card_.tryRecvFrom(buffer, sizeof buffer, &from) > 0) ++requests;
    return requests;
  }
  int loggedCount(int code, const std::string& text) {
    controller_->log().flush();
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const LogEntry& e : logged_) n += e.code == code && e.text == text;
    return n;
  }

  bxtest::TempDir dir_;
  std::string programData_, locks_;
  UdpSocket card_;
  bxtest::ManualClock clock_;
  std::unique_ptr<BxTarvikController> controller_;
  std::unique_ptr<StreamWorker> worker_;
  int64_t start_ = 0;
  std::mutex mutex_;
  std::vector<LogEntry> logged_;
};

// Attempts come one detect period apart, counted from the start of the last
// one: the card's lock, freed by its holder, is not tried again at 299 ms and
// is taken at 300 ms; the wait for it is reported once.
TEST_F(ManualConnection, AttemptsComeOneDetectPeriodApart) {
  auto holder = std::make_unique<LockHolder>(locks_ + "/127.0.0.1.lock", "cnc.exe (process 4120)\r\n");
  ASSERT_TRUE(holder->held());
  EXPECT_EQ(stepAt(0), 0);
  EXPECT_EQ(stepAt(300), 0);
  EXPECT_FALSE(controller_->lock().held());
  EXPECT_EQ(
      loggedCount(21012,
                  "The controller at 127.0.0.1 is in use by cnc.exe (process 4120). Waiting for it to be "
                  "free - detecting every 300 ms."),
      1);
  holder->end();
  EXPECT_EQ(stepAt(599), 0);
  EXPECT_FALSE(controller_->lock().held());
  EXPECT_EQ(stepAt(600), 1);
  EXPECT_TRUE(controller_->lock().held());
  EXPECT_EQ(bxtest::read_file(locks_ + "/127.0.0.1.lock"), lockOwnerText() + "\r\n");
  EXPECT_FALSE(controller_->isOnline());
  controller_->lock().release();
}

// A card that never answers the session request is asked once per attempt
// and reported once, without the request's own time-out message. The
// request's 400 ms wait runs on the clock, and the next attempt is due 300 ms
// after the start of the last one, so at once.
TEST_F(ManualConnection, ASilentCardIsAskedOncePerAttemptAndReportedOnce) {
  EXPECT_EQ(stepAt(0), 1);
  EXPECT_EQ(clock_.nowNs() - start_, 400'000'000);
  EXPECT_EQ(stepAt(400), 1);
  EXPECT_EQ(clock_.nowNs() - start_, 800'000'000);
  EXPECT_EQ(stepAt(800), 1);
  EXPECT_EQ(loggedCount(0, "Scanning for Controller ..."), 1);
  EXPECT_EQ(loggedCount(21002, "no response to SET_SESSION_ID (controller offline?)"), 0);
  EXPECT_FALSE(controller_->isOnline());
  controller_->lock().release();
}

// The card's key is named, never the one this driver expects, with the
// firmware the card's last session reported.
TEST(Connection, TheKeyMismatchMessageNamesOnlyTheCardsKey) {
  bxtest::ManualClock clock;
  LoopbackSession session(6);
  session.card().firmware = 0x1101;
  DriverConfig config = session.config();
  config.detectPeriodMs = 300;
  BxTarvikController c(nullptr, config, clock);
  std::vector<std::string> lines;
  std::mutex mutex;
  c.log().setSink([&](const LogEntry& e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (e.text.find("cannot talk to") != std::string::npos) lines.push_back(e.text);
  });
  StreamWorker worker(c, 6);
  c.connectStep(worker);
  ASSERT_TRUE(c.isOnline());
  c.handleOffline("card's restart", true);
  session.card().sessionKey = 0x12345678;
  testing::internal::CaptureStderr();
  for (int attempt = 0; attempt < 2; ++attempt) {  // once per address, key and firmware
    clock.advanceMs(300);
    c.connectStep(worker);
  }
  c.log().flush();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(c.isOnline());
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "Tarvik at 127.0.0.1 (firmware 1.1.1) runs firmware this driver cannot talk to (session key "
      "0x12345678) — "
      "update the controller firmware to 1.00 or later. Retrying every 300 ms; it connects as soon as the "
      "firmware matches.");
  char expected[16];
  std::snprintf(expected, sizeof expected, "%08X", config.protocol.sessionKey);
  EXPECT_EQ(lines[0].find(expected), std::string::npos);
}

// The arm is judged one second after the card acknowledged it, and only on a
// status sent after the arm, unless the status stream stopped for the link
// time-out.
TEST(Connection, TheArmIsJudgedOneSecondAfterItOnAFreshStatus) {
  const int64_t ms = 1'000'000;
  const int64_t armedAt = 5'000 * ms, linkTimeout = 2'000 * ms;
  const ArmWatch watch{armedAt, 7};
  struct Case {
    const char* what;
    int64_t now;
    StatusSeen status;
    ArmCheck expected;
  };
  const Case cases[] = {
      {"at one second", armedAt + 1'000 * ms, {true, 8, armedAt + 900 * ms, 0x0}, ArmCheck::Waiting},
      {"just after it, drive off",
       armedAt + 1'000 * ms + 1,
       {true, 8, armedAt + 900 * ms, 0x0},
       ArmCheck::DriveOff},
      {"just after it, drive on",
       armedAt + 1'000 * ms + 1,
       {true, 8, armedAt + 900 * ms, 0x1},
       ArmCheck::Confirmed},
      {"no status since the arm", armedAt + 1'500 * ms, {true, 7, armedAt, 0x0}, ArmCheck::Waiting},
      {"last status the link time-out ago",
       armedAt + 2'500 * ms,
       {true, 7, armedAt + 500 * ms, 0x0},
       ArmCheck::Waiting},
      {"last status beyond it",
       armedAt + 2'500 * ms + 1,
       {true, 7, armedAt + 500 * ms, 0x0},
       ArmCheck::DriveOff},
      {"no worker reading the status", armedAt + 1'000 * ms + 1, {false, 0, 0, 0x0}, ArmCheck::Confirmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checkArmConfirmation(watch, c.status, c.now, linkTimeout), c.expected);
  }
}

}  // namespace
}  // namespace drivertest
