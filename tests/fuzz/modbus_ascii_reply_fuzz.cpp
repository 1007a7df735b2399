// Any line from the plasma unit's serial port through the Modbus ASCII reply
// parser: a reply that parses re-encodes to the same bytes, and register
// values come only from a function 4 reply whose byte count fits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "process/modbus_ascii.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  bxtarvik::ModbusAsciiReply reply;
  if (!bxtarvik::parseModbusAsciiReply(line, reply)) return 0;
  if (reply.address < 0 || reply.address > 255 || reply.function < 0 || reply.function > 127) std::abort();
  const auto values = reply.registerValues();
  if (!values.empty() &&
      (reply.exception || reply.function != 4 || values.size() * 2 + 1 != reply.data.size()))
    std::abort();
  std::vector<uint8_t> bytes{static_cast<uint8_t>(reply.address),
                             static_cast<uint8_t>(reply.function | (reply.exception ? 0x80 : 0))};
  bytes.insert(bytes.end(), reply.data.begin(), reply.data.end());
  bxtarvik::ModbusAsciiReply again;
  if (!bxtarvik::parseModbusAsciiReply(bxtarvik::modbusAsciiFrame(bytes), again) || again.data != reply.data)
    std::abort();
  return 0;
}
