#pragma once
// Modbus ASCII framing for the serial plasma unit: ':' + each byte as two hex
// digits + the LRC (two's complement of the byte sum) + CR LF. Requests are
// written in upper case; replies are taken in either case. Pure functions.

#include <cstdint>
#include <string>
#include <vector>

namespace bxtarvik {

struct ModbusAsciiReply {
  int32_t address = 0;
  int32_t function = 0;  // bits 0-6 of the function byte
  bool exception = false;
  int32_t exceptionCode = 0;
  std::vector<uint8_t> data;  // after the function byte, without the LRC

  // The values of a function 4 reply (high byte first); empty for anything else.
  std::vector<uint16_t> registerValues() const;
};

// The longest Modbus ASCII frame, in characters (CR LF included).
constexpr size_t kModbusAsciiMaxFrame = 513;

std::string modbusAsciiFrame(const std::vector<uint8_t>& bytes);
std::string modbusReadInputRegistersRequest(int address, int first, int count);
// The low 16 bits of value are sent.
std::string modbusWriteSingleRegisterRequest(int address, int reg, int value);
// True for a well-formed frame with a correct LRC; trailing CR and LF in any
// number and order are dropped first.
bool parseModbusAsciiReply(const std::string& line, ModbusAsciiReply& out);

}  // namespace bxtarvik
