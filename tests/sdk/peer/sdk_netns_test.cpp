// Opening a card by its IP and searching the network, on a network of the
// test's own: simulated cards at 10.77.0.2 and 10.77.0.3 inside the namespace
// that tests/netns/run.sh makes. Anywhere else these skip, so no scan or
// search ever goes out on the machine's real adapters.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bxcore/bxcore.h"
#include "platform/child_process.h"
#include "platform/network_adapters.h"
#include "sdk/peer/card_machine.h"

namespace sdktest {
namespace {

namespace fs = std::filesystem;

// Checks, on a private network, that a machine opened by a card's IP gets its own configuration
// copy and connects, and that a search reports each card with its holder. SetUp decides first
// whether the test may run, then prepares a machine file and macros in the test's directory. Each
// test starts its simulated cards before opening the machine, because the open and the search need
// something to answer them. Searches go through one helper that keys the results by IP.
class SdkNetns : public CardMachineTest {
 protected:
  void SetUp() override {
    const char* marked = std::getenv("BX_NETNS");
    // The variable alone is not enough: its value must equal the id of the namespace this process
    // is in. GTEST_SKIP returns from SetUp here, so the base set-up below does not run, and the
    // test body is skipped.
    if (marked == nullptr || bx::platform::network_namespace_id() != marked)
      GTEST_SKIP() << "runs only inside the network namespace of tests/netns/run.sh";
    CardMachineTest::SetUp();
    config_ = dir_.write("machine.json", example_config_text(62095, "10.77.0.2")).string();
    copy_example_macros(dir_.path());
  }

  // Every board a search finds, by IP.
  std::map<std::string, BxSdkBoard> discover(int expected) {
    BxSdkBoard boards[8] = {};
    boards[0].size = sizeof(BxSdkBoard);
    const int n = bx_sdk_discover(boards, 8, 500);
    EXPECT_EQ(n, expected) << thread_error();
    std::map<std::string, BxSdkBoard> out;
    // The bound keeps the loop inside the array if more than 8 boards are counted, and a negative
    // result copies nothing.
    for (int i = 0; i < std::min(n, 8); ++i) out[boards[i].ip] = boards[i];
    return out;
  }
};

TEST_F(SdkNetns, OpenByIpWritesTheBoardCopyAndGoesOnlineThroughTheScan) {
  bx::simcard::SimCard card(example_card());
  ASSERT_TRUE(card.start("10.77.0.2", 62095)) << card.error();

  ASSERT_EQ(bx_sdk_open(config_.c_str(), "10.77.0.2", &m_), 0) << thread_error();
  events_.attach(m_);
  const fs::path copy = dir_.path() / "boards" / "10.77.0.2" / "machine.json";
  EXPECT_TRUE(fs::is_regular_file(copy));
  // The fallback 0 differs from the expected 1, so a missing key fails the check too.
  EXPECT_EQ(bx_config_get_bool(copy.c_str(), "tarvik.discovery", 0), 1);
  char target[32] = {};
  bx_sdk_config_get_string(copy.c_str(), "tarvik.targetIp", target, sizeof target, "");
  EXPECT_STREQ(target, "10.77.0.2");

  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) {
    return s.state == BX_SDK_STATE_IDLE && s.connected == 1;
  })) << "state "
      << state();
  bool log_note = false;
  const std::string note = "Controller 10.77.0.2: its log is in " + (copy.parent_path() / "logs").string();
  for (const Message& msg : messages()) log_note |= msg.level == BX_SDK_MSG_INFO && msg.text == note;
  EXPECT_TRUE(log_note) << note;

  BxSdkControllerInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(bx_sdk_get_controller_info(m_, &info), 0);
  EXPECT_STREQ(info.device_ip, "10.77.0.2");
  EXPECT_EQ(info.serial, 1234);
  EXPECT_EQ(info.hw_id, 0x5C55);
  EXPECT_NE(std::string(info.board).find("R56"), std::string::npos) << info.board;
  // The machine the copy drives is the card's: a move reaches it.
  enable_and_arm();
  ASSERT_EQ(bx_sdk_mdi(m_, "G0 X2"), 0) << machine_error(m_);
  EXPECT_TRUE(card.wait_until(
      [](const bx::simcard::CardCore& c) {
        // X has 800 counts per mm, so 2 mm must end at 1600 counts. The emptiness test comes first
        // because back() needs an element.
        const auto& e = c.state().motion.executed;
        return !e.empty() && e.back().position[0] == 2 * 800.0;
      },
      20000));
}

TEST_F(SdkNetns, DiscoverListsTheCardsAndWhoHoldsThem) {
  bx::simcard::SimCardConfig boot = example_card();
  boot.bootloader = true;
  boot.serial = 3003;
  bx::simcard::SimCard card2(example_card()), card3(boot);
  ASSERT_TRUE(card2.start("10.77.0.2", 62095)) << card2.error();
  ASSERT_TRUE(card3.start("10.77.0.3", 62095)) << card3.error();

  ASSERT_EQ(bx_sdk_open(config_.c_str(), "10.77.0.2", &m_), 0) << thread_error();
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.connected == 1; }));
  auto boards = discover(2);
  // These must stop the test on a missing card: operator[] below would insert a zeroed board and
  // hide its absence.
  ASSERT_EQ(boards.count("10.77.0.2"), 1u);
  ASSERT_EQ(boards.count("10.77.0.3"), 1u);
  EXPECT_EQ(boards["10.77.0.2"].in_use, 1);
  EXPECT_STREQ(boards["10.77.0.2"].in_use_by, "this program");
  EXPECT_EQ(boards["10.77.0.2"].serial, 1234u);
  EXPECT_EQ(boards["10.77.0.2"].bootloader, 0);
  EXPECT_EQ(boards["10.77.0.3"].bootloader, 1);
  EXPECT_EQ(boards["10.77.0.3"].in_use, 0);
  bx_sdk_close(m_);
  m_ = nullptr;

  // Another program holds the card's lock file.
  const fs::path lock = dir_.path() / "programdata" / "Ferrowyn" / "Tarvik" / "locks" / "10.77.0.2.lock";
  ASSERT_TRUE(fs::is_regular_file(lock)) << lock;
  bx::platform::ChildProcess holder;
  // The shell gets the holder's name as $0 and the lock path as $1. It writes the name into the
  // file, then becomes flock, which runs the inner shell once it has the exclusive lock. That
  // shell blocks in read, keeping the lock held.
  ASSERT_TRUE(holder.start(
      "/bin/sh",
      {"-c", "printf '%s\\r\\n' \"$0\" > \"$1\" && exec flock -x \"$1\" sh -c 'echo held; read x; exit 0'",
       "lathe-host (process 4242)", lock.string()}))
      << holder.error();
  std::string line;
  // "held" is printed under the lock, so the next search cannot run before the lock is taken.
  ASSERT_TRUE(holder.read_line(line, 10000) && line == "held") << line;
  boards = discover(2);
  EXPECT_EQ(boards["10.77.0.2"].in_use, 1);
  EXPECT_STREQ(boards["10.77.0.2"].in_use_by, "lathe-host (process 4242)");
  EXPECT_EQ(holder.finish(5000), 0);
}

}  // namespace
}  // namespace sdktest
