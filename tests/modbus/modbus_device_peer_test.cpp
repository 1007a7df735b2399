// The poll thread against an independent Modbus TCP server (libmodbus).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>

#include "io/io_catalogue.h"
#include "modbus/libmodbus_server.h"
#include "modbus/modbus_device.h"
#include "modbus/modbus_test_support.h"
#include "modbus/tcp_peer.h"

namespace {

using bxtest::bit_point;
using bxtest::device_config;
using bxtest::point;
using bxtest::wait_for;

// Each test gets its own server, pin catalogue, trace log and at most one device. The device is
// declared last and so destroyed first, while the catalogue and the trace sink it was given still
// exist; keep that order.
class ModbusDevicePeer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  // Builds and publishes the device but leaves start() to the test, so registers can be preset
  // before the first poll and pins can be looked up at once. Call it before pin(), value(), diag()
  // or online(), which all go through the device pointer.
  ModbusDevice& make(ModbusDeviceConfig config) {
    device = std::make_unique<ModbusDevice>(std::move(config), &io, trace.sink());
    device->publish();
    return *device;
  }
  // The name must be one the device published: value() and the tests use the result without a null
  // check.
  BxIOPoint* pin(const std::string& name) { return io.find_point(device->device_name(), name); }
  double value(const std::string& name) { return pin(name)->read(); }
  std::string diag_text(const std::string& key) { return io.diag_get_text(device->status_key(key)); }
  double diag(const std::string& key) { return io.diag_get(device->status_key(key)); }
  bool online() { return device->current_state() == ModbusDeviceState::kOnline; }
  // Two completed cycles after now: everything changed before has been seen.
  void settle() {
    // One more count would not be enough: the cycle under way may have read a register just before
    // the test changed it. From a count of 5 the wait ends at 7, and the cycle behind the second
    // step began after the call. A time-out here fails the test but returns only from settle(), so
    // the test body goes on.
    const double start = device->poll_count();
    ASSERT_TRUE(wait_for([&] { return device->poll_count() >= start + 2; })) << trace.joined();
  }

  bxtest::LibmodbusServer server;
  BxIO io;
  bxtest::TraceLog trace;
  std::unique_ptr<ModbusDevice> device;
};

TEST_F(ModbusDevicePeer, PinsFollowEveryTableAndValueType) {
  // A raw 0xFFFF is -1 as a signed 16-bit value, and -1 * 0.5 + 10 gives the 9.5 expected below.
  ModbusPoint scaled = point("scaled", ModbusTable::kHolding, 0, ModbusValueType::kS16);
  scaled.scale = 0.5;
  scaled.offset = 10;
  ModbusPoint readOnly = point("u32", ModbusTable::kHolding, 2, ModbusValueType::kU32);
  readOnly.readOnly = true;
  make(device_config(
      "Dev", server.port(),
      {scaled, readOnly, point("f", ModbusTable::kInput, 10, ModbusValueType::kFloat),
       point("s32", ModbusTable::kInput, 20, ModbusValueType::kS32), point("c", ModbusTable::kCoil, 7),
       point("d", ModbusTable::kDiscrete, 40), bit_point("b15", 30, 15)}));
  server.set_holding(0, 0xFFFF);
  // The high word comes first by default: 0x0001 in register 2 and 0x0002 in register 3 make
  // 0x00010002, which is 65538.
  server.set_holding(2, 0x0001);
  server.set_holding(3, 0x0002);
  // 3.5f has the bit pattern 0x40600000, so register 10 gets 0x4060 and register 11 gets 0.
  const uint32_t pi = std::bit_cast<uint32_t>(3.5f);
  server.set_input(10, static_cast<uint16_t>(pi >> 16));
  server.set_input(11, static_cast<uint16_t>(pi & 0xFFFF));
  // The two words form 0xFFFFFFFE, which is -2 as a signed 32-bit value.
  server.set_input(20, 0xFFFF);
  server.set_input(21, 0xFFFE);
  server.set_coil(7, true);
  server.set_discrete(40, true);
  // 0x8000 has only bit 15 set, the one that pin b15 picks out of register 30.
  server.set_holding(30, 0x8000);

  device->start();
  ASSERT_TRUE(wait_for([&] { return online(); })) << trace.joined();
  settle();
  EXPECT_DOUBLE_EQ(value("Online"), 1.0);
  EXPECT_DOUBLE_EQ(value("scaled"), 9.5);
  EXPECT_DOUBLE_EQ(value("u32"), 65538.0);
  EXPECT_DOUBLE_EQ(value("f"), 3.5);
  EXPECT_DOUBLE_EQ(value("s32"), -2.0);
  EXPECT_DOUBLE_EQ(value("c"), 1.0);
  EXPECT_DOUBLE_EQ(value("d"), 1.0);
  EXPECT_DOUBLE_EQ(value("b15"), 1.0);

  // Changes on the device side reach pins nobody has touched.
  server.set_input(20, 0);
  // The two halves are set one after the other, so a poll in between may see 0x0000FFFE, or 65534.
  // settle() waits past such a torn value before the 7 is checked.
  server.set_input(21, 7);
  server.set_discrete(40, false);
  // 4 * 0.5 + 10 gives 12.
  server.set_holding(0, 4);
  server.set_coil(7, false);
  settle();
  EXPECT_DOUBLE_EQ(value("s32"), 7.0);
  EXPECT_DOUBLE_EQ(value("d"), 0.0);
  EXPECT_DOUBLE_EQ(value("scaled"), 12.0);
  EXPECT_DOUBLE_EQ(value("c"), 0.0);
  EXPECT_EQ(diag_text("stateText"), "online");
  EXPECT_EQ(diag_text("endpoint"), "127.0.0.1:" + std::to_string(server.port()) + " (unit 1)");
  EXPECT_GE(diag("polls"), 2.0);
  EXPECT_EQ(diag("errors"), 0.0);
}

TEST_F(ModbusDevicePeer, LittleWordOrderReadsAndWrites) {
  auto config = device_config("Dev", server.port(),
                              {point("f", ModbusTable::kHolding, 50, ModbusValueType::kFloat),
                               point("s", ModbusTable::kHolding, 60, ModbusValueType::kS32)});
  // The low word now sits in the lower register: 0x0000 in 50 and 0x3F80 in 51 make 0x3F800000,
  // which is 1.0f.
  config.wordOrder = ModbusWordOrder::kLittle;
  make(std::move(config));
  server.set_holding(50, 0x0000);
  server.set_holding(51, 0x3F80);
  device->start();
  ASSERT_TRUE(wait_for([&] { return online(); }));
  settle();
  EXPECT_DOUBLE_EQ(value("f"), 1.0);
  // -2 is 0xFFFFFFFE, so the low word 0xFFFE must land in register 60 and 0xFFFF in 61.
  pin("s")->write(-2);
  pin("f")->write(-0.25);
  ASSERT_TRUE(wait_for([&] { return server.holding(60) == 0xFFFE && server.holding(61) == 0xFFFF; }));
  const uint32_t quarter = std::bit_cast<uint32_t>(-0.25f);
  // -0.25f is 0xBE800000. Its low word is 0, which register 50 held from the start, so only the
  // 0xBE80 in register 51 can show that the write has arrived.
  ASSERT_TRUE(wait_for([&] { return server.holding(51) == (quarter >> 16); }));
  EXPECT_EQ(server.holding(50), quarter & 0xFFFF);
}

TEST_F(ModbusDevicePeer, WritesReachTheServerAndBitsShareOneRegister) {
  ModbusPoint scaled = point("u16", ModbusTable::kHolding, 5);
  // Writing divides by the scale and rounds: 12.34 / 0.1 is 123.4, stored as 123. Reading that
  // back would give 12.3, so a pin still at 12.34 shows that the rounded value did not replace the
  // command.
  scaled.scale = 0.1;
  make(device_config("Dev", server.port(),
                     {scaled, point("u32", ModbusTable::kHolding, 8, ModbusValueType::kU32),
                      point("c", ModbusTable::kCoil, 3), bit_point("b0", 20, 0), bit_point("b3", 20, 3)}));
  server.set_holding(20, 0x0102);  // bit 1 and bit 8 belong to nobody here
  // This sets the high word of the 32-bit value, so the pin reads 1 * 65536.
  server.set_holding(8, 0x0001);
  device->start();
  ASSERT_TRUE(wait_for([&] { return online(); }));
  settle();
  EXPECT_DOUBLE_EQ(value("u32"), 65536.0 * 1);
  const int before = server.requests();

  pin("u16")->write(12.34);
  pin("c")->write(1);
  pin("b0")->write(1);
  pin("b3")->write(1);
  pin("u32")->write(-1);  // clamps to 0
  ASSERT_TRUE(wait_for([&] { return server.holding(5) == 123; }));
  ASSERT_TRUE(wait_for([&] { return server.coil(3); }));
  // The bits are merged into what the register holds: 0x0102 with bit 0 (0x0001) and bit 3
  // (0x0008) added is 0x010B. A write built from the two pins alone would give 0x0009 and lose the
  // bits nobody here owns.
  ASSERT_TRUE(wait_for([&] { return server.holding(20) == 0x010B; }));
  ASSERT_TRUE(wait_for([&] { return server.holding(8) == 0 && server.holding(9) == 0; }));
  settle();
  // The pins keep what was commanded; no write repeats once the device holds it.
  EXPECT_DOUBLE_EQ(value("u16"), 12.34);
  const int quiet = server.requests();
  const double quietPolls = device->poll_count();
  // The span must be long enough for extra writes to outgrow the allowance of two cycles. After 12
  // cycles the limit is 3 * 14 = 42 requests, while one write in each cycle would make 4 * 12 =
  // 48.
  ASSERT_TRUE(wait_for([&] { return device->poll_count() >= quietPolls + 12; }));
  // Three reads a cycle (coils, holding 5..9, holding 20) and no writes; a
  // cycle may be under way at either end. A write every cycle would exceed it.
  const double cycles = device->poll_count() - quietPolls + 2;
  EXPECT_LE(server.requests() - quiet, 3 * cycles) << "idle cycles must not write";
  EXPECT_GT(quiet, before);

  // The device's own change is adopted by a pin with nothing pending.
  server.set_holding(5, 77);
  // 77 * 0.1 is not exactly 7.7 in binary floating point, hence the tolerance.
  ASSERT_TRUE(wait_for([&] { return std::fabs(value("u16") - 7.7) < 1e-9; }));
}

TEST_F(ModbusDevicePeer, ThePinWinsOverASimultaneousDeviceChange) {
  make(device_config("Dev", server.port(), {point("h", ModbusTable::kHolding, 1)}));
  device->start();
  ASSERT_TRUE(wait_for([&] { return online(); }));
  settle();
  // No wait separates the two changes. Whether a poll slips in between or the next cycle meets
  // both at once, 42 must be the value that stays.
  server.set_holding(1, 500);
  pin("h")->write(42);
  ASSERT_TRUE(wait_for([&] { return server.holding(1) == 42; }));
  settle();
  EXPECT_DOUBLE_EQ(value("h"), 42.0);
  // Once pin and register agree on 42 nothing is pending, so a later change in the device is taken
  // over instead of being written back.
  server.set_holding(1, 9);
  ASSERT_TRUE(wait_for([&] { return value("h") == 9.0; }));
}

TEST_F(ModbusDevicePeer, ReadOnlyPinsAreNeverWrittenAndReadsOverwriteThem) {
  // Two ways to keep a point from being written: exposing a holding register as an input, which
  // changes the pin's kind, and the readOnly flag, which leaves the coil's pin an output.
  ModbusPoint asInput = point("in", ModbusTable::kHolding, 3);
  asInput.expose = ModbusExpose::kInput;
  ModbusPoint locked = point("locked", ModbusTable::kCoil, 2);
  locked.readOnly = true;
  make(device_config("Dev", server.port(), {asInput, locked}));
  server.set_holding(3, 17);
  server.set_coil(2, true);
  device->start();
  ASSERT_TRUE(wait_for([&] { return online(); }));
  settle();
  EXPECT_EQ(pin("in")->kind(), kBxIOInput);
  EXPECT_EQ(pin("locked")->kind(), kBxIOOutput);
  // The catalogue accepts these writes, so the pins may hold the wrong values for a moment; the
  // next reads put 17 and 1 back.
  pin("in")->write(99);
  pin("locked")->write(0);
  settle();
  EXPECT_EQ(server.holding(3), 17);
  EXPECT_TRUE(server.coil(2));
  EXPECT_DOUBLE_EQ(value("in"), 17.0);
  EXPECT_DOUBLE_EQ(value("locked"), 1.0);
  device->stop();  // safe-off leaves them alone too
  EXPECT_EQ(server.holding(3), 17);
  EXPECT_TRUE(server.coil(2));
}

TEST_F(ModbusDevicePeer, ExceptionRepliesAreCountedAndLoggedOnce) {
  make(device_config("Dev", server.port(),
                     {point("ok", ModbusTable::kHolding, 1), point("far", ModbusTable::kHolding, 500)}));
  server.set_holding(1, 11);
  device->start();
  // Waiting for three errors gives the log a chance to repeat itself; after a single failure,
  // finding one line would prove nothing.
  ASSERT_TRUE(wait_for([&] { return device->error_count() >= 3; })) << trace.joined();
  // An exception is still a reply, so the link stays online and the point at register 1 keeps
  // being read by its own request.
  EXPECT_TRUE(online());
  EXPECT_EQ(device->last_error(), "holding 500..500: Illegal data address (0x02)");
  EXPECT_EQ(diag_text("lastError"), device->last_error());
  EXPECT_DOUBLE_EQ(value("ok"), 11.0);
  // Cycles with a failed read count as well. Three errors from one bad read per cycle mean at
  // least two finished cycles, as the third may still be under way.
  EXPECT_GE(device->poll_count(), 2.0);
  EXPECT_EQ(trace.count_containing("holding 500..500"), 1) << trace.joined();
}

TEST_F(ModbusDevicePeer, ThirtyTwoBitReadPastTheEndIsAnException) {
  // Register 299 is the last one; a 32-bit value there runs past the end.
  make(device_config("Dev", server.port(),
                     {point("edge", ModbusTable::kHolding, 299, ModbusValueType::kU32)}));
  device->start();
  ASSERT_TRUE(wait_for([&] { return device->error_count() >= 1; }));
  // A 32-bit value at 299 needs 299 and 300. The one request for both is refused although 299
  // exists, and the text names the whole range.
  EXPECT_EQ(device->last_error(), "holding 299..300: Illegal data address (0x02)");
  EXPECT_TRUE(online());
}

TEST_F(ModbusDevicePeer, ServerThatGoesAwayAndComesBack) {
  make(device_config("Dev", server.port(),
                     {point("in", ModbusTable::kInput, 3), point("h", ModbusTable::kHolding, 4)}));
  server.set_input(3, 33);
  device->start();
  ASSERT_TRUE(wait_for([&] { return online(); }));
  settle();
  pin("h")->write(8);
  ASSERT_TRUE(wait_for([&] { return server.holding(4) == 8; }));
  settle();

  // The device keeps its configured port, so the server has to come back on that same port below
  // for the reconnect to find it.
  server.stop();
  ASSERT_TRUE(wait_for([&] { return device->current_state() == ModbusDeviceState::kOffline; }))
      << trace.joined();
  EXPECT_DOUBLE_EQ(value("Online"), 0.0);
  EXPECT_DOUBLE_EQ(value("in"), 0.0);  // read-only pins drop
  EXPECT_DOUBLE_EQ(value("h"), 8.0);   // written pins keep their command
  EXPECT_EQ(diag_text("stateText"), "offline");
  EXPECT_FALSE(device->last_error().empty());

  pin("h")->write(9);  // changed while away: written after the reconnect
  ASSERT_TRUE(server.start(server.port()));
  // Waits between connect attempts grow, so this needs far more time than the default wait allows
  // for.
  ASSERT_TRUE(wait_for([&] { return online(); }, 20000)) << trace.joined();
  ASSERT_TRUE(wait_for([&] { return value("in") == 33.0; }));
  ASSERT_TRUE(wait_for([&] { return server.holding(4) == 9; }));
  // Reconnecting clears the error text, while the error count checked below keeps its total.
  EXPECT_EQ(device->last_error(), "");
  EXPECT_EQ(trace.count_containing("link lost - "), 1) << trace.joined();
  // One connection before the outage and one after it; more are allowed, since a reconnect may
  // take several tries.
  EXPECT_GE(trace.count_containing("connected to 127.0.0.1"), 2);
  EXPECT_GE(device->error_count(), 1.0);
}

TEST_F(ModbusDevicePeer, SlowServerTimesOutAndRecovers) {
  auto config = device_config("Dev", server.port(), {point("h", ModbusTable::kHolding, 1)});
  config.timeoutMs = 100;
  make(std::move(config));
  // With replies held back for 400 ms and a limit of 100 ms, each request runs into the time-out
  // until the delay is removed.
  server.set_reply_delay_ms(400);
  device->start();
  ASSERT_TRUE(wait_for([&] { return device->last_error() == "no reply within 100 ms"; })) << trace.joined();
  // The log line follows the error text; wait for it rather than race it.
  const std::string lost = "link lost - no reply within 100 ms (reconnecting)";
  ASSERT_TRUE(wait_for([&] { return trace.count_containing(lost) >= 1; })) << trace.joined();
  EXPECT_EQ(trace.count_containing(lost), 1) << trace.joined();
  server.set_reply_delay_ms(0);
  server.set_holding(1, 5);
  // Being online is not enough: the value 5 proves that a read got its reply after the reconnect.
  ASSERT_TRUE(wait_for([&] { return online() && value("h") == 5.0; }, 20000)) << trace.joined();
}

TEST_F(ModbusDevicePeer, StopSwitchesWrittenPointsOff) {
  make(device_config(
      "Dev", server.port(),
      {point("h", ModbusTable::kHolding, 2), point("f", ModbusTable::kHolding, 10, ModbusValueType::kFloat),
       point("c", ModbusTable::kCoil, 1), bit_point("b2", 30, 2), point("in", ModbusTable::kInput, 1)}));
  // 0x8004 has bit 2, which belongs to pin b2, and bit 15, which no pin covers.
  server.set_holding(30, 0x8004);
  // 0x4000 is the high word of 2.0f. The test never writes this pin or b2, so both show that
  // stopping clears writable points which merely took over the device's value.
  server.set_holding(10, 0x4000);
  device->start();
  ASSERT_TRUE(wait_for([&] { return online(); }));
  settle();
  pin("h")->write(5);
  pin("c")->write(1);
  ASSERT_TRUE(wait_for([&] { return server.holding(2) == 5 && server.coil(1); }));
  // stop() returns only after the switch-off writes are done, so the registers are checked without
  // waiting. 0x8004 without bit 2 leaves 0x8000.
  device->stop();
  EXPECT_EQ(server.holding(2), 0);
  EXPECT_EQ(server.holding(10), 0);
  EXPECT_FALSE(server.coil(1));
  EXPECT_EQ(server.holding(30), 0x8000);  // only the group's bits are cleared
  EXPECT_EQ(diag_text("stateText"), "stopped");
  EXPECT_EQ(diag("state"), 3.0);
  EXPECT_DOUBLE_EQ(value("Online"), 0.0);
}

TEST_F(ModbusDevicePeer, RefusedConnectionsAreCountedAndWarnedOnce) {
  const uint16_t port = server.port();
  // The port is noted and the server stopped, so nothing listens there and each connect is refused
  // at once.
  server.stop();
  make(device_config("Dev", port, {point("h", ModbusTable::kHolding, 1)}));
  // Publishing alone already gives the state text and the Online pin their first values, before
  // any thread runs.
  EXPECT_EQ(diag_text("stateText"), "connecting");
  EXPECT_DOUBLE_EQ(value("Online"), 0.0);
  device->start();
  // At least two refusals are needed before a single "(retrying)" line shows that repeats stay out
  // of the log.
  ASSERT_TRUE(wait_for([&] { return device->error_count() >= 2; }, 20000)) << trace.joined();
  EXPECT_EQ(device->last_error(),
            "cannot connect to 127.0.0.1:" + std::to_string(port) + " - connection refused");
  EXPECT_EQ(diag_text("stateText"), "offline");
  EXPECT_EQ(trace.count_containing("(retrying)"), 1) << trace.joined();
  device->stop();
  EXPECT_EQ(diag_text("stateText"), "stopped");
}

TEST_F(ModbusDevicePeer, DisabledDeviceIsPublishedButNeverPolled) {
  auto config = device_config("Dev", server.port(), {point("h", ModbusTable::kHolding, 1)});
  config.enabled = false;
  server.set_holding(1, 3);
  make(std::move(config));
  device->start();
  // No poll thread exists after start(), so the checks need no wait: the pin stays 0 though the
  // register holds 3, and the server has seen no connection.
  EXPECT_FALSE(device->running());
  EXPECT_EQ(diag("state"), 0.0);
  EXPECT_EQ(diag_text("stateText"), "disabled");
  EXPECT_EQ(value("h"), 0.0);
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace

namespace {

TEST(ModbusDeviceRetry, ConnectAttemptsBackOff) {
  uint16_t port;
  {
    // The listener is closed at the end of this block, leaving a port number that refuses
    // connections.
    bxtest::TcpListener gone;
    port = gone.port();
  }
  BxIO io;
  bxtest::TraceLog trace;
  ModbusDevice device(device_config("Dev", port, {point("h", ModbusTable::kHolding, 1)}), &io, trace.sink());
  device.publish();
  device.start();
  using Clock = std::chrono::steady_clock;
  // Slots 1 to 3 take the moment at which that many errors were first seen, so the differences are
  // the waits between attempts.
  Clock::time_point at[4];
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(wait_for([&] { return device.error_count() >= n; }, 20000));
    at[n] = Clock::now();
  }
  device.stop();
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  // The waits are seen by polling from a test thread, which a busy machine can
  // wake late on the first failure and on time on the next: leave room for
  // that, while a missing back-off (0 s) or one that does not grow still fails.
  EXPECT_GE(ms(at[2] - at[1]), 600);   // 1 s, then
  // A second wait that stayed at 1 s would fall well short of 1600 ms.
  EXPECT_GE(ms(at[3] - at[2]), 1600);  // 2 s
  EXPECT_EQ(trace.count_containing("(retrying)"), 1);
}

// A connect that hangs (the listener's queue is full) ends at the stop
// request, without counting an error.
TEST(ModbusDeviceRetry, StopAbandonsAPendingConnect) {
  bxtest::TcpListener listener(0, 0);
  std::vector<int> fillers;
  // These connections are never accepted and stay open until after the stop, which keeps the queue
  // full and the device's connect pending.
  for (int i = 0; i < 4; ++i) fillers.push_back(bxtest::connect_plain(listener.port()));
  BxIO io;
  bxtest::TraceLog trace;
  auto config = device_config("Dev", listener.port(), {point("h", ModbusTable::kHolding, 1)});
  // The limit is far beyond the 150 ms sleep, so the connect cannot have timed out by itself when
  // stop() is called. A time-out would have counted an error.
  config.timeoutMs = 5000;
  ModbusDevice device(std::move(config), &io, trace.sink());
  device.publish();
  device.start();
  // Gives the poll thread time to get into its connect before the stop request.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  device.stop();
  EXPECT_EQ(io.diag_get_text(device.status_key("stateText")), "stopped");
  EXPECT_EQ(device.error_count(), 0.0) << trace.joined();
  for (int fd : fillers) bxtest::close_fd(fd);
}

}  // namespace
