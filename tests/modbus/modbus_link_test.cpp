/*
 * Drives ModbusLink over real sockets, with raw bytes from a test listener instead of a Modbus
 * server. A link is connected, sends and receives exact byte counts, and is closed; each failure
 * leaves a text in lastError(). recv_exact() tells three outcomes apart: the byte count, 0 for a
 * time-out and -1 when there is no connection. A successful connect clears the text, while a
 * successful transfer or close() leaves it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "modbus/modbus_link.h"
#include "modbus/tcp_peer.h"
#include "platform/tcp_socket.h"

namespace {

using bxtest::Bytes;
using bxtest::TcpListener;

TEST(ModbusLink, ConnectFailuresNameTheirCause) {
  ModbusLink link;
  EXPECT_FALSE(link.connect("no-such-host.invalid", 502, 500, nullptr));
  EXPECT_EQ(link.lastError(), "cannot resolve 'no-such-host.invalid'");
  EXPECT_FALSE(link.is_open());

  uint16_t closedPort;
  {
    // Closing this listener at the end of the block frees a port that then refuses connections.
    TcpListener gone;
    closedPort = gone.port();
  }
  EXPECT_FALSE(link.connect("127.0.0.1", closedPort, 500, nullptr));
  EXPECT_EQ(link.lastError(), "connection refused");
  EXPECT_FALSE(link.is_open());
}

TEST(ModbusLink, ExchangesBytesAndKeepsOlderErrors) {
  TcpListener listener;
  ModbusLink link;
  EXPECT_FALSE(link.send_all(reinterpret_cast<const uint8_t*>("x"), 1, 100));
  EXPECT_EQ(link.lastError(), "not connected");
  uint8_t buffer[16] = {};
  EXPECT_EQ(link.recv_exact(buffer, 7, 100), -1);
  EXPECT_EQ(link.lastError(), "not connected");

  ASSERT_TRUE(link.connect("localhost", listener.port(), 1000, nullptr)) << link.lastError();
  EXPECT_EQ(link.lastError(), "");
  const int peer = listener.accept(5000);
  ASSERT_GE(peer, 0);

  // Only 3 of 7 bytes arrive: a time-out, and the partial bytes go with it.
  bxtest::send_bytes(peer, {1, 2, 3});
  // The result is 0, not 3, and the link stays usable afterwards.
  EXPECT_EQ(link.recv_exact(buffer, 7, 200), 0);
  EXPECT_EQ(link.lastError(), "no reply within 200 ms");

  const uint8_t out[] = {9, 8, 7};
  EXPECT_TRUE(link.send_all(out, 3, 1000));
  EXPECT_EQ(bxtest::read_bytes(peer, 3, 5000), (Bytes{9, 8, 7}));
  bxtest::send_bytes(peer, {4, 5});
  EXPECT_EQ(link.recv_exact(buffer, 2, 1000), 2);
  // The first byte is 4, not 1, so nothing of the timed-out read was left for this one.
  EXPECT_EQ(buffer[0], 4);
  EXPECT_EQ(link.lastError(), "no reply within 200 ms");  // success leaves it

  bxtest::close_fd(peer);
  EXPECT_EQ(link.recv_exact(buffer, 7, 1000), -1);
  EXPECT_EQ(link.lastError(), "connection closed by the device");
  link.close();
  EXPECT_FALSE(link.is_open());
  EXPECT_EQ(link.lastError(), "connection closed by the device");
}

// A listener whose accept queue is full leaves further connects pending, as a
// host that never answers does.
TEST(ModbusLink, PendingConnectTimesOutOrIsAbandoned) {
  TcpListener listener(0, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) fillers.push_back(bxtest::connect_plain(listener.port()));
  // Lets the fillers settle in the queue before the link under test tries to connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  ModbusLink link;
  // How many connects fit beyond the backlog depends on the kernel; if this one completes, no
  // pending connect can be tested.
  if (link.connect("127.0.0.1", listener.port(), 300, nullptr)) {
    for (int fd : fillers) bxtest::close_fd(fd);
    GTEST_SKIP() << "this kernel completed a connect beyond the backlog";
  }
  EXPECT_EQ(link.lastError(), "connect timed out after 300 ms");
  EXPECT_FALSE(link.is_open());

  std::atomic<bool> abort{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    abort.store(true);
  });
  // With a limit of ten minutes, only the flag set after 100 ms can end this call in reasonable
  // time.
  EXPECT_FALSE(link.connect("127.0.0.1", listener.port(), 600000, &abort));
  setter.join();
  // An abandoned connect reports the same text as a time-out, quoting the configured limit and not
  // the time that passed.
  EXPECT_EQ(link.lastError(), "connect timed out after 600000 ms");
  for (int fd : fillers) bxtest::close_fd(fd);
}

TEST(ModbusLink, SocketErrorTexts) {
  EXPECT_EQ(bx::platform::socket_error_text(ECONNREFUSED), "connection refused");
  EXPECT_EQ(bx::platform::socket_error_text(ECONNRESET), "connection reset by the device");
  EXPECT_EQ(bx::platform::socket_error_text(EHOSTUNREACH), "host unreachable");
  EXPECT_EQ(bx::platform::socket_error_text(ETIMEDOUT), "timed out");
  // An error without its own text falls back to its number and a text in brackets. Only the start
  // is compared, since the number and the system's wording differ between platforms.
  EXPECT_EQ(bx::platform::socket_error_text(EAGAIN).rfind("socket error " + std::to_string(EAGAIN) + " (", 0),
            0u);
}

}  // namespace
