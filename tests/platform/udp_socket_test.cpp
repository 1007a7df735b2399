/*
 * Exercises the IPv4 text helpers, the UDP socket wrapper and the adapter list against the
 * system's real network stack, with the datagrams sent over loopback. Sockets are mostly bound to
 * port 0, so the system picks a free port, and the tests read it back through local() to address
 * their datagrams. Results are judged by the return value (a byte count, kTimedOut or kFailed)
 * together with last_error(), which holds errno values. Each socket test opens its own sockets, so
 * the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/network_adapters.h"
#include "platform/udp_socket.h"

namespace bp = bx::platform;

namespace {

// Upper bound for waits that should succeed. Loopback normally delivers at once, so the full time
// is spent only when something has failed.
constexpr int kDeadlineMs = 5000;

TEST(PlatformIpv4, ParsesOnlyStrictDottedQuads) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  const Case cases[] = {
      {"127.0.0.1", true, 0x7F000001},
      {"10.77.0.255", true, 0x0A4D00FF},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"192.168.1.300", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1.2.3.", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"1..3.4", false, 0},
      {"01.2.3.4", false, 0},
      {"1.2.3.0004", false, 0},
      {"-1.2.3.4", false, 0},
      {"", false, 0},
      {"localhost", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(bp::parse_ipv4(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
      EXPECT_EQ(bp::format_ipv4(value), c.text);
    }
  }
}

TEST(PlatformIpv4, DirectedBroadcastOfAddressAndMask) {
  uint32_t a = 0, m = 0;
  ASSERT_TRUE(bp::parse_ipv4("192.168.10.20", &a));
  ASSERT_TRUE(bp::parse_ipv4("255.255.255.0", &m));
  EXPECT_EQ(bp::format_ipv4(bp::directed_broadcast(a, m)), "192.168.10.255");
  ASSERT_TRUE(bp::parse_ipv4("10.1.2.3", &a));
  ASSERT_TRUE(bp::parse_ipv4("255.0.0.0", &m));
  EXPECT_EQ(bp::format_ipv4(bp::directed_broadcast(a, m)), "10.255.255.255");
}

TEST(PlatformUdp, OpenBindsOrLeavesTheSocketClosed) {
  bp::UdpSocket s;
  ASSERT_TRUE(s.open("", 0));
  EXPECT_TRUE(s.is_open());
  // Port 0 was only the request; local() has to report the port actually bound.
  EXPECT_NE(s.local().port, 0);
  EXPECT_EQ(s.last_error(), 0);

  // A failed re-open closes the socket it had.
  EXPECT_FALSE(s.open("192.168.1.300", 0));
  EXPECT_FALSE(s.is_open());
  EXPECT_EQ(s.last_error(), EADDRNOTAVAIL);
  EXPECT_EQ(s.local().port, 0);

  // A port already bound without address reuse.
  bp::UdpSocket a, b;
  ASSERT_TRUE(a.open("127.0.0.1", 0));
  EXPECT_FALSE(b.open("127.0.0.1", a.local().port));
  EXPECT_EQ(b.last_error(), EADDRINUSE);
  EXPECT_FALSE(b.last_error_text().empty());
}

TEST(PlatformUdp, ReuseLetsAWildcardAndASpecificBindShareAPort) {
  bp::UdpSocket specific, wildcard;
  // The specific socket goes first because its system-chosen port is then given to the wildcard.
  // Both ask for reuse, as Linux requires it of each socket sharing the port.
  ASSERT_TRUE(specific.open("127.0.0.1", 0, {.reuse_address = true}));
  ASSERT_TRUE(wildcard.open("", specific.local().port, {.reuse_address = true}));
}

TEST(PlatformUdp, DatagramCarriesItsSender) {
  bp::UdpSocket rx, tx;
  ASSERT_TRUE(rx.open("127.0.0.1", 0));
  ASSERT_TRUE(tx.open("127.0.0.1", 0));
  const char hello[] = "hello";
  ASSERT_TRUE(tx.send_to(hello, 5, "127.0.0.1", rx.local().port));
  char buffer[64] = {};
  std::string from;
  uint16_t port = 0;
  ASSERT_EQ(rx.recv_from(buffer, sizeof(buffer), kDeadlineMs, &from, &port), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(port, tx.local().port);

  // Back to the sender by its peer record.
  bp::UdpPeer peer;
  // The peer record uses the same byte layout as parse_ipv4, so 0x7F000001 is 127.0.0.1.
  ASSERT_TRUE(rx.send_to("back", 4, bp::UdpPeer{0x7F000001, tx.local().port}));
  ASSERT_EQ(tx.recv_from(buffer, sizeof(buffer), kDeadlineMs, &peer), 4);
  EXPECT_EQ(peer, (bp::UdpPeer{0x7F000001, rx.local().port}));
}

TEST(PlatformUdp, SendRefusals) {
  bp::UdpSocket s;
  EXPECT_FALSE(s.send_to("x", 1, "127.0.0.1", 9));  // closed
  ASSERT_TRUE(s.open("127.0.0.1", 0));
  EXPECT_FALSE(s.send_to("x", 1, "", 9));
  // A refusal need not set an error: this stays 0 after the successful open, while the octet 256
  // below gives EADDRNOTAVAIL. Callers must go by the return value.
  EXPECT_EQ(s.last_error(), 0);
  EXPECT_FALSE(s.send_to("x", 1, "10.0.0.256", 9));
  EXPECT_EQ(s.last_error(), EADDRNOTAVAIL);
}

TEST(PlatformUdp, ReceiveTimesOutAfterTheWaitAndFailsWhenClosed) {
  bp::UdpSocket s;
  char buffer[16];
  EXPECT_EQ(s.recv_from(buffer, sizeof(buffer), 10), bp::UdpSocket::kFailed);
  ASSERT_TRUE(s.open("127.0.0.1", 0));
  const int64_t t0 = bp::monotonic_ns();
  EXPECT_EQ(s.recv_from(buffer, sizeof(buffer), 150), bp::UdpSocket::kTimedOut);
  // The wait is 150,000,000 ns; the check tolerates one that ends up to 1 ms early.
  EXPECT_GE(bp::monotonic_ns() - t0, 149'000'000);
  EXPECT_EQ(s.try_recv_from(buffer, sizeof(buffer)), bp::UdpSocket::kTimedOut);
}

// A datagram read late still tells when it came: on the monotonic clock,
// after it was sent, before it was seen queued. The kernel may switch its
// stamping on a moment after the first call; until then a datagram is
// stamped when it is read, so the check is tried again until a deadline.
TEST(PlatformUdp, ArrivalTimeIsWhenTheDatagramCameNotWhenItWasRead) {
  bp::UdpSocket rx, tx;
  char buffer[8];
  EXPECT_EQ(rx.last_arrival_ns(), 0);  // closed
  ASSERT_TRUE(rx.open("127.0.0.1", 0));
  ASSERT_TRUE(tx.open("127.0.0.1", 0));
  EXPECT_EQ(rx.last_arrival_ns(), 0);  // nothing received yet
  // Widened before multiplying, since 5000 * 1,000,000 is 5,000,000,000 and overflows a 32-bit
  // int.
  const int64_t deadline = bp::monotonic_ns() + int64_t{kDeadlineMs} * 1'000'000;
  bool stamped = false;
  while (!stamped && bp::monotonic_ns() < deadline) {
    const int64_t sent = bp::monotonic_ns();
    ASSERT_TRUE(tx.send_to("late", 4, "127.0.0.1", rx.local().port));
    ASSERT_EQ(rx.wait_readable(kDeadlineMs), 1);
    const int64_t queued = bp::monotonic_ns();
    // Separates arrival from reading. A stamp taken at the read would fall about 50 ms after
    // queued, well past the 1 ms allowance below, so the loop would try again.
    bp::sleep_ms(50);
    ASSERT_EQ(rx.recv_from(buffer, sizeof(buffer), kDeadlineMs), 4);
    const int64_t arrival = rx.last_arrival_ns();
    EXPECT_GE(arrival, sent - 1'000'000);  // the wall clock reads with microsecond grain
    stamped = arrival <= queued + 1'000'000;
  }
  EXPECT_TRUE(stamped) << "every datagram was stamped when it was read";
}

TEST(PlatformUdp, OversizeDatagramIsAnErrorAndIsGone) {
  bp::UdpSocket rx, tx;
  ASSERT_TRUE(rx.open("127.0.0.1", 0));
  ASSERT_TRUE(tx.open("127.0.0.1", 0));
  unsigned char big[100] = {};
  ASSERT_TRUE(tx.send_to(big, sizeof(big), "127.0.0.1", rx.local().port));
  unsigned char small[64];
  EXPECT_EQ(rx.recv_from(small, sizeof(small), kDeadlineMs), bp::UdpSocket::kFailed);
  EXPECT_EQ(rx.last_error(), EMSGSIZE);
  // The failed read consumed the datagram, so retrying with a larger buffer cannot recover it.
  EXPECT_EQ(rx.try_recv_from(small, sizeof(small)), bp::UdpSocket::kTimedOut);

  // Exactly the buffer's size is fine.
  ASSERT_TRUE(tx.send_to(big, sizeof(small), "127.0.0.1", rx.local().port));
  EXPECT_EQ(rx.recv_from(small, sizeof(small), kDeadlineMs), static_cast<int>(sizeof(small)));
}

TEST(PlatformUdp, DrainDiscardsEverythingQueued) {
  bp::UdpSocket rx, marker, tx;
  ASSERT_TRUE(rx.open("127.0.0.1", 0));
  ASSERT_TRUE(marker.open("127.0.0.1", 0));
  ASSERT_TRUE(tx.open("127.0.0.1", 0));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send_to("abc", 3, "127.0.0.1", rx.local().port));
  // Loopback keeps order: once the marker sent afterwards is in, so are the three.
  ASSERT_TRUE(tx.send_to("m", 1, "127.0.0.1", marker.local().port));
  // A readable rx proves only that the first of the three is in. Without the marker, drain() could
  // run too early and a late datagram would fail the last check.
  ASSERT_EQ(marker.wait_readable(kDeadlineMs), 1);
  ASSERT_EQ(rx.wait_readable(kDeadlineMs), 1);
  rx.drain();
  char buffer[8];
  EXPECT_EQ(rx.try_recv_from(buffer, sizeof(buffer)), bp::UdpSocket::kTimedOut);
}

TEST(PlatformUdp, WaitAnyTellsWhichSocketIsReady) {
  bp::UdpSocket a, b, closed;
  ASSERT_TRUE(a.open("127.0.0.1", 0));
  ASSERT_TRUE(b.open("127.0.0.1", 0));
  bp::UdpSocket* sockets[] = {&a, &b, &closed};
  // Left uninitialised, so the checks below rely on wait_any writing all three entries, the closed
  // socket's included.
  bool ready[3];
  EXPECT_EQ(bp::UdpSocket::wait_any(sockets, ready, 3, 0), 0);
  ASSERT_TRUE(a.send_to("x", 1, "127.0.0.1", b.local().port));
  ASSERT_EQ(bp::UdpSocket::wait_any(sockets, ready, 3, kDeadlineMs), 1);
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);
  EXPECT_FALSE(ready[2]);
}

TEST(PlatformUdp, MovedSocketKeepsItsBinding) {
  bp::UdpSocket a;
  ASSERT_TRUE(a.open("127.0.0.1", 0));
  const uint16_t port = a.local().port;
  bp::UdpSocket b(std::move(a));
  EXPECT_FALSE(a.is_open());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(b.local().port, port);
  bp::UdpSocket c;
  c = std::move(b);
  EXPECT_EQ(c.local().port, port);
  EXPECT_TRUE(c.set_broadcast(true));
  // The binding now belongs to c, so b acts as a closed socket and refuses the option.
  EXPECT_FALSE(b.set_broadcast(true));  // NOLINT(bugprone-use-after-move)
}

TEST(PlatformAdapters, ListHasParseableAddressesAndTheirBroadcasts) {
  const auto adapters = bp::list_adapters();
  // An empty list passes, so a machine without usable adapters does not fail here.
  for (const auto& a : adapters) {
    uint32_t address = 0, mask = 0, broadcast = 0;
    ASSERT_TRUE(bp::parse_ipv4(a.address, &address)) << a.address;
    ASSERT_TRUE(bp::parse_ipv4(a.netmask, &mask)) << a.netmask;
    ASSERT_TRUE(bp::parse_ipv4(a.broadcast, &broadcast)) << a.broadcast;
    EXPECT_NE(address, 0u);
    EXPECT_EQ(broadcast, bp::directed_broadcast(address, mask));
  }
  EXPECT_FALSE(bp::network_namespace_id().empty());
}

}  // namespace
