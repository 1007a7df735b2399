/*
 * Builds and takes apart Modbus ASCII frames, keeping no state between calls. Both request
 * builders lay out address, function code and two words, high byte first, and leave hex digits,
 * check byte and line end to one framing function. Parsing runs the other way: it verifies the
 * frame, then splits it into a reply whose register values are decoded on demand.
 */
#include "process/modbus_ascii.h"

namespace bxtarvik {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void appendHex(std::string& out, uint8_t b) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += kDigits[b >> 4];
  out += kDigits[b & 0x0F];
}

}  // namespace

std::string modbusAsciiFrame(const std::vector<uint8_t>& bytes) {
  std::string frame = ":";
  uint8_t sum = 0;
  for (const uint8_t b : bytes) {
    appendHex(frame, b);
    sum = static_cast<uint8_t>(sum + b);
  }
  // For the bytes 01 04 20 98 00 01 the sum is BE, so 42 is appended and the total wraps to 0.
  appendHex(frame, static_cast<uint8_t>(-sum));
  frame += "\r\n";
  return frame;
}

std::string modbusReadInputRegistersRequest(int address, int first, int count) {
  return modbusAsciiFrame({static_cast<uint8_t>(address), 0x04, static_cast<uint8_t>(first >> 8),
                           static_cast<uint8_t>(first), static_cast<uint8_t>(count >> 8),
                           static_cast<uint8_t>(count)});
}

std::string modbusWriteSingleRegisterRequest(int address, int reg, int value) {
  return modbusAsciiFrame({static_cast<uint8_t>(address), 0x06, static_cast<uint8_t>(reg >> 8),
                           static_cast<uint8_t>(reg), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value)});
}

bool parseModbusAsciiReply(const std::string& line, ModbusAsciiReply& out) {
  size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  // Seven characters are the colon plus address, function and LRC; colon and digit pairs together
  // have an odd length.
  if (end < 7 || line[0] != ':' || end % 2 == 0) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve((end - 1) / 2);
  uint8_t sum = 0;
  for (size_t i = 1; i + 1 < end; i += 2) {
    const int hi = hexValue(line[i]);
    const int lo = hexValue(line[i + 1]);
    if (hi < 0 || lo < 0) return false;
    const auto b = static_cast<uint8_t>(hi << 4 | lo);
    bytes.push_back(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  // The received LRC is part of the sum, so an intact frame adds up to 0.
  if (bytes.size() < 3 || sum != 0) return false;
  out = ModbusAsciiReply{};
  out.address = bytes[0];
  out.function = bytes[1] & 0x7F;
  out.exception = (bytes[1] & 0x80) != 0;
  out.data.assign(bytes.begin() + 2, bytes.end() - 1);
  out.exceptionCode = out.exception && !out.data.empty() ? out.data[0] : 0;
  return true;
}

std::vector<uint16_t> ModbusAsciiReply::registerValues() const {
  std::vector<uint16_t> values;
  if (exception || function != 4 || data.size() <= 2) return values;
  const size_t count = data[0];
  // The first byte counts the bytes that follow: two registers give 4 and a data size of 5.
  if (count % 2 != 0 || data.size() != count + 1) return values;
  for (size_t i = 1; i + 1 < data.size(); i += 2)
    values.push_back(static_cast<uint16_t>(data[i] << 8 | data[i + 1]));
  return values;
}

}  // namespace bxtarvik
