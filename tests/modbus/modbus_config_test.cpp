/*
 * Writes small machine files into a temporary directory, loads them and compares the resulting
 * devices and error texts. The helpers nest: point_error() puts a point into a device, error_of()
 * puts a device into a list, and load() puts the list into a whole file. The rule behind the tests
 * is that a broken rule drops the whole device with one message, while the other devices in the
 * file still load.
 */
#include <gtest/gtest.h>

#include "modbus/modbus_config.h"
#include "support/temp_dir.h"

namespace {

struct Loaded {
  std::vector<ModbusDeviceConfig> devices;
  std::vector<std::string> errors;
};

class ModbusConfig : public ::testing::Test {
 protected:
  // The loader returns true even when it refuses devices; their problems appear only in errors.
  // The counter gives each load its own file.
  Loaded load(const std::string& devicesJson) {
    const auto path = dir.write("machine" + std::to_string(++files) + ".json",
                                "{\"config_version\": 2, \"modbus\": {\"devices\": " + devicesJson + "}}");
    Loaded out;
    EXPECT_TRUE(load_modbus_devices(path.string(), out.devices, out.errors));
    return out;
  }
  // The one error of a single device with this body.
  std::string error_of(const std::string& deviceBody) {
    // The body is appended after name and host, so it must start with a comma.
    const Loaded l = load("[{\"name\": \"D\", \"host\": \"10.0.0.2\"" + deviceBody + "}]");
    EXPECT_TRUE(l.devices.empty());
    // With no error or several, the number is returned as text, so the caller's comparison fails
    // with a useful message.
    return l.errors.size() == 1 ? l.errors[0] : "(" + std::to_string(l.errors.size()) + " errors)";
  }
  std::string point_error(const std::string& pointBody) {
    return error_of(", \"points\": [{\"pin\": \"P\"" + pointBody + "}]");
  }
  ModbusPoint one_point(const std::string& pointBody) {
    const Loaded l =
        load("[{\"name\": \"D\", \"host\": \"h\", \"points\": [{\"pin\": \"P\"" + pointBody + "}]}]");
    EXPECT_EQ(l.errors, std::vector<std::string>{});
    // A failed EXPECT does not end the helper, so an empty list must give a default point instead
    // of being indexed.
    return l.devices.empty() || l.devices[0].points.empty() ? ModbusPoint{} : l.devices[0].points[0];
  }

  bxtest::TempDir dir;
  int files = 0;
};

TEST_F(ModbusConfig, NoSectionNoDevices) {
  const auto path = dir.write("plain.json", "{\"config_version\": 2}");
  // Starts with one element to show that the loader empties the list when the file has no section.
  std::vector<ModbusDeviceConfig> devices(1);
  std::vector<std::string> errors;
  EXPECT_TRUE(load_modbus_devices(path.string(), devices, errors));
  EXPECT_TRUE(devices.empty());
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(load("[]").errors.empty());
}

TEST_F(ModbusConfig, DefaultsClampsAndWordOrders) {
  const Loaded l = load(R"([
    {"name": "A", "host": "plc"},
    {"name": "B", "host": "h", "enabled": false, "port": 1502, "unitId": 0, "pollMs": 5, "timeoutMs": 10000,
     "wordOrder": "CDAB"},
    {"name": "C", "host": "h", "pollMs": 10000, "timeoutMs": 10, "port": "x", "wordOrder": "Little"}])");
  // Must be an ASSERT, as the lines below index three devices.
  ASSERT_EQ(l.devices.size(), 3u) << (l.errors.empty() ? "" : l.errors[0]);
  const auto& a = l.devices[0];
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.port, 502);
  EXPECT_EQ(a.unitId, 1);
  // These are the defaults when the keys are missing: poll after 100 ms, time out after 500 ms.
  EXPECT_EQ(a.pollMs, 100);
  EXPECT_EQ(a.timeoutMs, 500);
  EXPECT_EQ(a.wordOrder, ModbusWordOrder::kBig);
  EXPECT_TRUE(a.points.empty());
  const auto& b = l.devices[1];
  EXPECT_FALSE(b.enabled);
  EXPECT_EQ(b.port, 1502);
  EXPECT_EQ(b.unitId, 0);
  // Times out of range are pulled to the nearest limit, not refused: 5 becomes 20 and 10000
  // becomes 5000 here, while device C goes from 10000 to 5000 and from 10 to 50.
  EXPECT_EQ(b.pollMs, 20);
  EXPECT_EQ(b.timeoutMs, 5000);
  EXPECT_EQ(b.wordOrder, ModbusWordOrder::kLittle);
  const auto& c = l.devices[2];
  EXPECT_EQ(c.pollMs, 5000);
  EXPECT_EQ(c.timeoutMs, 50);
  EXPECT_EQ(c.port, 502);  // a textual port reads as missing
  EXPECT_EQ(c.wordOrder, ModbusWordOrder::kLittle);
}

TEST_F(ModbusConfig, DeviceRulesGiveOneLabelledMessage) {
  // Port and unit id are refused when out of range, unlike the times, which are clamped.
  EXPECT_EQ(error_of(", \"port\": 0"), "device 'D': port must be 1-65535");
  EXPECT_EQ(error_of(", \"port\": 70000"), "device 'D': port must be 1-65535");
  EXPECT_EQ(error_of(", \"unitId\": -1"), "device 'D': unit id must be 0-255");
  EXPECT_EQ(error_of(", \"unitId\": 256"), "device 'D': unit id must be 0-255");
  // The text is folded to lower case before it is matched, so the message shows 'badc'.
  EXPECT_EQ(error_of(", \"wordOrder\": \"BADC\""), "device 'D': unknown word order 'badc'");
  EXPECT_EQ(load("[{\"name\": \"D\"}]").errors, std::vector<std::string>{"device 'D': no host address"});

  // Devices without a usable name are labelled by position, counted from 1, and a number as the
  // name counts as none. The reserved word is compared with its case, so "Core" passes.
  const Loaded names = load(R"([{"name": "A", "host": "h"}, {"name": "A", "host": "h"}, {"host": "h"},
    {"name": "a/b", "host": "h"}, {"name": "core", "host": "h"}, {"name": "Core", "host": "h"}, {"name": 5, "host": "h"}])");
  EXPECT_EQ(names.errors,
            (std::vector<std::string>{"device 'A': the name is used twice", "device 3: no name",
                                      "device 'a/b': the name cannot contain '/'",
                                      "device 'core': 'core' is reserved for Brennix's own registers",
                                      "device 7: no name"}));
  // The first A and Core are left of the seven.
  ASSERT_EQ(names.devices.size(), 2u);
  EXPECT_EQ(names.devices[1].name, "Core");
}

// A name is recorded before the host is checked, so the first A blocks the second although it was
// dropped itself.
TEST_F(ModbusConfig, ANameStaysTakenWhenItsDeviceFailsLater) {
  const Loaded l = load(R"([{"name": "A"}, {"name": "A", "host": "h"}])");
  EXPECT_EQ(l.errors,
            (std::vector<std::string>{"device 'A': no host address", "device 'A': the name is used twice"}));
}

TEST_F(ModbusConfig, PointRulesDropTheWholeDevice) {
  // The helper has already written pin P, so this body repeats the key, and the expected text
  // relies on the later one winning.
  EXPECT_EQ(point_error(", \"pin\": \"\", \"address\": 1"), "device 'D': a point has no pin name");
  EXPECT_EQ(point_error(", \"pin\": \"a/b\", \"address\": 1"), "device 'D': pin 'a/b' contains '/'");
  EXPECT_EQ(point_error(", \"pin\": \"Online\", \"address\": 1"),
            "device 'D': pin name 'Online' is reserved for the device's link state");
  EXPECT_EQ(point_error(", \"table\": \"Register\", \"address\": 1"),
            "device 'D': pin 'P': unknown table 'register'");
  // A missing address gives the same message as one out of range.
  EXPECT_EQ(point_error(""), "device 'D': pin 'P': address must be 0-65535");
  EXPECT_EQ(point_error(", \"address\": 65536"), "device 'D': pin 'P': address must be 0-65535");
  EXPECT_EQ(point_error(", \"address\": 1, \"type\": \"U64\""), "device 'D': pin 'P': unknown type 'u64'");
  // A 32-bit value takes two registers, so at 65535 it would need 65536 as well.
  EXPECT_EQ(point_error(", \"address\": 65535, \"type\": \"float\""),
            "device 'D': pin 'P': a 32-bit value at 65535 runs off the end of the table");
  EXPECT_EQ(point_error(", \"address\": 1, \"type\": \"bit\", \"bit\": 16"),
            "device 'D': pin 'P': bit must be 0-15");
  EXPECT_EQ(point_error(", \"address\": 1, \"type\": \"bit\", \"bit\": -1"),
            "device 'D': pin 'P': bit must be 0-15");
  // A zero scale is refused for a coil too, although a coil's type is not looked at.
  EXPECT_EQ(point_error(", \"address\": 1, \"table\": \"coil\", \"scale\": 0"),
            "device 'D': pin 'P': scale cannot be 0");
  EXPECT_EQ(point_error(", \"address\": 1, \"expose\": \"\""), "device 'D': pin 'P': unknown expose ''");
  EXPECT_EQ(point_error(", \"address\": 1, \"table\": \"discrete\", \"expose\": \"output\""),
            "device 'D': pin 'P': a discrete is read-only and cannot be an output");
  EXPECT_EQ(point_error(", \"address\": 1, \"table\": \"input\", \"expose\": \"OUTPUT\""),
            "device 'D': pin 'P': a input is read-only and cannot be an output");
  EXPECT_EQ(error_of(R"(, "points": [{"pin": "x", "address": 1}, {"pin": "x", "address": 2}])"),
            "device 'D': pin 'x' is used twice");
}

TEST_F(ModbusConfig, PointDefaultsAndAcceptedForms) {
  // 65534 is the last address where a 32-bit value fits, taking 65534 and 65535. A 16-bit one
  // still fits at 65535.
  const ModbusPoint h = one_point(", \"address\": 65534, \"type\": \"U32\"");
  EXPECT_EQ(h.table, ModbusTable::kHolding);
  EXPECT_EQ(h.type, ModbusValueType::kU32);
  EXPECT_EQ(h.expose, ModbusExpose::kRegister);
  EXPECT_EQ(h.display, "P");
  EXPECT_EQ(h.scale, 1.0);
  EXPECT_FALSE(h.readOnly);
  EXPECT_EQ(one_point(", \"address\": 65535").type, ModbusValueType::kU16);

  // For a coil neither type nor bit is checked: the nonsense text and bit 99 pass and leave the
  // defaults. A coil becomes an output unless told otherwise, where a holding register becomes a
  // register.
  const ModbusPoint c =
      one_point(", \"table\": \"COIL\", \"address\": 3, \"type\": \"nonsense\", \"bit\": 99");
  EXPECT_EQ(c.table, ModbusTable::kCoil);
  EXPECT_EQ(c.type, ModbusValueType::kU16);
  EXPECT_EQ(c.bit, 0);
  EXPECT_EQ(c.expose, ModbusExpose::kOutput);

  const ModbusPoint i =
      one_point(", \"table\": \"input\", \"address\": 3, \"expose\": 2, \"display\": \"Flow\"");
  EXPECT_EQ(i.expose, ModbusExpose::kInput);  // a non-text expose is ignored
  EXPECT_EQ(i.display, "Flow");

  // The number 1 counts as true for readOnly, and expose is matched without regard to case.
  const ModbusPoint b = one_point(
      ", \"address\": 4, \"type\": \"bit\", \"bit\": 15, \"scale\": 2.5, \"offset\": -1, \"readOnly\": 1, "
      "\"expose\": \"Input\"");
  EXPECT_EQ(b.bit, 15);
  EXPECT_EQ(b.scale, 2.5);
  EXPECT_EQ(b.offset, -1.0);
  EXPECT_TRUE(b.readOnly);
  EXPECT_EQ(b.expose, ModbusExpose::kInput);
  // Only "Online" with a capital is reserved for the link state.
  EXPECT_EQ(one_point(", \"pin\": \"online\", \"address\": 1").pin, "online");
}

TEST_F(ModbusConfig, TheFixtureLoads) {
  const std::string text = bxtest::read_file(bxtest::fixture("modbus/machine.json"));
  // Stops here if the fixture could not be read, so the failure is not mistaken for a loader
  // error.
  ASSERT_FALSE(text.empty());
  const auto path = dir.write("fixture.json", text);
  std::vector<ModbusDeviceConfig> devices;
  std::vector<std::string> errors;
  load_modbus_devices(path.string(), devices, errors);
  ASSERT_EQ(devices.size(), 3u);
  // Broken is refused for its repeated pin while the three other devices load.
  EXPECT_EQ(errors, std::vector<std::string>{"device 'Broken': pin 'p' is used twice"});
  EXPECT_EQ(devices[0].name, "Pump");
  EXPECT_EQ(devices[0].points.size(), 5u);
}

}  // namespace
