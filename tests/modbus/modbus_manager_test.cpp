// The manager from a fixture machine file against a libmodbus server.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "io/io_catalogue.h"
#include "modbus/libmodbus_server.h"
#include "modbus/modbus_manager.h"
#include "modbus/modbus_test_support.h"
#include "support/temp_dir.h"

namespace {

using bxtest::wait_for;

// The search resumes behind the inserted text, so a replacement that contains the searched text,
// or equals it, cannot loop forever. The searched text must not be empty, as an empty one is found
// again at each new position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The fixture with the server's port in place of its placeholder port.
std::string fixture_for_port(uint16_t port) {
  const std::string text = bxtest::read_file(bxtest::fixture("modbus/machine.json"));
  // Each occurrence of 15020 is replaced, so the fixture file must not use these digits for
  // anything but the port.
  return replace_all(text, "15020", std::to_string(port));
}

// The manager is declared last and destroyed first, and TearDown() stops its devices while the
// server, catalogue and trace log are still there.
class ModbusManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    path = dir.write("machine.json", fixture_for_port(server.port())).string();
    manager.set_trace(trace.sink());
  }
  void TearDown() override { manager.stop_all(); }

  // A missing pin reads as NaN, which equals no number: a wait or comparison then fails where a
  // null pointer would crash the test.
  double pin(const char* device, const char* name) {
    BxIOPoint* p = io.find_point(device, name);
    return p != nullptr ? p->read() : NAN;
  }
  // Covers Pump and Chiller only; the third device, Spare, is disabled and stays in state 0.
  bool all_online() { return manager.device_state(0) == 2 && manager.device_state(1) == 2; }

  bxtest::LibmodbusServer server;
  bxtest::TempDir dir;
  std::string path;
  BxIO io;
  bxtest::TraceLog trace;
  ModbusManager manager;
};

TEST_F(ModbusManagerTest, FixtureDevicesFollowTheServerAndWriteToIt) {
  // The fixture scales Speed by a tenth: 250 reads as 25.0, and the 50.0 written later arrives as
  // 500.
  server.set_holding(10, 250);
  // 2.5f is 0x40200000, so register 20 gets 0x4020 and register 21 gets 0.
  const uint32_t bar = std::bit_cast<uint32_t>(2.5f);
  server.set_input(20, static_cast<uint16_t>(bar >> 16));
  server.set_input(21, static_cast<uint16_t>(bar & 0xFFFF));
  server.set_input(30, 0xFF9C);  // cdab: low word first, -100
  server.set_input(31, 0xFFFF);
  server.set_discrete(1, true);

  // Two devices start, but three are listed because the disabled Spare counts as a device. Broken
  // is left out of both and appears only in the error text.
  EXPECT_EQ(manager.start(&io, path), 2);
  EXPECT_EQ(manager.device_count(), 3);
  EXPECT_STREQ(manager.device_name(0), "Pump");
  EXPECT_STREQ(manager.device_name(2), "Spare");
  EXPECT_STREQ(manager.device_name(3), "");
  EXPECT_STREQ(manager.device_name(-1), "");
  EXPECT_EQ(manager.device_state(2), 0);
  EXPECT_EQ(manager.device_state(3), -1);
  EXPECT_STREQ(manager.config_errors(), "device 'Broken': pin 'p' is used twice");
  EXPECT_EQ(trace.count_containing("W modbus: config: device 'Broken': pin 'p' is used twice"), 1);

  ASSERT_TRUE(wait_for([&] { return all_online(); })) << trace.joined();
  // A device can be online before its first read has finished, so the value needs a wait of its
  // own. The raw -100 shows up as -1.0.
  ASSERT_TRUE(wait_for([&] { return pin("Chiller", "Temp") == -1.0; })) << trace.joined();
  ASSERT_TRUE(wait_for([&] { return pin("Pump", "Speed") == 25.0; }));
  EXPECT_DOUBLE_EQ(pin("Pump", "Pressure"), 2.5);
  EXPECT_DOUBLE_EQ(pin("Pump", "Fault"), 1.0);
  EXPECT_DOUBLE_EQ(pin("Pump", "Online"), 1.0);
  EXPECT_EQ(io.point_description(io.find_point("Pump", "Speed")), "Pump speed (%)");
  EXPECT_EQ(io.find_point("Pump", "Valve")->kind(), kBxIOOutput);
  EXPECT_EQ(io.find_point("Pump", "Fault")->kind(), kBxIOInput);
  EXPECT_FALSE(io.find_point("Pump", "Speed")->persist());
  EXPECT_DOUBLE_EQ(pin("Spare", "Online"), 0.0);
  EXPECT_EQ(io.diag_get_text("modbus.Spare.stateText"), "disabled");

  io.find_point("Pump", "Run")->write(1);
  io.find_point("Pump", "Valve")->write(1);
  io.find_point("Pump", "Speed")->write(50.0);
  ASSERT_TRUE(
      wait_for([&] { return server.coil(0) && server.holding(12) == 4 && server.holding(10) == 500; }));

  // Returns after the switch-off writes, so the registers can be checked at once. The devices stay
  // listed and published, and Spare keeps state 0 because it never ran.
  manager.stop_all();
  EXPECT_EQ(manager.device_count(), 3);
  EXPECT_EQ(manager.device_state(0), 3);
  EXPECT_EQ(manager.device_state(1), 3);
  EXPECT_EQ(manager.device_state(2), 0);
  EXPECT_FALSE(server.coil(0));  // safe-off
  EXPECT_EQ(server.holding(12), 0);
  EXPECT_EQ(io.diag_get_text("modbus.Pump.stateText"), "stopped");
  EXPECT_NE(io.find_point("Pump", "Speed"), nullptr);  // still published
}

TEST_F(ModbusManagerTest, BindingsFindModbusPins) {
  // The binding is added before any Modbus device exists and finds its pin by name once the
  // manager has published it.
  io.add_binding("Coolant Flood", "Pump", "Run", "flood pump", -1, true, false, false);
  manager.start(&io, path);
  EXPECT_TRUE(io.has_signal("Coolant Flood"));
  // Until the first read the pin takes the device's value; drive it after.
  ASSERT_TRUE(wait_for([&] { return io.diag_get("modbus.Pump.polls") >= 1; }));
  EXPECT_TRUE(io.drive_signal("Coolant Flood", true));
  ASSERT_TRUE(wait_for([&] { return server.coil(0); }));
}

TEST_F(ModbusManagerTest, TakenNamesAreRefused) {
  // Takes the name before the manager starts. Chiller must then be refused and the existing entry
  // left untouched, leaving Pump running and Spare disabled.
  io.register_device("Chiller", "The driver's own", false);
  EXPECT_EQ(manager.start(&io, path), 1);
  EXPECT_EQ(manager.device_count(), 2);
  // Errors are joined by line breaks, with those found in the file ahead of the name clash, which
  // shows only when the device is to be published.
  EXPECT_STREQ(
      manager.config_errors(),
      "device 'Broken': pin 'p' is used twice\n"
      "device 'Chiller': the motion driver or a script already publishes a device by that name - rename it");
  EXPECT_EQ(io.find_point("Chiller", "Temp"), nullptr);
  EXPECT_EQ(std::string(io.device_display(io.device_index("Chiller"))), "The driver's own");
}

TEST_F(ModbusManagerTest, RestartRebuildsAndEarlierTextsStayValid) {
  ASSERT_EQ(manager.start(&io, path), 2);
  const char* name = manager.device_name(1);
  const char* errors = manager.config_errors();
  BxIOPoint* oldSpeed = io.find_point("Pump", "Speed");
  ASSERT_TRUE(wait_for([&] { return all_online(); })) << trace.joined();

  // A new file without the Chiller and with a second error.
  std::string text = bxtest::read_file(path);
  // Renaming Chiller to the reserved name makes it a second configuration error, so only Pump
  // starts, and Pump and Spare make up the count of 2.
  text = replace_all(text, "\"Chiller\"", "\"core\"");
  const std::string second = dir.write("machine2.json", text).string();
  EXPECT_EQ(manager.restart(&io, second), 1);
  // Both pointers were taken before the restart and must still show the old texts, although the
  // manager now holds different devices and errors.
  EXPECT_STREQ(name, "Chiller");
  EXPECT_STREQ(errors, "device 'Broken': pin 'p' is used twice");
  EXPECT_STREQ(manager.config_errors(),
               "device 'core': 'core' is reserved for Brennix's own registers\n"
               "device 'Broken': pin 'p' is used twice");
  EXPECT_EQ(manager.device_count(), 2);
  EXPECT_EQ(io.device_index("Chiller"), -1);
  // The removed device is gone from the catalogue's device list, yet its last diagnostic text can
  // still be read.
  EXPECT_EQ(io.diag_get_text("modbus.Chiller.stateText"), "stopped");
  // The old pointer is only compared, not read through: after a restart, pins have to be looked up
  // again.
  EXPECT_NE(io.find_point("Pump", "Speed"), oldSpeed);  // new catalogue points

  // Starting again over running devices replaces them the same way.
  EXPECT_EQ(manager.start(&io, path), 2);
  EXPECT_EQ(manager.device_count(), 3);
  ASSERT_TRUE(wait_for([&] { return all_online(); })) << trace.joined();
}

TEST_F(ModbusManagerTest, NoPlannerOrNoPath) {
  ASSERT_EQ(manager.start(&io, path), 2);
  // Even a start that fails for lack of a catalogue first removes the earlier devices, from the
  // catalogue they were published in.
  EXPECT_EQ(manager.start(nullptr, path), -1);
  EXPECT_EQ(io.device_index("Pump"), -1);  // removed from the last start's catalogue
  EXPECT_EQ(manager.device_count(), 0);
  EXPECT_EQ(manager.start(&io, ""), 0);
  EXPECT_STREQ(manager.config_errors(), "");
  // A file with no modbus section starts nothing and gives 0, not -1.
  EXPECT_EQ(manager.start(&io, dir.write("none.json", "{}").string()), 0);
}

TEST_F(ModbusManagerTest, AnotherCatalogueKeepsItsOwnDeviceOfTheSameName) {
  ASSERT_EQ(manager.start(&io, path), 2);
  BxIO other;
  other.register_device("Pump", "the other machine's own Pump", false);
  // The old Pump has to be removed from the catalogue it was published in. Removing it by name
  // from the new one would take away the other machine's device.
  manager.restart(&other, dir.write("empty.json", "{\"modbus\": {\"devices\": []}}").string());
  EXPECT_NE(other.device_index("Pump"), -1);
  EXPECT_EQ(manager.device_count(), 0);
}

TEST_F(ModbusManagerTest, ConfigErrorsAreCutAt1023Characters) {
  std::string devices = "[";
  // None of the 40 entries has a host, so each adds an error line. With lines like the first, of
  // 42 or 43 characters, that makes about 1700 characters, well beyond the limit.
  for (int i = 0; i < 40; ++i)
    devices += std::string(i ? "," : "") + "{\"name\": \"device-number-" + std::to_string(i) + "\"}";
  devices += "]";
  const std::string many = dir.write("many.json", "{\"modbus\": {\"devices\": " + devices + "}}").string();
  EXPECT_EQ(manager.start(&io, many), 0);
  EXPECT_EQ(std::strlen(manager.config_errors()), 1023u);
  // The text still begins with the first device's error, so the cut is made at the end.
  EXPECT_EQ(std::string(manager.config_errors()).rfind("device 'device-number-0': no host address\n", 0), 0u);
}

}  // namespace
