// The host's numbered entry points over the process's manager, with a planner.
#include <gtest/gtest.h>

#include <string>

#include "bxcore/modbus_api.h"
#include "io/io_catalogue.h"
#include "modbus/libmodbus_server.h"
#include "modbus/modbus_manager.h"
#include "modbus/modbus_test_support.h"
#include "planner/planner.h"
#include "support/temp_dir.h"

namespace {

using bxtest::wait_for;

// The machine file names three devices: Io is polled, Off is disabled, and Bad is refused because
// unit id 300 lies outside 0-255. The entry points share one manager that outlives each test, so
// state left behind would reach the next one.
class ModbusExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    planner.set_config_path(dir.write("machine.json",
                       R"({"modbus": {"devices": [
        {"name": "Io", "host": "127.0.0.1", "port": )" +
                           std::to_string(server.port()) +
                           R"(, "pollMs": 20, "points": [{"pin": "Lamp", "table": "coil", "address": 4}]},
        {"name": "Off", "enabled": false, "host": "127.0.0.1"},
        {"name": "Bad", "host": "127.0.0.1", "unitId": 300}]}})")
                                .string());
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the devices leave the planner's
    // catalogue while it still exists.
    bx_modbus_start(nullptr);  // removes what the test published
  }

  bxtest::LibmodbusServer server;
  bxtest::TempDir dir;
  BxTP planner{BxTPConfig{}};
};

TEST_F(ModbusExports, StartQueryStopRestart) {
  // A null planner gives -1, distinct from 0, which means that there was nothing to start.
  EXPECT_EQ(bx_modbus_start(nullptr), -1);
  EXPECT_STREQ(bx_modbus_device_name(-1), "");
  EXPECT_EQ(bx_modbus_device_state(-1), -1);

  // The result counts started devices, here Io alone. The device count also includes the disabled
  // Off, but not the refused Bad.
  ASSERT_EQ(bx_modbus_start(&planner), 1);
  EXPECT_EQ(bx_modbus_device_count(), 2);
  const char* first = bx_modbus_device_name(0);
  EXPECT_STREQ(first, "Io");
  EXPECT_STREQ(bx_modbus_device_name(2), "");
  EXPECT_EQ(bx_modbus_device_state(1), 0);
  EXPECT_STREQ(bx_modbus_config_errors(), "device 'Bad': unit id must be 0-255");
  ASSERT_TRUE(wait_for([] { return bx_modbus_device_state(0) == 2; }));

  BxIO* io = planner.io();
  // The first read sets the pin from the device, so the command is given only after one completed
  // poll.
  ASSERT_TRUE(wait_for([&] { return io->diag_get("modbus.Io.polls") >= 1; }));
  io->find_point("Io", "Lamp")->write(1);
  ASSERT_TRUE(wait_for([&] { return server.coil(4); }));

  bx_modbus_stop();
  // Stopping keeps the devices listed: Io goes to state 3 and the count stays 2.
  EXPECT_EQ(bx_modbus_device_state(0), 3);
  EXPECT_FALSE(server.coil(4));
  EXPECT_EQ(bx_modbus_device_count(), 2);

  const char* errors = bx_modbus_config_errors();
  ASSERT_EQ(bx_modbus_restart(&planner), 1);
  EXPECT_STREQ(first, "Io");  // texts handed out before the restart stay readable
  EXPECT_STREQ(errors, "device 'Bad': unit id must be 0-255");
  ASSERT_TRUE(wait_for([] { return bx_modbus_device_state(0) == 2; }));
}

TEST_F(ModbusExports, PlannerWithoutAPathStartsNothing) {
  planner.set_config_path("");
  EXPECT_EQ(bx_modbus_start(&planner), 0);
  EXPECT_EQ(bx_modbus_device_count(), 0);
  EXPECT_STREQ(bx_modbus_config_errors(), "");
}

}  // namespace
