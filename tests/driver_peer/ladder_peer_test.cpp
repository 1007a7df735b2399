// The ladder through the whole driver against the simulated card: the
// controller starts the bridge when the card comes online, the registers
// travel in the motion stream on newer firmware and through the bridge on
// older firmware and other generations, the card's value wins a conflict,
// and going offline stops the bridge without holding the stream worker.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "ladder_area.h"
#include "link/card_protocol.h"
#include "link/ecat_scramble_keys.h"
#include "service/ladder_wire.h"
#include "sim_card.h"
#include "support/ecat_config_writer.h"
#include "support/ecat_samples.h"

namespace drivertest {
namespace {

using bx::simcard::CardCore;
using bx::simcard::LadderState;
using bx::simcard::SimCard;
using bx::simcard::SimCardConfig;

class LadderPeer : public ::testing::Test {
 protected:
  // ethercatConfig, when given, is the machine's "EtherCAT.config".
  void start(const SimCardConfig& config, const std::string& ethercatConfig = {}) {
    card_ = std::make_unique<SimCard>(config);
    ASSERT_TRUE(card_->start()) << card_->error();
    // A link time-out of seconds: a stall of the card's thread on a busy
    // machine must not drop the link in the middle of an exchange.
    const std::string tarvik =
        "\"devicePort\": " + std::to_string(card_->port()) +
        ", \"fifoPollMs\": 20, \"detectPeriodMs\": 300, \"linkTimeoutMs\": 2000, "
        "\"ladder\": { \"pollMs\": 20, \"mdi0\": \"G0 X0\" }, "
        "\"axes\": [ { \"motor\": 0, \"outputType\": 1, \"outputId\": 0, \"inputSrc\": 3 } ]";
    machine_ = std::make_unique<Machine>(profileText(tarvik), linkedApi());
    if (!ethercatConfig.empty())
      std::ofstream(machine_->folder() / "EtherCAT.config", std::ios::binary) << ethercatConfig;
    machine_->start();
    ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kConnState) == 1; }));
    ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kLadderState) == 2; }));
  }
  void TearDown() override {
    if (machine_) machine_->shutdown();
    if (card_) {
      expectNoCardViolations(*card_);
    }
    machine_.reset();
    card_.reset();
  }

  void ladder(const std::function<void(LadderState&)>& f) {
    card_->modify([&](CardCore& c) { f(c.state().ladder); });
  }
  LadderState ladderState() {
    LadderState s;
    card_->inspect([&](const CardCore& c) { s = c.state().ladder; });
    return s;
  }
  double cardRegister(int index) {
    double v = 0;
    card_->inspect([&](const CardCore& c) { v = bx::simcard::ladder_register(c, index); });
    return v;
  }
  void* point(const std::string& path) {
    return bxAPI_io_find_point_path(machine_->io(), path.c_str(), nullptr);
  }
  double read(const std::string& path) { return bxAPI_io_read(point(path)); }
  void write(const std::string& path, double v) { bxAPI_io_write(point(path), v); }
  // The exchange blocks of the motion packets the card took in, as (kind,
  // index) lists.
  std::vector<std::vector<std::pair<int, int>>> exchangeBlocks() {
    std::vector<std::vector<std::pair<int, int>>> blocks;
    card_->inspect([&](const CardCore& c) {
      for (const auto& e : c.journal()) {
        if ((e.id_word & 0xFFFF) != 0xB0E3 || e.bytes.size() < 84) continue;
        const size_t at = bxtarvik::getU16(e.bytes.data() + 76);
        if (at == 0 || at + 16 > e.bytes.size()) continue;
        const uint32_t n = bxtarvik::getU32(e.bytes.data() + at + 12);
        std::vector<std::pair<int, int>> entries;
        for (uint32_t i = 0; i < n && at + 16 + 12 * (i + 1) <= e.bytes.size(); ++i) {
          const uint8_t* q = e.bytes.data() + at + 16 + 12 * i;
          entries.emplace_back(bxtarvik::getU16(q), bxtarvik::getU16(q + 2));
        }
        blocks.push_back(entries);
      }
    });
    return blocks;
  }
  uint64_t received(uint16_t id) {
    uint64_t n = 0;
    card_->inspect([&](const CardCore& c) { n = c.received_of(id); });
    return n;
  }

  std::unique_ptr<SimCard> card_;
  std::unique_ptr<Machine> machine_;
};

TEST_F(LadderPeer, NewerFirmwareCarriesTheRegistersInTheStream) {
  start(ladderCard(0x1101));
  EXPECT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kLadderScanHz) > 0; }));
  EXPECT_EQ(machine_->diagText(bxdiag::kLadderStateText), "running");
  EXPECT_TRUE(waitFor([&] { return machine_->ringHas(0, "ladder: running"); }));

  // The card's side reaches the points once its reports come.
  card_->modify([](CardCore& c) { bx::simcard::ladder_set_register(c, 32 + 5, 33); });
  ASSERT_TRUE(waitFor([&] { return read("Ladder/CW5") == 33; }));
  // And the PC's side reaches the card in an exchange block.
  write("Ladder/CB7", 1);
  write("Ladder/CW2", -12.0);
  EXPECT_TRUE(waitFor([&] { return cardRegister(7) == 1 && cardRegister(32 + 2) == -12; }));
  EXPECT_GE(ladderState().counters.blocks, 1u);
  EXPECT_EQ(received(0xB18E), 0u) << "the bridge leaves the registers alone";
  EXPECT_EQ(received(0xB18F), 0u);

  // A ladder request becomes a host command.
  card_->modify([](CardCore& c) { bx::simcard::ladder_post_request(c, 5, 0); });
  int code = 0;
  char text[64] = {};
  EXPECT_TRUE(waitFor([&] { return bxAPI_tp_take_host_cmd(machine_->tp(), &code, text, sizeof text) == 1; }));
  EXPECT_EQ(code, 5);
  EXPECT_STREQ(text, "G0 X0");

  // Warnings go to the log as 27008.
  card_->modify([](CardCore& c) { bx::simcard::ladder_crash(c, 0x80001234); });
  EXPECT_TRUE(waitFor([&] {
    return machine_->ringHas(27008,
                             "The ladder in the controller crashed and stopped (at 0x80001234). Download it "
                             "again, or check it in the ladder editor.");
  }));
}

// Sixteen exchange entries fit a packet; four while EtherCAT process data
// shares it.
struct Room {
  const char* name;
  bool ethercat;
  size_t entries;
};

void PrintTo(const Room& room, std::ostream* os) { *os << room.name; }

class LadderRoom : public LadderPeer, public ::testing::WithParamInterface<Room> {};

TEST_P(LadderRoom, APacketCarriesItsRoomLowestFirstAndEveryChangeGetsThere) {
  const std::string description =
      GetParam().ethercat
          ? bxtest::ecatConfigFile(bxtest::ecatDevicesJson({bxtest::ecatInputTerminal()}),
                                   bxtest::EcatScheme::kNewer, true, bxtarvik::builtInEcatScrambleKeys())
          : std::string();
  start(ladderCard(0x1101), description);
  ASSERT_EQ(machine_->diag(bxdiag::kEcatEnabled), GetParam().ethercat ? 1 : 0);
  card_->modify([](CardCore& k) { bx::simcard::ladder_set_register(k, 32 + 49, 5); });
  ASSERT_TRUE(waitFor([&] { return read("Ladder/CW49") == 5; }));
  for (int j = 0; j < 32; ++j) write("Ladder/CB" + std::to_string(j), 1);
  for (int k = 0; k < 50; ++k) write("Ladder/CW" + std::to_string(k), 100 + k);
  ASSERT_TRUE(waitFor([&] { return cardRegister(32 + 49) == 149 && cardRegister(0) == 1; }));
  std::set<std::pair<int, int>> seen;
  size_t largest = 0;
  for (const auto& block : exchangeBlocks()) {
    largest = std::max(largest, block.size());
    EXPECT_TRUE(std::is_sorted(block.begin(), block.end())) << "the lowest registers go first";
    seen.insert(block.begin(), block.end());
  }
  EXPECT_EQ(largest, GetParam().entries);
  EXPECT_EQ(seen.size(), 82u);
}

INSTANTIATE_TEST_SUITE_P(Rooms, LadderRoom,
                         ::testing::Values(Room{"EtherCATOff", false, 16}, Room{"EtherCATOn", true, 4}),
                         [](const ::testing::TestParamInfo<Room>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(LadderPeer, TheCardsValueWinsWhenAChangeIsNotTaken) {
  struct Case {
    const char* what;
    std::function<void(LadderState&)> knob;
    double expected;  // what the point shows at the end
  };
  const Case cases[] = {
      {"blocks lost", [](LadderState& l) { l.drop_blocks = true; }, 0},
      {"entries ignored", [](LadderState& l) { l.ignore_entries = true; }, 0},
      {"the ladder overwrites it",
       [](LadderState& l) {
         l.overwrite_register = 32 + 4;
         l.overwrite_value = 7;
       },
       7},
  };
  start(ladderCard(0x1101));
  // The card's reports are taken: a change before the first one would be
  // overwritten by the card's first values.
  card_->modify([](CardCore& k) { bx::simcard::ladder_set_register(k, 32 + 4, 1); });
  ASSERT_TRUE(waitFor([&] { return read("Ladder/CW4") == 1; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ladder([](LadderState& l) {
      l = LadderState{};
      l.words.fill(0);
    });
    ASSERT_TRUE(waitFor([&] { return read("Ladder/CW4") == 0; }));
    ladder(c.knob);
    ASSERT_TRUE(waitFor([&] { return read("Ladder/CW4") == c.expected; }));
    const uint64_t entriesBefore = ladderState().counters.entries;
    const uint64_t droppedBefore = ladderState().counters.blocks_dropped;
    auto tries = [&] {
      const LadderState now = ladderState();
      return now.counters.entries - entriesBefore + now.counters.blocks_dropped - droppedBefore;
    };
    write("Ladder/CW4", 3);
    // Three tries 250 ms apart, then the card's value is back. The point can
    // show the card's value again before the last try has reached the card
    // (a report in between), so the tries are counted once all three came,
    // and a fourth would come within another 250 ms.
    ASSERT_TRUE(waitFor([&] { return tries() >= 3 && read("Ladder/CW4") == c.expected; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(tries(), 3u);
    EXPECT_EQ(cardRegister(32 + 4), c.expected);
  }
}

TEST_F(LadderPeer, OlderFirmwareAndOtherGenerationsLeaveTheRegistersToTheBridge) {
  struct Case {
    const char* what;
    uint16_t firmware;
    uint8_t generation;
  };
  const Case cases[] = {{"firmware 4099", 0x1003, 1}, {"another generation", 0x0760, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(ladderCard(c.firmware, c.generation));
    card_->modify([](CardCore& k) { bx::simcard::ladder_set_register(k, 32 + 9, 21); });
    ASSERT_TRUE(waitFor([&] { return read("Ladder/CW9") == 21; }));
    write("Ladder/CB3", 1);
    EXPECT_TRUE(waitFor([&] { return cardRegister(3) == 1; }));
    EXPECT_GT(received(0xB18E), 0u);
    EXPECT_EQ(ladderState().counters.blocks, 0u) << "no exchange block went to this card";
    TearDown();
  }
}

TEST_F(LadderPeer, GoingOfflineInAWritePassDoesNotHoldTheStream) {
  start(ladderCard(0x1003));
  ASSERT_TRUE(waitFor([&] { return ladderState().counters.reads >= 4; }));
  ladder([](LadderState& l) { l.no_ack = true; });
  for (int k = 0; k < 50; ++k) write("Ladder/CW" + std::to_string(k), k + 1);
  ASSERT_TRUE(waitFor([&] { return ladderState().counters.writes_unanswered >= 2; }));
  card_->set_muted(true);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kConnState) == 0; }));
  const auto offline = std::chrono::steady_clock::now();
  const uint64_t writesAtOffline = ladderState().counters.writes_unanswered;
  ASSERT_TRUE(
      waitFor([&] { return machine_->diagText(bxdiag::kLadderStateText) == "the controller is offline"; }));
  const auto stopped = std::chrono::steady_clock::now();
  // The write pass had some 48 x 250 ms to go: each write waits 250 ms for
  // its answer, so the pass ended within 1.5 s where no more than six went
  // after the link was lost. Counted in writes, which a busy machine does
  // not stretch as it stretches the wall time.
  int passes = 0;
  card_->wait_until([&](const CardCore&) { return ++passes > 2; }, 5000);  // what is on its way arrives
  EXPECT_LE(ladderState().counters.writes_unanswered - writesAtOffline, 6u)
      << "the bridge stopped "
      << std::chrono::duration_cast<std::chrono::milliseconds>(stopped - offline).count()
      << " ms after the link was lost";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(stopped - offline).count(), 5000)
      << "the pass went on to its end";
  EXPECT_EQ(machine_->diag(bxdiag::kLadderState), 0);

  // Back online, the bridge runs again.
  ladder([](LadderState& l) { l.no_ack = false; });
  card_->set_muted(false);
  EXPECT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kLadderState) == 2; }, 10));
}

// The driver's stop ends the bridge before it disarms the card: nothing of the
// ladder reaches the card once the disarm request is on its way, however long
// the card takes to answer it.
TEST_F(LadderPeer, TheStopEndsTheBridgeBeforeTheDisarm) {
  start(ladderCard(0x1003));
  bx_driver_on_signal_tp(machine_->tp(), BX_DRIVER_SIGNAL_ENABLE, 1, 0);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kSysArmed) == 1; }));
  ASSERT_TRUE(waitFor([&] { return ladderState().counters.reads >= 4; }));
  // The first two disarm requests go unanswered: the stop waits for the third.
  card_->inject_answer(static_cast<uint16_t>(bxtarvik::msg::ENABLE_DRIVE), false, 0, 2);
  card_->modify([](CardCore& c) { c.clear_journal(); });
  machine_->api().stopTp(machine_->tp());

  std::vector<uint32_t> ids;
  card_->inspect([&](const CardCore& c) {
    for (const auto& e : c.journal()) ids.push_back(e.id_word & 0xFFFF);
  });
  const auto disarm = std::find(ids.begin(), ids.end(), bxtarvik::msg::ENABLE_DRIVE);
  ASSERT_NE(disarm, ids.end()) << "the stop sent no disarm";
  EXPECT_EQ(std::count(disarm, ids.end(), bxtarvik::msg::ENABLE_DRIVE), 3);
  for (auto it = disarm; it != ids.end(); ++it) {
    const bool ladder = *it == bxtarvik::ladder::STATUS || *it == bxtarvik::ladder::READ ||
                        *it == bxtarvik::ladder::WRITE || *it == bxtarvik::ladder::WRITE_DOUBLE;
    EXPECT_FALSE(ladder) << "ladder message 0x" << std::hex << *it << " after the disarm request";
  }
}

}  // namespace
}  // namespace drivertest
