// Discovery on a network of its own: the connection scan and
// bx_tarvik_discover against simulated cards at 10.77.0.2 and 10.77.0.3.
// Runs only under tests/netns/run.sh, which makes the namespace; anywhere else
// it skips, so nothing is ever broadcast on the machine's real adapters.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "link/card_protocol.h"
#include "platform/network_adapters.h"
#include "sim_card.h"

namespace drivertest {
namespace {

using bx::simcard::SimCard;
using bx::simcard::SimCardConfig;

class DriverNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* marked = std::getenv("BX_NETNS");
    if (marked == nullptr || bx::platform::network_namespace_id() != marked) {
      GTEST_SKIP() << "runs only inside the network namespace of tests/netns/run.sh";
    }
  }
  static std::string scanProfile(const std::string& extra = "") {
    std::string text = R"({
  "config_version": 2, "metric_units": true,
  "tp": { "max_velocity": 100, "max_accel": 1000 },
  "axes": [ { "axis_idx": 0, "master_motor": 0, "max_velocity": 100, "max_accel": 1000 } ],
  "motors": [ { "motor_idx": 0, "counts_per_unit": 1000 } ],
  "tarvik": { "discovery": true, "adapterIp": "10.77.0.1", "fifoPollMs": 20, "detectPeriodMs": 300,
              "linkTimeoutMs": 500)";
    if (!extra.empty()) text += ", " + extra;
    return text + " }\n}\n";
  }
  static int count(const Machine& m, int code, const std::string& text) {
    int n = 0;
    for (const auto& e : m.ring()) n += e.code == code && (text.empty() || e.message == text);
    return n;
  }
};

TEST_F(DriverNetns, TheScanFindsTheCard) {
  SimCard card;  // board 0x5A10, serial 1234, firmware 0x1101, FPGA 0x9DC8, generation 1
  ASSERT_TRUE(card.start("10.77.0.2", 62095)) << card.error();
  Machine m(scanProfile(), linkedApi());
  m.start();
  ASSERT_TRUE(waitFor([&] { return m.diag(bxdiag::kConnState) == 1; }));
  // The log is written by a thread of its own: the line can come after the state.
  EXPECT_TRUE(waitFor([&] {
    return m.ringHas(
        0, "Tarvik found at 10.77.0.2 (serial 1234, Brennix fw 1.1.1, fpga 9DC8, hw 0x5A10 — Q310)");
  }));
  EXPECT_DOUBLE_EQ(m.diag(bxdiag::kConnFirmware), 1.101);
  EXPECT_EQ(m.diagText(bxdiag::kConnFirmwareMinText), "1.00");
  EXPECT_EQ(m.diagText(bxdiag::kConnBoard), "Q310");
  EXPECT_EQ(m.diagText(bxdiag::kConnDeviceIp), "10.77.0.2");
  // The identified card's board, cut to the buffer.
  char board[16];
  EXPECT_EQ(bx_tarvik_detected_board(board, sizeof board), 4);
  EXPECT_STREQ(board, "Q310");
  char small[4];
  EXPECT_EQ(bx_tarvik_detected_board(small, sizeof small), 3);
  EXPECT_STREQ(small, "Q31");
  EXPECT_EQ(bx_tarvik_detected_board(nullptr, 8), 0);
  EXPECT_EQ(bx_tarvik_detected_board(board, 0), 0);
}

TEST_F(DriverNetns, TheOtherGenerationsKeyIsRefusedAfterAScan) {
  SimCard card;
  ASSERT_TRUE(card.start("10.77.0.2", 62095)) << card.error();
  card.set_other_key(true);
  {
    Machine m(scanProfile(), linkedApi());
    m.start();
    ASSERT_TRUE(waitFor([&] { return count(m, 21009, "") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(count(m, 21009, ""), 1);
    const auto& line = m.ring();
    bool named = false;
    for (const auto& e : line)
      named |= e.code == 21009 && e.message.find("(session key 0x3A9D0C41)") != std::string::npos;
    EXPECT_TRUE(named);
    uint64_t misc = 0;
    card.inspect([&](const bx::simcard::CardCore& c) { misc = c.received_of(bxtarvik::msg::MISC_CONFIG); });
    EXPECT_EQ(misc, 0u);
    EXPECT_EQ(m.diag(bxdiag::kConnState), 0);
  }
  // Without a scan the same card is taken at its configured address.
  Machine direct(scanProfile("\"discovery\": false, \"deviceIp\": \"10.77.0.2\""), linkedApi());
  direct.start();
  ASSERT_TRUE(waitFor([&] { return direct.diag(bxdiag::kConnState) == 1; }));
}

TEST_F(DriverNetns, DiscoverListsEveryCardByItsSender) {
  SimCardConfig liar, boot;
  liar.identify_address = "10.77.0.9";  // the card claims another address in its reply
  boot.bootloader = true;
  boot.serial = 3003;
  SimCard card2(liar), card3(boot);
  ASSERT_TRUE(card2.start("10.77.0.2", 62095)) << card2.error();
  ASSERT_TRUE(card3.start("10.77.0.3", 62095)) << card3.error();
  DiscoveredBoard entries[4];
  const auto before = std::chrono::steady_clock::now();
  // Waits long enough for both replies under sanitizers on a busy machine.
  const int n = bx_tarvik_discover(entries, 4, 1500);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(n, 2);
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(3500));  // generous under sanitizers; the figure is a benchmark's
  bool listed2 = false, listed3 = false;
  for (int i = 0; i < std::min(n, 4); ++i) {
    const std::string address = entries[i].address;
    if (address == "10.77.0.2") {
      listed2 = true;
      EXPECT_EQ(entries[i].serial, 1234u);
      EXPECT_EQ(entries[i].boardId, 0x5A10u);
      EXPECT_STREQ(entries[i].boardName, "Q310");
      EXPECT_EQ(entries[i].bootloader, 0u);
      EXPECT_EQ(entries[i].boardKnown, 1u);
    }
    if (address == "10.77.0.3") {
      listed3 = true;
      EXPECT_EQ(entries[i].bootloader, 1u);
    }
    EXPECT_NE(address, "10.77.0.9");
  }
  EXPECT_TRUE(listed2 && listed3);
  EXPECT_EQ(bx_tarvik_discover(nullptr, 4, 1500), 2);  // counted, nothing copied
}

}  // namespace
}  // namespace drivertest
