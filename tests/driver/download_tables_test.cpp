// The download's pieces one by one, on a controller whose worker is not
// running and whose socket talks to the scripted card: spindles, the card's
// I/O bindings, analog outputs, the E-Stop binding rule, the gantry sync
// and the arm-block check.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

#include "bx_diag_keys.h"
#include "bxcore/config.h"
#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "driver/connect_steps.h"
#include "driver/driver_fixture.h"
#include "driver/scripted_card.h"
#include "link/card_input_words.h"
#include "link/card_io_points.h"
#include "link/card_protocol.h"
#include "link/motor_download_plan.h"
#include "platform/udp_socket.h"
#include "support/alloc_counter.h"
#include "support/manual_clock.h"
#include "wire/identify_messages.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

// How DirectCard brings its controller online.
struct Connect {
  uint16_t board = 0;    // found by an identify first; 0: only the configured address
  bool arm = false;      // armed after the connection
  bool keepLog = false;  // what the connection logged stays
};

// A planner from a profile, and a controller for it that talks to the
// scripted card but runs no worker: the test calls its steps itself. The
// controller comes online the way a host's does, on a card with 6 motors, 4
// encoders, 8 DACs and 6 step generators; what the connection sent and
// logged is then forgotten, so a case sees only the step it runs. A test that
// checks a timing rule sets useManualClock_ first; the others keep the real
// clock, which the session's requests wait on.
class DirectCard : public ::testing::Test {
 protected:
  void make(const std::string& tarvik, const std::string& top = "", Connect connect = {}) {
    makeFrom(profileText(tarvik, top), connect);
  }
  void makeFrom(const std::string& text, Connect connect = {}) {
    // A fresh file name per profile: the configuration store caches by path.
    profile_ = dir_.write("machine" + std::to_string(++profiles_) + ".json", text).string();
    BxTPConfig tpConfig;
    ASSERT_TRUE(bxAPI_tp_config_load_json(profile_, &tpConfig));
    tp_ = bxAPI_tp_create(tpConfig);
    bxAPI_tp_set_config_path(tp_, profile_.c_str());
    ASSERT_TRUE(bxAPI_tp_load_motor_map_json(profile_, tp_));
    bxAPI_tp_load_axis_config_json(profile_, tp_);
    bxAPI_tp_load_io_bindings_json(profile_, tp_);
    io_ = bxAPI_tp_io(tp_);
    DriverConfig config;
    loadDriverConfig(profile_, config);
    config.devicePort = card_.port();
    controller_ = std::make_unique<BxTarvikController>(
        tp_, config,
        useManualClock_ ? static_cast<bx::platform::Clock&>(clock_) : bx::platform::systemClock());
    worker_ = std::make_unique<StreamWorker>(*controller_, 8);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.clear();
    }
    controller_->log().setSink([this](const LogEntry& e) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back(e);
    });
    ASSERT_TRUE(controller_->cardSocket().open("127.0.0.1", 0));
    controller_->setCardAddress("127.0.0.1");
    if (connect.board != 0) {
      IdentifyReply found;
      ASSERT_TRUE(identify(connect.board, found));
      ASSERT_EQ(controller_->connectCheckCard(found), ConnectionState::TakingLock);
    }
    ASSERT_TRUE(bringOnline(connect.arm));
    // The ladder bridge polls the card from a socket of its own: stopped, so
    // that the card hears only the controller's steps.
    if (LadderBridge* ladder = controller_->ladderBridge()) ladder->stop();
    // Not every datagram of the connection is answered: all have reached the
    // card once one sent after them has.
    uint8_t marker[kIdentifyRequestSize];
    buildIdentifyRequest(marker);
    ASSERT_TRUE(controller_->sendToCard(marker, sizeof marker));
    ASSERT_TRUE(card_.waitFor(
        [](const auto& all) {
          return !all.empty() && baseId(getU32(all.back().data() + 4)) == msg::IDENTIFY;
        },
        20));
    controller_->cardSocket().drain();
    card_.clearReceived();
    if (!connect.keepLog) {
      controller_->log().flush();
      std::lock_guard<std::mutex> lock(mutex_);
      log_.clear();
    }
  }
  // The IDENTIFY exchange a scan runs, with the scripted card answering as board.
  ::testing::AssertionResult identify(uint16_t board, IdentifyReply& out) {
    card_.boardId = board;
    bx::platform::UdpSocket host;
    if (!host.open("127.0.0.1", 0)) return ::testing::AssertionFailure() << "no socket";
    uint8_t request[kIdentifyRequestSize];
    buildIdentifyRequest(request);
    bx::platform::UdpPeer cardPeer;
    bx::platform::parse_ipv4("127.0.0.1", &cardPeer.address);
    cardPeer.port = card_.port();
    uint8_t reply[kMaxDatagram];
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < giveUp) {
      host.send_to(request, sizeof request, cardPeer);
      bx::platform::UdpPeer from;
      const int n = host.recv_from(reply, sizeof reply, 500, &from);
      if (n > 0 && classifyIdentifyReply(reply, static_cast<size_t>(n)) == IdentifyKind::Card) {
        out = parseIdentifyReply(reply, static_cast<size_t>(n), from.address_text());
        card_.boardId = 0;  // from here on IDENTIFY goes unanswered again
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << "the card did not answer IDENTIFY";
  }
  // As a host's worker connects: an attempt per detect period, then the enable.
  ::testing::AssertionResult bringOnline(bool arm) {
    if (!stepUntilOnline(*controller_, *worker_))
      return ::testing::AssertionFailure() << "the controller did not come online";
    if (arm && !armWithin(*controller_)) return ::testing::AssertionFailure() << "the arm was refused";
    return ::testing::AssertionSuccess();
  }
  ~DirectCard() override { unsetenv("ProgramData"); }
  void SetUp() override {
    // The card's lock file goes to a folder of this test's own.
    setenv("ProgramData", (dir_.path() / "programdata").string().c_str(), 1);
    card_.dacCount = 8;
  }
  void TearDown() override {
    worker_.reset();
    controller_.reset();
    if (tp_) bxAPI_tp_destroy(tp_);
  }
  std::vector<LogEntry> logged() {
    controller_->log().flush();
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  bool has(int code, const std::string& text) {
    for (const LogEntry& e : logged())
      if (e.code == code && e.text == text) return true;
    return false;
  }
  std::vector<uint8_t> lastOf(uint32_t id) {
    card_.waitFor([&](const auto& all) {
      for (const auto& d : all)
        if (baseId(getU32(d.data() + 4)) == id) return true;
      return false;
    });
    const auto all = card_.receivedOf(id);
    return all.empty() ? std::vector<uint8_t>{} : all.back();
  }

  bxtest::TempDir dir_;
  bxtest::ManualClock clock_;
  bool useManualClock_ = false;
  std::string profile_;
  int profiles_ = 0;
  ScriptedCard card_;
  BxTP* tp_ = nullptr;
  BxIO* io_ = nullptr;
  std::unique_ptr<BxTarvikController> controller_;
  std::unique_ptr<StreamWorker> worker_;
  std::mutex mutex_;
  std::vector<LogEntry> log_;
};

TEST_F(DirectCard, SpindleMessages) {
  struct Case {
    const char* name;
    std::string tarvik;
    std::string top;
    uint16_t count;
    std::vector<uint16_t> kinds;  // first places
    float scale0;
    std::string summary;
    int caps;
  };
  const Case cases[] = {
      {"no spindles",
       "\"discovery\": false",
       "",
       1,
       {0},
       0,
       "spindle configuration downloaded: no spindles",
       8},
      {"analog laser without a spindle list",
       "\"laser\": { \"kind\": \"dac\", \"channel\": 1 }",
       "",
       1,
       {1},
       0.1f,
       "spindle configuration downloaded: #0 0-10V max 100 (laser)",
       8},
      {"planner maximum for spindle 0",
       "\"spindles\": [ { \"outputType\": \"0-10V\", \"maxRpm\": 5000 } ]",
       "\"spindle\": { \"max_rpm\": 24000 }",
       1,
       {1},
       static_cast<float>(10.0 / 24000),
       "spindle configuration downloaded: #0 0-10V max 24000",
       8},
      {"a gap keeps its place",
       "\"spindles\": [ { \"index\": 1, \"outputType\": \"ecatCounts\", \"ecatCountsPerRev\": 6000 },"
       " { \"index\": 2, \"outputType\": \"none\" }, { \"index\": 3, \"outputType\": \"ecatRpm\" } ]",
       "",
       4,
       {0, 4, 0, 3},
       0,
       "spindle configuration downloaded: #1 ecatCounts max 0, #3 ecatRpm max 0",
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (controller_) TearDown();
    tp_ = nullptr;
    make(c.tarvik, c.top);
    EXPECT_TRUE(controller_->downloadSpindleConfig());
    const auto m = lastOf(msg::SET_SPINDLE_CFG);
    ASSERT_EQ(m.size(), 348u);
    EXPECT_EQ(getU16(m.data() + 8), c.count);
    for (size_t n = 0; n < c.kinds.size(); ++n) EXPECT_EQ(getU16(m.data() + 10 + 2 * n), c.kinds[n]) << n;
    EXPECT_FLOAT_EQ(getF32(m.data() + 84), c.scale0);
    EXPECT_TRUE(has(0, c.summary));
    EXPECT_EQ(bxAPI_tp_spindle_caps(tp_), static_cast<unsigned>(c.caps));
  }
  // 6000 counts per revolution give 100 counts per second per RPM.
  const auto m = card_.receivedOf(msg::SET_SPINDLE_CFG).back();
  EXPECT_FLOAT_EQ(getF32(m.data() + 84 + 4), 100.0f);
}

TEST_F(DirectCard, SharedSpindleOutputsAndThirteenRecords) {
  std::string list = "\"spindles\": [ { \"outputType\": \"ecatRpm\" }";
  for (int i = 1; i < 13; ++i) {
    list += ", { \"outputType\": \"ecatRpm\"";
    if (i <= 2) list += ", \"outputs\": { \"on\": \"DO.03\" }";
    list += " }";
  }
  list += " ]";
  make(list);
  controller_->downloadSpindleConfig();
  const auto m = lastOf(msg::SET_SPINDLE_CFG);
  EXPECT_EQ(getU16(m.data() + 8), 12);       // the thirteenth is dropped
  EXPECT_EQ(getU16(m.data() + 276 + 2), 3);  // spindle 1 keeps DO.03
  EXPECT_EQ(getU16(m.data() + 276 + 4), 0xFFFF);
  EXPECT_TRUE(has(23016, "spindle 2: an ON/CW/CCW output is shared with another spindle — outputs not sent"));
}

TEST_F(DirectCard, RigidTapNeedsBothSpindleDirections) {
  const std::string spindle =
      "\"spindles\": [ { \"outputType\": \"0-10V\", \"feedback\": { \"source\": \"encoder\", "
      "\"countsPerRev\": 4096 "
      "} } ]";
  const std::string top =
      "\"spindle\": { \"max_rpm\": 10000 }, \"io\": [ { \"signal\": \"Spindle Fwd\", \"device\": "
      "\"R56\", \"pin\": \"DO.FE\" } ]";
  make(spindle, top);
  controller_->resolveIoBindings();
  controller_->downloadSpindleConfig();
  EXPECT_EQ(bxAPI_tp_spindle_caps(tp_), 8u | 1u | 4u);  // no reversal without Spindle Rev
  EXPECT_TRUE(
      has(23017,
          "rigid tapping unavailable: bind both Spindle Fwd and Spindle Rev to outputs on this board — the "
          "controller reverses the spindle through them at the bottom of the hole"));
  const auto m = lastOf(msg::SET_SPINDLE_CFG);
  EXPECT_EQ(getU16(m.data() + 300), 9);  // DO.FE
  EXPECT_EQ(getU16(m.data() + 132), 1);
  EXPECT_EQ(getU32(m.data() + 180), 4096u);
  EXPECT_EQ(getU32(m.data() + 228), 50u);
}

TEST_F(DirectCard, AnalogOutputValues) {
  make(
      "\"spindles\": [ { \"outputType\": \"ecatRpm\" }, { \"outputType\": \"+-10V\", \"channel\": 3, "
      "\"maxRpm\": "
      "10000 }, { \"outputType\": \"0-10V\", \"channel\": 4, \"maxRpm\": 10000 } ]",
      "", {.arm = true});
  controller_->downloadSpindleConfig();
  // The host commands the aux spindles through their points; the next packet
  // takes the commands (spindle 1's beyond its maximum).
  const std::pair<const char*, double> commands[] = {{"SpindleAux01/Enable", 1},
                                                     {"SpindleAux01/RPMCommand", -12000},
                                                     {"SpindleAux02/Enable", 1},
                                                     {"SpindleAux02/RPMCommand", -5000}};
  for (const auto& [path, value] : commands) {
    void* point = bxAPI_io_find_point_path(io_, path, nullptr);
    ASSERT_NE(point, nullptr) << path;
    bxAPI_io_write(point, value);
  }
  worker_->runPeriod();
  ASSERT_TRUE(controller_->isArmed());
  EXPECT_EQ(controller_->analogOutputValue(3), -10.0);
  EXPECT_EQ(controller_->analogOutputValue(4), 5.0);
  EXPECT_TRUE(std::isnan(controller_->analogOutputValue(5)));
  EXPECT_EQ(controller_->analogOutputUser(3), "spindle 1");
  EXPECT_EQ(controller_->analogOutputUser(5), "");
}

TEST_F(DirectCard, BindingsMoveToTheConnectedBoardAndBecomeCardWords) {
  const std::string top =
      "\"io\": [ { \"signal\": \"Coolant Flood\", \"device\": \"Q320\", \"pin\": \"DO.01\" },"
      " { \"signal\": \"Probe 2\", \"device\": \"Q320\", \"pin\": \"DI.07\", \"activeLow\": true },"
      " { \"signal\": \"Motor 1 Enable\", \"device\": \"Q320\", \"pin\": \"DO.40\" },"
      " { \"signal\": \"Motor 2 Enable\", \"device\": \"Q320\", \"pin\": \"DO.05\" },"
      " { \"signal\": \"Limit X -\", \"device\": \"Q320\", \"pin\": \"DO.02\" },"
      " { \"signal\": \"Limit X -\", \"device\": \"Q320\", \"pin\": \"DI.06\" },"
      " { \"signal\": \"X Home\", \"device\": \"Q320\", \"pin\": \"DI.08\", \"activeLow\": true } ]";
  // Connected to a Q310: the connection moves and resolves the bindings.
  make("\"axes\": [ { \"motor\": 0 }, { \"motor\": 1 }, { \"motor\": 2 } ]", top,
       {.board = kBoardQ310, .keepLog = true});
  ASSERT_EQ(controller_->sessionBoardId(), kBoardQ310);
  controller_->resolveIoBindings();
  for (int i = 0; i < bxAPI_io_binding_count(io_); ++i) EXPECT_STREQ(bxAPI_io_binding_device(io_, i), "Q310");
  EXPECT_TRUE(has(
      21022,
      "This profile's I/O was set up for the Tarvik Q320, but the board connected is the Q310. 7 signal(s) "
      "were moved to the same pin numbers on the Q310: check them in Config → Inputs/Outputs, then press "
      "Save."));
  EXPECT_EQ(controller_->probeInputWord(2), 0x8007);
  EXPECT_EQ(controller_->probeInputWord(0), 0xFFFF);
  EXPECT_TRUE(has(0, "PROBE input resolved: Probe 2 = DI.07 (active-low)"));
  EXPECT_TRUE(
      has(23020,
          "'Motor 1 Enable' on DO.40: the controller switches a motor's enable itself only on outputs "
          "0-31, active-high - pick one of those, or use the machine's 'Enable' instead"));
  const auto& axes = controller_->config().axes;
  EXPECT_EQ(axes[1].ampEnable, -1);
  EXPECT_EQ(axes[2].ampEnable, 5);
  EXPECT_EQ(axes[0].limitLo, 6);  // the pin that is no input was passed over
  EXPECT_EQ(axes[0].homeSensor, 0x8008);
  EXPECT_TRUE(has(0, "axis switches resolved: X home DI.08, X limit- DI.06, motor 2 enable DO.05"));

  // R55 names the R56: moved without being counted.
  TearDown();
  tp_ = nullptr;
  make("\"discovery\": false",
       "\"io\": [ { \"signal\": \"Coolant Flood\", \"device\": \"R55\", \"pin\": \"DO.01\" } ]",
       {.keepLog = true});
  controller_->resolveIoBindings();
  EXPECT_STREQ(bxAPI_io_binding_device(io_, 0), "R56");
  for (const LogEntry& e : logged()) EXPECT_NE(e.code, 21022);
}

TEST_F(DirectCard, AnalogOutputsToTheCard) {
  useManualClock_ = true;
  make("\"axes\": [ { \"motor\": 0, \"outputType\": 2, \"outputId\": 0 } ]");
  controller_->registerIoDevice();
  void* ao0 = bxAPI_io_find_point_path(io_, "R56/AO.00", nullptr);
  void* ao2 = bxAPI_io_find_point_path(io_, "R56/AO.02", nullptr);
  ASSERT_TRUE(ao0 && ao2);
  // A free point: 12 V is sent as 10; NaN as 0; 0.2 mV after registration is no change.
  bxAPI_io_write(ao2, 0.0002);
  controller_->pushAnalogOutputs();
  bxAPI_io_write(ao2, 12);
  controller_->pushAnalogOutputs();
  bxAPI_io_write(ao2, NAN);
  controller_->pushAnalogOutputs();
  ASSERT_TRUE(card_.waitFor([](const auto& all) { return all.size() >= 2; }));
  const auto sent = card_.receivedOf(msg::SET_ANALOG_OUT);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(getI32(sent[0].data() + 8), 2);
  EXPECT_EQ(getF32(sent[0].data() + 12), 10.0f);
  EXPECT_EQ(getF32(sent[1].data() + 12), 0.0f);
  // A motor's output written by the PC: one warning a second, the point back to 0.
  auto warnings = [&] {
    int count = 0;
    for (const LogEntry& e : logged()) count += e.code == 23011;
    return count;
  };
  const struct {
    int64_t afterMs;
    int warnings;
  } writes[] = {{0, 1}, {0, 1}, {999, 1}, {1, 2}, {999, 2}, {1, 3}};
  for (const auto& w : writes) {
    clock_.advanceMs(w.afterMs);
    bxAPI_io_write(ao0, 5);
    controller_->pushAnalogOutputs();
    EXPECT_EQ(bxAPI_io_read(ao0), 0.0);
    EXPECT_EQ(warnings(), w.warnings) << "at " << clock_.nowMs() << " ms";
  }
  EXPECT_TRUE(has(23011,
                  "analog output 0 is driven by motor 0 - set its output to Disabled (or move it) to use "
                  "AO.00 from here"));
  EXPECT_EQ(card_.receivedOf(msg::SET_ANALOG_OUT).size(), 2u);
}

template <class Part>
bool samePart(const DriverConfig& a, const DriverConfig& b) {
  return static_cast<const Part&>(a) == static_cast<const Part&>(b);
}

TEST_F(DirectCard, AReloadTakesItsRecordsWholeAndKeepsTheRest) {
  const std::string before =
      "\"name\": \"Mill\", \"laser\": { \"kind\": \"laserPWM\", \"channel\": 1 }, \"thc\": { \"deadbandV\": "
      "2 },"
      " \"rigidTap\": { \"seekRpm\": 200 }, \"misc\": { \"dacScale\": 50 }, \"encoders\": [ { \"polarity\": "
      "-1 } ],"
      " \"spindles\": [ { \"outputType\": \"0-10V\", \"channel\": 1, \"maxRpm\": 1000 } ],"
      " \"axes\": [ { \"motor\": 0, \"pgain\": 1 }, { \"motor\": 1 }, { \"motor\": 2 } ]";
  const std::string after =
      "\"name\": \"Lathe\", \"laser\": { \"kind\": \"dac\", \"channel\": 3 }, \"thc\": { \"deadbandV\": 7 },"
      " \"rigidTap\": { \"minTapRpm\": 50, \"minTapTimeS\": 2, \"driftRevs\": 0.5, \"decelTimeS\": 3,"
      " \"retractDelayMs\": 40, \"retractRatio\": 1.5, \"useIndexPulse\": false, \"seekRpm\": 250,"
      " \"indexTimeoutMs\": 900, \"feedForward\": 0.25, \"invertGear\": true, \"timeoutS\": 12 },"
      " \"misc\": { \"dacScale\": 80, \"sensorDebounceMs\": 9, \"disableAutoSync\": false },"
      " \"encoders\": [ { \"polarity\": 1, \"debounce\": 3 } ],"
      " \"spindles\": [ { \"outputType\": \"+-10V\", \"channel\": 2, \"maxRpm\": 3000 } ],"
      " \"axes\": [ { \"motor\": 0, \"pgain\": 9 }, { \"motor\": 1 }, { \"motor\": 2 } ]";
  for (const bool armed : {false, true}) {
    SCOPED_TRACE(armed ? "armed" : "disarmed");
    if (controller_) TearDown();
    tp_ = nullptr;
    // A planner maximum, so that spindle 0 goes to the card whole.
    make(before, "\"spindle\": { \"max_rpm\": 24000 }", {.arm = armed});
    ASSERT_EQ(controller_->isArmed(), armed);
    controller_->mutableConfig().axes[0].ampEnable = 5;  // as resolved from the bindings
    const std::string changed =
        dir_.write("changed" + std::to_string(armed) + ".json", profileText(after)).string();
    DriverConfig expected;
    ASSERT_TRUE(loadDriverConfig(changed, expected));
    bxAPI_tp_set_config_path(tp_, changed.c_str());
    controller_->applySignal(BX_DRIVER_SIGNAL_CONFIG_CHANGED, 0);
    controller_->reloadConfiguration();
    EXPECT_FALSE(controller_->configChangePending());

    const DriverConfig& c = controller_->config();
    EXPECT_TRUE(samePart<RigidTapSettings>(c, expected));
    EXPECT_TRUE(samePart<MiscSettings>(c, expected));
    EXPECT_TRUE(samePart<EncoderSettings>(c, expected));
    EXPECT_TRUE(samePart<SpindleSettings>(c, expected));
    EXPECT_EQ(c.spindles[0].output, SpindleOutputKind::VoltsPlusMinus10);
    // Disarmed the motor records are new but keep their I/O words; armed they wait.
    EXPECT_EQ(c.axes[0].pgain, armed ? 1 : 9);
    EXPECT_EQ(c.axes[0].ampEnable, 5);
    // What a reload never takes.
    EXPECT_EQ(c.name, "Mill");
    EXPECT_EQ(c.laserKind, LaserKind::Pwm);
    EXPECT_EQ(c.laserChannel, 1);
    EXPECT_EQ(c.thcDeadbandV, 2);
    // And the spindles went to the card again.
    const auto sent = lastOf(msg::SET_SPINDLE_CFG);
    ASSERT_EQ(sent.size(), 348u);
    EXPECT_EQ(getU16(sent.data() + 8), 1);
    EXPECT_EQ(getU16(sent.data() + 10), static_cast<uint16_t>(SpindleOutputKind::VoltsPlusMinus10));
    EXPECT_EQ(getU16(sent.data() + 58), 2);
  }
}

// A reload reads the profile once more after its motor downloads: the
// spindles it sends are the profile's as it stands then. The card leaves the
// reload's motor records unanswered, so each waits its second on the test's
// clock while the profile changes.
TEST_F(DirectCard, AReloadTakesTheSpindlesAsTheyStandAfterTheMotorDownloads) {
  useManualClock_ = true;
  make("\"discovery\": false, \"spindles\": [ { \"outputType\": \"0-10V\", \"channel\": 1 } ]",
       "\"spindle\": { \"max_rpm\": 24000 }");
  card_.answer(msg::SET_AXIS_CFG, {ScriptedCard::Answer::Ignore, 0});
  controller_->applySignal(BX_DRIVER_SIGNAL_CONFIG_CHANGED, 0);
  std::atomic<bool> done{false};
  std::thread reload([&] {
    controller_->reloadConfiguration();
    done = true;
  });
  const bool downloading = card_.waitFor(
      [](const auto& all) {
        for (const auto& d : all)
          if (baseId(getU32(d.data() + 4)) == msg::SET_AXIS_CFG) return true;
        return false;
      },
      20);
  bx_config_set_int(profile_.c_str(), "tarvik.spindles[0].channel", 2);
  while (!done) {
    clock_.advanceMs(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reload.join();
  ASSERT_TRUE(downloading);
  EXPECT_EQ(controller_->config().spindles.at(0).channel, 2);
  const auto sent = lastOf(msg::SET_SPINDLE_CFG);
  ASSERT_EQ(sent.size(), 348u);
  EXPECT_EQ(getU16(sent.data() + 58), 2);
}

TEST_F(DirectCard, TheEstopBindingRule) {
  struct Case {
    const char* name;
    std::string device, pin;
    bool checked;
  };
  const Case cases[] = {
      {"the card's own input", "R56", "DI.ESTP", false},
      {"a pin that merely contains ESTP", "Modbus1", "ESTP_IN", true},
      {"DI.ESTP of another device", "Modbus1", "DI.ESTP", true},
      {"another pin of the card", "R56", "DI.03", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (controller_) TearDown();
    tp_ = nullptr;
    const std::string top = "\"io\": [ { \"signal\": \"E-Stop\", \"device\": \"" + c.device +
                            "\", \"pin\": \"" + c.pin + "\", \"enabled\": true } ]";
    make("\"discovery\": false", top);
    // The card's device, then a Modbus device as the Modbus client adds it.
    controller_->registerIoDevice();
    const int d = bxAPI_io_register_device(io_, "Modbus1", "Modbus device");
    bxAPI_io_register_io(io_, d, "ESTP_IN", "", 0, nullptr);
    bxAPI_io_register_io(io_, d, "DI.ESTP", "", 0, nullptr);
    bxAPI_io_resolve_bindings(io_);
    void* point = bxAPI_io_find_point_path(io_, (c.device + "/" + c.pin).c_str(), nullptr);
    ASSERT_NE(point, nullptr);
    bxAPI_io_write(point, 1);
    EXPECT_EQ(controller_->pcEstopActive(), c.checked);
  }
}

TEST_F(DirectCard, ArmBlockNamesTheFirstSharedOutput) {
  make(
      "\"axes\": [ { \"motor\": 0, \"outputId\": 2 }, { \"motor\": 1, \"outputId\": 1 }, { \"motor\": 2, "
      "\"outputId\": 2 }, { \"motor\": 4, \"outputId\": 7, \"inputSrc\": 5 } ]");
  controller_->checkArmBlock();
  EXPECT_EQ(bxAPI_io_diag_get(io_, bxdiag::kSysArmBlocked), 1);
  char text[256] = {};
  bxAPI_io_diag_get_text(io_, bxdiag::kSysArmBlock, text, sizeof text);
  EXPECT_STREQ(text,
               "motors 0 and 2 are both on step generator 2 - give each its own output on the Motors tab");
}

// Any motor number a profile holds is kept and the motors past the card's
// channels are left out as before, but no number sizes a table: motor
// 50 000 000 on Z costs no memory (it once sized the role table, 200 MB
// here and gigabytes for larger numbers).
TEST_F(DirectCard, AHugeMotorNumberSizesNothing) {
  std::string profile = profileText("");
  const auto swap = [&](const std::string& from, const std::string& to) {
    profile.replace(profile.find(from), from.size(), to);
  };
  swap("\"master_motor\": 2", "\"master_motor\": 50000000");
  swap("{ \"motor_idx\": 2, \"counts_per_unit\": 1000 }",
       "{ \"motor_idx\": 50000000, \"counts_per_unit\": 1000 }");
  makeFrom(profile);
  ASSERT_EQ(controller_->config().axes.back().motor, 50000000);
  StreamWorker worker(*controller_, 8);
  // Measured as requests of this thread, which runs the download here: the
  // same on every machine, whatever the kernel lets a process reset.
  bxtest::resetThreadLargestAllocation();
  ASSERT_TRUE(controller_->configureOnConnect(worker));
  EXPECT_LT(bxtest::threadLargestAllocation(), size_t{32} << 20) << "bytes in one request";
  for (const auto& d : card_.receivedOf(msg::SET_AXIS_CFG)) EXPECT_NE(getI32(d.data() + 92), 50000000);
}

}  // namespace
}  // namespace drivertest

namespace drivertest {
namespace {

MotorRecord motorOn(int motor, int outputId, MotorOutputKind kind = MotorOutputKind::kStepGenerator,
                    int feedbackSrc = 0) {
  MotorRecord r;
  r.motor = motor;
  r.outputId = outputId;
  r.outputType = kind;
  r.feedbackSrc = feedbackSrc;
  return r;
}

bool reported(const MotorDownloadPlan& plan, int code, const std::string& text) {
  for (const auto* list : {&plan.checks, &plan.reports})
    for (const DownloadReport& r : *list)
      if (r.code == code && (text.empty() || r.text == text)) return true;
  return false;
}

// The download's reports of motors that will not move, planned from records:
// a mill's motors 0-2 on X, Y and Z of a card with 6 channels, 4 encoders
// and 6 step generators.
TEST(MotorDownloadPlanning, MotorsThatWillNotMove) {
  constexpr auto kAnalog = MotorOutputKind::kAnalog;
  MotorRecord neverSet = motorOn(2, 0, MotorOutputKind::kDisabled);
  neverSet.outputNeverSet = true;
  struct Case {
    const char* name;
    std::vector<MotorRecord> axes;
    uint16_t board;
    int dacCount;
    int code;
    std::string text;
    int sentUnused;  // a motor that goes out as unused, -1 none
  };
  const Case cases[] = {
      {"analog motor on a Q310",
       {motorOn(0, 0, kAnalog, 1), motorOn(1, 1), motorOn(2, 2)},
       kBoardQ310,
       2,
       23004,
       "motor(s) 0 have an Analog (±10 V) output, but the Q310 has no analog axis support (the QMX50 has) — "
       "the "
       "controller would disable the drive. Sent as unused: those axes will NOT move.",
       0},
      {"analog motor without feedback on a QMX50",
       {motorOn(0, 0, kAnalog), motorOn(1, 1), motorOn(2, 2)},
       kBoardQMX50,
       2,
       23006,
       "motor(s) 0 have an Analog output but no encoder feedback — with feedback Undefined the loop sees no "
       "error "
       "and outputs only its offset. Set Feedback to Encoder under Config → Motors → Feedback.",
       -1},
      {"analog output beyond the card's",
       {motorOn(0, 3, kAnalog, 1), motorOn(1, 1), motorOn(2, 2)},
       kBoardQMX50,
       2,
       23005,
       "motor(s) 0 use an analog output this controller does not have (it has 2, 0-1) — sent as unused. Fix "
       "Index "
       "under Config → Motors → Control Output.",
       0},
      {"step generator beyond the card's",
       {motorOn(0, 0), motorOn(1, 1), motorOn(2, 6)},
       kBoardQ310,
       2,
       23003,
       "motor(s) 2 are mapped to an axis but their Output Channel is a step generator this controller does "
       "not have "
       "(it has 6, 0-5) — sent as unused, those axes will NOT move. Fix the Output Channel under Config → "
       "Motors.",
       2},
      {"output never set", {motorOn(0, 0), motorOn(1, 1), neverSet}, kBoardQ310, 2, 23001, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverConfig config;
    config.axes = c.axes;
    CardInfo card;
    card.valid = true;
    card.motorCount = 6;
    card.encoderCount = 4;
    card.dacCount = c.dacCount;
    card.stepgenCount = 6;
    const MotorDownloadPlan plan = planMotorDownload(config, card, c.board, MotorRoles{{1, 1, 1}});
    EXPECT_TRUE(reported(plan, c.code, c.text));
    ASSERT_EQ(plan.records.size(), 3u);
    for (const MotorRecord& r : plan.records) {
      EXPECT_EQ(r.inputSrc == 0, r.motor == c.sentUnused) << r.motor;
      if (r.motor == c.sentUnused) {
        EXPECT_EQ(r.outputType, MotorOutputKind::kDisabled);
      }
    }
  }
  // A motor listed without an axis, and motor 7 on Z of a card with 6
  // channels: reported, and nothing is planned for motor 7.
  DriverConfig config;
  config.axes = {motorOn(0, 0), motorOn(1, 1), motorOn(7, 2), motorOn(4, 4)};
  CardInfo card;
  card.valid = true;
  card.motorCount = 6;
  card.stepgenCount = 6;
  const MotorDownloadPlan plan = planMotorDownload(config, card, 0, MotorRoles{{1, 1, 0, 0, 0, 0, 0, 1}});
  EXPECT_TRUE(
      reported(plan, 23002,
               "motor(s) 7 are mapped to an axis but this controller has only 6 motor channels (0-5) — "
               "those axes will NOT move"));
  EXPECT_TRUE(
      reported(plan, 0,
               "motor(s) 4 have a tarvik axis config but no motor-map entry — sent to the controller as "
               "unused (map them on the Motors tab to use them)"));
  for (const MotorRecord& r : plan.records) EXPECT_NE(r.motor, 7);
}

// The words the card needs itself, from resolved bindings on a Q310.
TEST(CardInputWordPlanning, ProbesEnablesAndSwitches) {
  const BoardInfo& board = boardOrDefault(kBoardQ310);
  const std::vector<BindingRecord> bindings = {
      {"Coolant Flood", "Q310", "DO.01", false, true},
      {"Probe", "Q310", "DI.03", false, false},  // not resolved: passed over
      {"Probe 2", "Q310", "DI.07", true, true},
      {"Motor 0 Enable", "Q320", "DO.04", false, true},  // another board's
      {"Motor 1 Enable", "Q310", "DO.40", false, true},
      {"Motor 2 Enable", "Q310", "DO.05", false, true},
      {"Limit X -", "Q310", "DO.02", false, true},
      {"Limit X -", "Q310", "DI.06", false, true},
      {"X Home", "Q310", "DI.08", true, true},
  };
  const ProbeInputs probes = planProbeInputs(bindings, board);
  EXPECT_EQ(probes.words, (std::array<uint16_t, 4>{0xFFFF, 0xFFFF, 0x8007, 0xFFFF}));
  EXPECT_EQ(probes.resolved, std::vector<std::string>{"PROBE input resolved: Probe 2 = DI.07 (active-low)"});

  std::vector<MotorRecord> axes(3);
  for (int m = 0; m < 3; ++m) axes[static_cast<size_t>(m)].motor = m;
  const AxisSwitchWords words = planAxisSwitches(axes, {0, 1, 2}, bindings, board);
  ASSERT_EQ(words.refusals.size(), 1u);
  EXPECT_EQ(words.refusals[0].code, 23020);
  EXPECT_EQ(
      words.refusals[0].text,
      "'Motor 1 Enable' on DO.40: the controller switches a motor's enable itself only on outputs 0-31, "
      "active-high - pick one of those, or use the machine's 'Enable' instead");
  EXPECT_EQ(words.axes[0].ampEnable, -1);
  EXPECT_EQ(words.axes[1].ampEnable, -1);
  EXPECT_EQ(words.axes[2].ampEnable, 5);
  EXPECT_EQ(words.axes[0].limitLo, 6);  // the pin that is no input was passed over
  EXPECT_EQ(words.axes[0].homeSensor, 0x8008);
  EXPECT_EQ(words.summary, "X home DI.08, X limit- DI.06, motor 2 enable DO.05");
}

// The same reports as the controller logs them when a session begins.
TEST_F(DirectCard, MotorsThatWillNotMove) {
  // A motor listed without an axis, and motor 7 mapped to Z on a card with 6
  // channels: reported, and nothing is sent for motor 7.
  std::string profile = profileText(
      "\"axes\": [ { \"motor\": 0 }, { \"motor\": 1, \"outputId\": 1 }, "
      "{ \"motor\": 7, \"outputId\": 2 }, { \"motor\": 4, \"outputId\": 4 } ]");
  const auto swap = [&](const std::string& from, const std::string& to) {
    profile.replace(profile.find(from), from.size(), to);
  };
  swap("\"master_motor\": 2", "\"master_motor\": 7");
  swap("{ \"motor_idx\": 2, \"counts_per_unit\": 1000 }",
       "{ \"motor_idx\": 7, \"counts_per_unit\": 1000 }, { \"motor_idx\": 4 }");
  makeFrom(profile);
  StreamWorker worker(*controller_, 8);
  ASSERT_TRUE(controller_->configureOnConnect(worker));
  EXPECT_TRUE(has(23002,
                  "motor(s) 7 are mapped to an axis but this controller has only 6 motor channels (0-5) — "
                  "those axes will NOT move"));
  EXPECT_TRUE(has(0,
                  "motor(s) 4 have a tarvik axis config but no motor-map entry — sent to the controller as "
                  "unused (map them on the Motors tab to use them)"));
  for (const auto& d : card_.receivedOf(msg::SET_AXIS_CFG)) EXPECT_NE(getI32(d.data() + 92), 7);
}

}  // namespace
}  // namespace drivertest
