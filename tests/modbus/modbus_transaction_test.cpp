// Replies that do not fit their request, from a scripted peer: each is refused
// with a status that names the cause and never read past its end.
#include <gtest/gtest.h>

#include <memory>

#include "io/io_catalogue.h"
#include "modbus/modbus_device.h"
#include "modbus/modbus_test_support.h"
#include "modbus/tcp_peer.h"

namespace {

using bxtest::Bytes;
using bxtest::device_config;
using bxtest::point;
using bxtest::reply_frame;
using bxtest::ScriptedServer;
using bxtest::wait_for;

// The good reply to a read of one holding register, holding value.
Bytes good_read(const Bytes& request, uint16_t value) {
  // Function 3, a byte count of 2, then the value with its high byte first: 42 goes out as 0x00
  // 0x2A.
  return reply_frame(request,
                     {0x03, 0x02, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)});
}

// A started device wired to a scripted server, which must exist first because the configuration
// needs its port. The destructor stops the device while the server, BxIO and trace log it uses are
// still alive.
struct Peer {
  explicit Peer(ScriptedServer::Handler handler, int32_t timeoutMs = 300) : server(std::move(handler)) {
    auto config = device_config("Dev", server.port(), {point("h", ModbusTable::kHolding, 0)});
    config.timeoutMs = timeoutMs;
    device = std::make_unique<ModbusDevice>(std::move(config), &io, trace.sink());
    device->publish();
    device->start();
  }
  ~Peer() { device->stop(); }
  // Waits for the exact text, since the error is set while the test runs on.
  bool error_is(const std::string& text) {
    return wait_for([&] { return device->last_error() == text; });
  }

  // Members are destroyed in reverse order, so the device goes before the trace log and BxIO it
  // was given.
  ScriptedServer server;
  BxIO io;
  bxtest::TraceLog trace;
  std::unique_ptr<ModbusDevice> device;
};

struct RefusalCase {
  const char* what;
  std::function<Bytes(const Bytes&)> reply;
  const char* error;
};

TEST(ModbusTransaction, RepliesThatDoNotFitTheRequestAreRefused) {
  // Each case bends a good reply in one respect. A -1 keeps the request's own transaction or unit;
  // the last two arguments set the protocol and the announced length.
  const RefusalCase cases[] = {
      {"protocol 1",
       [](const Bytes& r) {
         return reply_frame(r, {0x03, 0x02, 0, 1}, -1, -1, 1);
       },
       "malformed reply frame"},
      {"length 1", [](const Bytes& r) { return reply_frame(r, {}, -1, -1, 0, 1); }, "malformed reply frame"},
      {"length 255", [](const Bytes& r) { return reply_frame(r, {0x03}, -1, -1, 0, 255); },
       "malformed reply frame"},
      {"header only", [](const Bytes& r) { return reply_frame(r, {}, -1, -1, 0, 5); }, "reply cut short"},
      {"other unit",
       [](const Bytes& r) {
         return reply_frame(r, {0x03, 0x02, 0, 1}, -1, 9);
       },
       "reply from unit 9, expected unit 1"},
      {"other function",
       [](const Bytes& r) {
         return reply_frame(r, {0x04, 0x02, 0, 1});
       },
       "reply is for function 4"},
      {"surplus bytes",
       [](const Bytes& r) {
         // Expected are four bytes: function, byte count and two of data. The two extra ones make
         // six.
         return reply_frame(r, {0x03, 0x02, 0, 1, 0xEE, 0xEE});
       },
       "reply has 6 bytes, expected 4"},
      {"short data",
       [](const Bytes& r) {
         // The frame length fits the three bytes sent, but the byte count promises two data bytes
         // and only one follows.
         return reply_frame(r, {0x03, 0x02, 0});
       },
       "bad byte count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer([&](const Bytes& request) { return ScriptedServer::Answer{c.reply(request)}; });
    EXPECT_TRUE(peer.error_is(c.error)) << "got: " << peer.device->last_error();
    // Four of the replies carry the value 1, so a zero here shows that refused data did not reach
    // the point.
    EXPECT_EQ(peer.io.find_point("Dev", "h")->read(), 0.0);
    EXPECT_NE(peer.device->current_state(), ModbusDeviceState::kOnline);
  }
}

// Both replies go out in one send, the stale one first, so the device must find where the first
// frame ends to reach the second. Request 1 gets reply 101 with value 111, then reply 1 with value
// 42.
TEST(ModbusTransaction, AStaleReplyIsDroppedAndTheRightOneAccepted) {
  Peer peer([](const Bytes& request) {
    const int id = (request[0] << 8) | request[1];
    Bytes both = good_read(request, 111);
    both[0] = static_cast<uint8_t>(((id + 100) >> 8) & 0xFF);
    both[1] = static_cast<uint8_t>((id + 100) & 0xFF);
    const Bytes right = good_read(request, 42);
    both.insert(both.end(), right.begin(), right.end());
    return ScriptedServer::Answer{both};
  });
  ASSERT_TRUE(wait_for([&] { return peer.io.find_point("Dev", "h")->read() == 42.0; }));
  // Dropping a stale reply does not count as an error.
  EXPECT_EQ(peer.device->error_count(), 0.0);
}

TEST(ModbusTransaction, OnlyStaleRepliesEndInATimeOutThatSaysSo) {
  Peer stale(
      [](const Bytes& request) {
        Bytes reply = good_read(request, 1);
        // Flipping bits in the low byte gives an id that cannot match the request: 0x01 becomes
        // 0x54.
        reply[1] ^= 0x55;
        return ScriptedServer::Answer{reply};
      },
      100);
  ASSERT_TRUE(wait_for([&] {
    // Only the start of the text is compared; what follows about the ignored reply is left open.
    return stale.device->last_error().rfind("no reply within 100 ms (ignored a reply", 0) == 0;
  })) << stale.device->last_error();
}

TEST(ModbusTransaction, ADeviceThatHangsUpIsALostLink) {
  Peer peer([](const Bytes&) { return ScriptedServer::Answer{{}, true}; });
  EXPECT_TRUE(peer.error_is("connection closed by the device")) << peer.device->last_error();
  // The log line follows the error text; wait for it rather than race it.
  const std::string lost = "link lost - connection closed by the device (reconnecting)";
  ASSERT_TRUE(wait_for([&] { return peer.trace.count_containing(lost) >= 1; })) << peer.trace.joined();
  EXPECT_EQ(peer.trace.count_containing(lost), 1);
}

// Reads succeed and every other function gets exception 0x04, so the errors counted come from the
// write alone.
TEST(ModbusTransaction, WriteExceptionsCountEveryTimeAndLogOncePerFiveSeconds) {
  Peer peer([](const Bytes& request) {
    if (request[7] == 0x03) return ScriptedServer::Answer{good_read(request, 0)};
    // An exception reply repeats the function code with its top bit set, for example 0x06 as 0x86.
    return ScriptedServer::Answer{reply_frame(request, {static_cast<uint8_t>(request[7] | 0x80), 0x04})};
  });
  ASSERT_TRUE(wait_for([&] { return peer.device->current_state() == ModbusDeviceState::kOnline; }));
  ASSERT_TRUE(wait_for([&] { return peer.device->poll_count() >= 1; }));
  peer.io.find_point("Dev", "h")->write(5);
  // One write() leads to at least four errors, so the device sends a refused write again.
  ASSERT_TRUE(wait_for([&] { return peer.device->error_count() >= 4; }));
  EXPECT_EQ(peer.device->last_error(), "write holding 0 (h): Server device failure (0x04)");
  EXPECT_EQ(peer.trace.count_containing("write holding 0 (h)"), 1) << peer.trace.joined();
  // An exception is still an answer, so the link stays online.
  EXPECT_EQ(peer.device->current_state(), ModbusDeviceState::kOnline);
  // The server keeps answering reads with 0, yet the point holds the value written.
  EXPECT_DOUBLE_EQ(peer.io.find_point("Dev", "h")->read(), 5.0);
}

}  // namespace
