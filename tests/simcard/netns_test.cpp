// The simulated cards on a network of their own: a broadcast IDENTIFY is
// answered by every card, each from its own address. Runs only under
// tests/netns/run.sh, which makes the namespace; anywhere else it skips, so
// nothing is ever broadcast on the machine's real adapters.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "card_client.h"
#include "platform/network_adapters.h"
#include "sim_card.h"

namespace simtest {
namespace {

using bx::platform::UdpPeer;
using bx::platform::UdpSocket;

class SimCardNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* marked = std::getenv("BX_NETNS");
    if (marked == nullptr || bx::platform::network_namespace_id() != marked) {
      GTEST_SKIP() << "runs only inside the network namespace of tests/netns/run.sh";
    }
  }
};

TEST_F(SimCardNetns, AdaptersOfTheNamespace) {
  bool pc = false;
  for (const auto& a : bx::platform::list_adapters()) {
    if (a.address == "10.77.0.1") {
      pc = true;
      EXPECT_EQ(a.broadcast, "10.77.0.255");
      EXPECT_EQ(a.netmask, "255.255.255.0");
    }
  }
  EXPECT_TRUE(pc);
}

TEST_F(SimCardNetns, BroadcastIdentifyIsAnsweredByEveryCardFromItsOwnAddress) {
  bx::simcard::SimCardConfig c2, c3;
  c2.serial = 2002;
  c3.serial = 3003;
  c3.bootloader = true;
  bx::simcard::SimCard card2(c2), card3(c3);
  ASSERT_TRUE(card2.start("10.77.0.2", 62095)) << card2.error();
  ASSERT_TRUE(card3.start("10.77.0.3", 62095)) << card3.error();

  UdpSocket pc;
  ASSERT_TRUE(pc.open("10.77.0.1", 0, {.broadcast = true}));
  const Bytes request = identify();
  ASSERT_TRUE(pc.send_to(request.data(), request.size(), "10.77.0.255", 62095));

  std::set<uint32_t> serials;
  std::set<std::string> senders;
  uint8_t buffer[1400];
  for (int i = 0; i < 50 && serials.size() < 2; ++i) {
    UdpPeer from;
    const int n = pc.recv_from(buffer, sizeof(buffer), 100, &from);
    if (n < 32) continue;
    const Bytes reply(buffer, buffer + n);
    ASSERT_EQ(u32(reply, 4), 0x9091u | kReply);
    EXPECT_EQ(from.port, 62095);
    senders.insert(from.address_text());
    serials.insert(u32(reply, 16));
    if (u32(reply, 16) == 2002) {
      EXPECT_EQ((Bytes(reply.begin() + 8, reply.begin() + 12)), (Bytes{10, 77, 0, 2}));
      EXPECT_EQ(reply[31], 1);
    } else {
      EXPECT_EQ(reply[30], 0xAA);
      EXPECT_EQ(reply[31], 0x55);
    }
  }
  EXPECT_EQ(serials, (std::set<uint32_t>{2002, 3003}));
  EXPECT_EQ(senders, (std::set<std::string>{"10.77.0.2", "10.77.0.3"}));

  // The rest goes to the card's own address.
  const Bytes session = set_session_id(0x1235, 5);
  ASSERT_TRUE(pc.send_to(session.data(), session.size(), "10.77.0.2", 62095));
  UdpPeer from;
  int n = 0;
  for (int i = 0; i < 50 && n != 112; ++i) n = pc.recv_from(buffer, sizeof(buffer), 100, &from);
  ASSERT_EQ(n, 112);
  EXPECT_EQ(from.address_text(), "10.77.0.2");
  EXPECT_EQ(card2.counters().violations, 0u);
  EXPECT_EQ(card3.counters().sessions, 0u);
}

}  // namespace
}  // namespace simtest
