// Destroying a planner ends everything that would otherwise keep writing into
// it or its catalogue.

#include <gtest/gtest.h>

#include "bxcore/bxcore.h"
#include "support/temp_dir.h"

namespace {

TEST(PlannerLifetime, DestroyStopsModbusDevicesPublishingIntoIt) {
  bxtest::TempDir dir;
  // Port 9 on loopback refuses connections, so the device keeps retrying.
  const auto config = dir.write("machine.json", R"({"modbus": {"devices": [
      {"name": "Panel", "host": "127.0.0.1", "port": 9, "pollMs": 10,
       "points": [{"pin": "Lamp", "table": "coil", "address": 1}]}]}})");
  BxTP* tp = bxAPI_tp_create(BxTPConfig{});
  ASSERT_NE(tp, nullptr);
  bxAPI_tp_set_config_path(tp, config.string().c_str());
  ASSERT_EQ(bx_modbus_start(tp), 1);
  ASSERT_EQ(bx_modbus_device_count(), 1);

  bxAPI_tp_destroy(tp);
  EXPECT_EQ(bx_modbus_device_count(), 0);
  // A second planner starts afresh.
  BxTP* next = bxAPI_tp_create(BxTPConfig{});
  bxAPI_tp_set_config_path(next, config.string().c_str());
  EXPECT_EQ(bx_modbus_start(next), 1);
  bx_modbus_stop();
  bxAPI_tp_destroy(next);
  EXPECT_EQ(bx_modbus_device_count(), 0);
}

}  // namespace
