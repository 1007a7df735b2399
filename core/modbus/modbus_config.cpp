/*
 * Turns the device list of a machine configuration into checked records. For each array entry,
 * load_modbus_devices forms a key prefix such as "modbus.devices[0]" and hands it to the name,
 * settings and point checks, which extend it with their own key names. A check returns an empty
 * text to go on or a reason to stop, and the first reason drops the entry. The set of names spans
 * the whole load, while the set of pins is new for each device, so two devices may use the same
 * pin name.
 */
#include "modbus/modbus_config.h"

#include <algorithm>
#include <set>

#include "bxcore/config.h"

namespace {

constexpr int kTextBuffer = 512;

bool read_bool(const std::string& path, const std::string& key, bool def) {
  return bx_config_get_bool(path.c_str(), key.c_str(), def ? 1 : 0) != 0;
}

double read_double(const std::string& path, const std::string& key, double def) {
  return bx_config_get_double(path.c_str(), key.c_str(), def);
}

// The text of a key only when it holds a text ("expose" is ignored otherwise).
bool read_text_if_present(const std::string& path, const std::string& key, std::string* out) {
  char buffer[kTextBuffer] = {};
  // A negative result leaves *out untouched and tells the caller to keep its own default.
  if (bx_config_get_string(path.c_str(), key.c_str(), buffer, kTextBuffer, "") < 0) return false;
  *out = buffer;
  return true;
}

std::string pin_error(const std::string& pin, const std::string& what) {
  return "pin '" + pin + "': " + what;
}

// The device keys up to the points; the empty text when they pass.
std::string load_device_settings(const std::string& path, const std::string& prefix, ModbusDeviceConfig& d) {
  // A disabled device goes through the same checks as an enabled one, so it too needs a host and
  // valid points.
  d.enabled = read_bool(path, prefix + ".enabled", true);
  d.host = read_config_string(path, prefix + ".host", "");
  if (d.host.empty()) return "no host address";
  d.port = read_config_int(path, prefix + ".port", 502);
  if (d.port < 1 || d.port > 65535) return "port must be 1-65535";
  d.unitId = read_config_int(path, prefix + ".unitId", 1);
  if (d.unitId < 0 || d.unitId > 255) return "unit id must be 0-255";
  // Timings outside the limits are pulled in rather than refused, unlike port and unit id: a
  // pollMs of 5 becomes 20, and 9000 becomes 5000.
  d.pollMs = std::clamp(read_config_int(path, prefix + ".pollMs", 100), 20, 5000);
  d.timeoutMs = std::clamp(read_config_int(path, prefix + ".timeoutMs", 500), 50, 5000);
  // Lower case comes first because the parser is case-sensitive; "BIG" is looked up as "big".
  const std::string order = to_lower_ascii(read_config_string(path, prefix + ".wordOrder", "big"));
  if (!modbus_parse_word_order(order, &d.wordOrder)) return "unknown word order '" + order + "'";
  return {};
}

std::string load_device_points(const std::string& path, const std::string& prefix, ModbusDeviceConfig& d) {
  // A length of 0 or less skips the loop, so a device without points still loads.
  const int count = bx_config_array_len(path.c_str(), (prefix + ".points").c_str());
  std::set<std::string> pins;
  for (int j = 0; j < count; ++j) {
    ModbusPoint point;
    const std::string message = load_modbus_point(path, prefix + ".points[" + std::to_string(j) + "]", point);
    if (!message.empty()) return message;
    // The insert doubles as the duplicate test. It compares exactly, so "Pump" and "pump" are two
    // pins.
    if (!pins.insert(point.pin).second) return "pin '" + point.pin + "' is used twice";
    d.points.push_back(std::move(point));
  }
  return {};
}

std::string check_device_name(const std::string& name, std::set<std::string>& names) {
  if (name.empty()) return "no name";
  if (name.find('/') != std::string::npos) return "the name cannot contain '/'";
  if (name == "core") return "'core' is reserved for Brennix's own registers";
  // Runs last, so only a name that passed the other checks is claimed. The claim stays even if the
  // device is refused later, and a second device of that name is then refused too.
  if (!names.insert(name).second) return "the name is used twice";
  return {};
}

// Type and bit of a register point; the empty text when they pass.
std::string load_register_layout(const std::string& path, const std::string& prefix, ModbusPoint& p) {
  // Needs the pin and the range-checked address already in p: the messages quote the one and the
  // test for 32-bit types uses the other.
  const std::string type = to_lower_ascii(read_config_string(path, prefix + ".type", "u16"));
  if (!modbus_parse_type(type, &p.type)) return pin_error(p.pin, "unknown type '" + type + "'");
  if (modbus_is_32bit(p.type) && p.address == 65535) {
    return pin_error(p.pin, "a 32-bit value at 65535 runs off the end of the table");
  }
  // The bit key is read for this type only; for the others p.bit keeps its value and the key is
  // ignored.
  if (p.type == ModbusValueType::kBit) {
    p.bit = read_config_int(path, prefix + ".bit", 0);
    if (p.bit < 0 || p.bit > 15) return pin_error(p.pin, "bit must be 0-15");
  }
  return {};
}

}  // namespace

std::string read_config_string(const std::string& configPath, const std::string& key,
                               const std::string& def) {
  // Zeroed first, so the result is a valid, empty text even if the call writes nothing.
  char buffer[kTextBuffer] = {};
  bx_config_get_string(configPath.c_str(), key.c_str(), buffer, kTextBuffer, def.c_str());
  return buffer;
}

int32_t read_config_int(const std::string& configPath, const std::string& key, int32_t def) {
  return bx_config_get_int(configPath.c_str(), key.c_str(), def);
}

std::string to_lower_ascii(std::string text) {
  for (char& c : text) {
    // Only A-Z change, whatever the locale; the bytes of a multi-byte character pass through as
    // they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void add_device_error(std::vector<std::string>& errors, const std::string& label,
                      const std::string& message) {
  errors.push_back(label + ": " + message);
}

std::string load_modbus_point(const std::string& configPath, const std::string& keyPrefix,
                              ModbusPoint& point) {
  const std::string& path = configPath;
  // The pin is read first because the later messages name the point by it. On a refusal the point
  // is left partly filled, so the caller must not use it.
  point.pin = read_config_string(path, keyPrefix + ".pin", "");
  if (point.pin.empty()) return "a point has no pin name";
  if (point.pin.find('/') != std::string::npos) return "pin '" + point.pin + "' contains '/'";
  if (point.pin == "Online") return "pin name '" + point.pin + "' is reserved for the device's link state";

  point.display = read_config_string(path, keyPrefix + ".display", "");
  if (point.display.empty()) point.display = point.pin;

  const std::string table = to_lower_ascii(read_config_string(path, keyPrefix + ".table", "holding"));
  if (!modbus_parse_table(table, &point.table)) return pin_error(point.pin, "unknown table '" + table + "'");

  // The default of -1 makes a missing address fail the range check; 0 would pass as a real
  // address.
  point.address = read_config_int(path, keyPrefix + ".address", -1);
  if (point.address < 0 || point.address > 65535) return pin_error(point.pin, "address must be 0-65535");

  // Coils and discrete inputs are single bits, so their type and bit keys are not read.
  if (!modbus_is_bit_table(point.table)) {
    const std::string message = load_register_layout(path, keyPrefix, point);
    if (!message.empty()) return message;
  }

  point.scale = read_double(path, keyPrefix + ".scale", 1.0);
  point.offset = read_double(path, keyPrefix + ".offset", 0.0);
  // With raw * scale + offset, a raw 250 at scale 0.1 and offset -5 gives 20. A scale of 0 would
  // give the offset for any raw value and leave no way back.
  if (point.scale == 0.0) return pin_error(point.pin, "scale cannot be 0");

  switch (point.table) {
    case ModbusTable::kCoil:
      point.expose = ModbusExpose::kOutput;
      break;
    case ModbusTable::kHolding:
      point.expose = ModbusExpose::kRegister;
      break;
    default:
      point.expose = ModbusExpose::kInput;
      break;
  }
  std::string expose;
  // The default for the table is set before this, so a missing key keeps it and a present one
  // replaces it.
  if (read_text_if_present(path, keyPrefix + ".expose", &expose)) {
    expose = to_lower_ascii(expose);
    if (!modbus_parse_expose(expose, &point.expose))
      return pin_error(point.pin, "unknown expose '" + expose + "'");
  }
  if (point.expose == ModbusExpose::kOutput &&
      (point.table == ModbusTable::kDiscrete || point.table == ModbusTable::kInput)) {
    return pin_error(point.pin, std::string("a ") + modbus_table_name(point.table) +
                                    " is read-only and cannot be an output");
  }
  point.readOnly = read_bool(path, keyPrefix + ".readOnly", false);
  return {};
}

bool load_modbus_devices(const std::string& configPath, std::vector<ModbusDeviceConfig>& devices,
                         std::vector<std::string>& errors) {
  devices.clear();
  const int count = bx_config_array_len(configPath.c_str(), "modbus.devices");
  std::set<std::string> names;
  for (int i = 0; i < count; ++i) {
    const std::string prefix = "modbus.devices[" + std::to_string(i) + "]";
    ModbusDeviceConfig device;
    device.name = read_config_string(configPath, prefix + ".name", "");
    // The number in the label counts from 1: a nameless entry at modbus.devices[0] is reported as
    // "device 1".
    const std::string label =
        device.name.empty() ? "device " + std::to_string(i + 1) : "device '" + device.name + "'";
    std::string message = check_device_name(device.name, names);
    if (message.empty()) message = load_device_settings(configPath, prefix, device);
    if (message.empty()) message = load_device_points(configPath, prefix, device);
    if (!message.empty()) {
      add_device_error(errors, label, message);
      continue;
    }
    devices.push_back(std::move(device));
  }
  return true;
}
