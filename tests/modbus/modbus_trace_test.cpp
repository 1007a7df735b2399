// Without a trace function of its own, the client reports through the core's
// trace road, and so reaches the host's trace handler.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "bxcore/scripting_api.h"
#include "io/io_catalogue.h"
#include "modbus/modbus_device.h"
#include "modbus/modbus_test_support.h"
#include "modbus/tcp_peer.h"

namespace {

TEST(ModbusTrace, MessagesReachTheHostsTraceHandler) {
  std::mutex mutex;
  std::vector<std::string> seen;
  // The handler refers to this test's locals and may run on the device's thread, hence the lock.
  bxAPI_set_trace_handler([&](const char* source, const std::string& text, bool warning) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::string(source) + (warning ? " W " : " I ") + text);
  });
  uint16_t port;
  {
    // Takes a port the system chose, then closes the listener at the end of the block, so
    // connecting there is refused.
    bxtest::TcpListener gone;
    port = gone.port();
  }
  BxIO io;
  ModbusDevice device(bxtest::device_config("Dev", port, {}), &io);
  device.publish();
  device.start();
  const bool reported = bxtest::wait_for([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !seen.empty();
  });
  // Stop the device and remove the handler before the assertion: a failed ASSERT returns at once
  // and would leave the handler pointing at dead locals.
  device.stop();
  bxAPI_set_trace_handler(nullptr);
  ASSERT_TRUE(reported);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen[0], "modbus W Dev: cannot connect to 127.0.0.1:" + std::to_string(port) +
                         " - connection refused (retrying)");
}

}  // namespace
