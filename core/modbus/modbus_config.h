#pragma once
// The "modbus.devices" section of a machine configuration: defaults, limits
// and checks. Each refused device gives exactly one text (its first problem);
// the others load. Reads go through the configuration store; no state is
// kept between calls.

#include <cstdint>
#include <string>
#include <vector>

#include "modbus/modbus_codec.h"

struct ModbusPoint {
  std::string pin;
  std::string display;
  ModbusTable table = ModbusTable::kHolding;
  int32_t address = 0;  // 0-based, as on the wire
  ModbusValueType type = ModbusValueType::kU16;
  int32_t bit = 0;
  double scale = 1.0;  // engineering value = raw * scale + offset
  double offset = 0.0;
  ModbusExpose expose = ModbusExpose::kRegister;
  bool readOnly = false;
};

struct ModbusDeviceConfig {
  std::string name;
  bool enabled = true;
  std::string host;
  int32_t port = 502;
  int32_t unitId = 1;
  int32_t pollMs = 100;
  int32_t timeoutMs = 500;
  ModbusWordOrder wordOrder = ModbusWordOrder::kBig;
  std::vector<ModbusPoint> points;
};

// Fills devices (emptied first) with the valid devices in file order and
// appends one text per refused device to errors. Always true.
bool load_modbus_devices(const std::string& configPath, std::vector<ModbusDeviceConfig>& devices,
                         std::vector<std::string>& errors);

// Reads the point at keyPrefix into point; the empty text when it is valid,
// else the reason.
std::string load_modbus_point(const std::string& configPath, const std::string& keyPrefix,
                              ModbusPoint& point);

std::string read_config_string(const std::string& configPath, const std::string& key, const std::string& def);
int32_t read_config_int(const std::string& configPath, const std::string& key, int32_t def);
std::string to_lower_ascii(std::string text);
void add_device_error(std::vector<std::string>& errors, const std::string& label, const std::string& message);
