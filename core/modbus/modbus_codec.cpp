/*
 * Builds Modbus requests, wraps them in the TCP header, checks replies and converts between
 * registers and scaled numbers. A read goes from modbus_read_request through modbus_frame; the
 * reply PDU, without its header, goes to modbus_parse_reply with the function and count that were
 * asked for. Its registers then pass through modbus_join_registers and modbus_raw_to_value, while
 * a write runs the other way through modbus_value_to_raw and modbus_split_raw. The functions share
 * no mutable state and do no I/O, so matching transactions and collecting bytes is left to the
 * caller. The parsers at the end turn configuration words into the enums used here.
 */
#include "modbus/modbus_codec.h"

#include <bit>
#include <cfloat>
#include <cmath>

namespace {

// Modbus sends the high byte first, whatever the host's byte order: 0x1234 becomes 12 34.
void put16(ModbusBytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::string hex_code(uint8_t code) {
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[code >> 4] + kDigits[code & 0x0F];
}

// Rounds half away from zero and clamps to [lo, hi]; the input is not NaN.
int64_t round_clamped(double r, int64_t lo, int64_t hi) {
  // The limits are compared as doubles before the cast, because casting an infinity or an
  // out-of-range double to an integer is undefined. -2.5 rounds to -3.
  const double rounded = std::round(r);
  if (rounded <= static_cast<double>(lo)) return lo;
  if (rounded >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(rounded);
}

uint32_t float_pattern(double r) {
  // Beyond the largest single the nearest value is the largest single until the
  // halfway point to the next power of two, then infinity (no undefined cast).
  constexpr double kOverflow = 0x1.ffffffp127;
  float f;
  // Tested from the largest magnitude down, so the plain cast below only sees values that a single
  // can hold. NaN would reach that cast; modbus_value_to_raw filters it out first.
  if (std::fabs(r) >= kOverflow) {
    f = std::copysign(INFINITY, static_cast<float>(r < 0 ? -1.0 : 1.0));
  } else if (std::fabs(r) > FLT_MAX) {
    f = r < 0 ? -FLT_MAX : FLT_MAX;
  } else {
    f = static_cast<float>(r);
  }
  return std::bit_cast<uint32_t>(f);
}

ModbusReply failed(std::string error) {
  ModbusReply reply;
  reply.error = std::move(error);
  return reply;
}

// Byte count, data length and total length of a read reply, all exact: a reply
// with surplus bytes was not built for this request.
bool read_reply_fits(const uint8_t* pdu, size_t size, size_t expected_bytes, ModbusReply* reply) {
  // The size test comes first so that pdu[1] is not read from a one-byte reply. Three registers
  // need pdu[1] = 6 and a size of 8. The reply is overwritten only on failure.
  if (size < 2 || pdu[1] != expected_bytes || size < expected_bytes + 2) {
    *reply = failed("bad byte count");
    return false;
  }
  if (size != expected_bytes + 2) {
    *reply = failed("reply has " + std::to_string(size) + " bytes, expected " +
                    std::to_string(expected_bytes + 2));
    return false;
  }
  return true;
}

}  // namespace

bool modbus_is_32bit(ModbusValueType type) {
  return type == ModbusValueType::kU32 || type == ModbusValueType::kS32 || type == ModbusValueType::kFloat;
}

bool modbus_is_bit_table(ModbusTable table) {
  return table == ModbusTable::kCoil || table == ModbusTable::kDiscrete;
}

// The numbers do not follow the enum order: input registers are function 4 and holding registers
// 3. A value outside the enum gives 0, which modbus_parse_reply does not support.
uint8_t modbus_read_function(ModbusTable table) {
  switch (table) {
    case ModbusTable::kCoil:
      return 1;
    case ModbusTable::kDiscrete:
      return 2;
    case ModbusTable::kInput:
      return 4;
    case ModbusTable::kHolding:
      return 3;
  }
  return 0;
}

const char* modbus_table_name(ModbusTable table) {
  switch (table) {
    case ModbusTable::kCoil:
      return "coil";
    case ModbusTable::kDiscrete:
      return "discrete";
    case ModbusTable::kInput:
      return "input";
    case ModbusTable::kHolding:
      return "holding";
  }
  return "?";
}

// Two holding registers from address 0x0010 give 03 00 10 00 02. The count is not range-checked
// here.
ModbusBytes modbus_read_request(ModbusTable table, uint16_t start, uint16_t count) {
  ModbusBytes pdu{modbus_read_function(table)};
  put16(pdu, start);
  put16(pdu, count);
  return pdu;
}

ModbusBytes modbus_write_coil_request(uint16_t address, bool on) {
  ModbusBytes pdu{5};
  put16(pdu, address);
  // The protocol defines just these two values for a coil, so on is 0xFF00 and not 1.
  put16(pdu, on ? 0xFF00 : 0x0000);
  return pdu;
}

ModbusBytes modbus_write_register_request(uint16_t address, uint16_t value) {
  ModbusBytes pdu{6};
  put16(pdu, address);
  put16(pdu, value);
  return pdu;
}

ModbusBytes modbus_write_registers_request(uint16_t address, std::span<const uint16_t> values) {
  const auto count = static_cast<uint16_t>(values.size());
  ModbusBytes pdu{16};
  put16(pdu, address);
  put16(pdu, count);
  // The byte count has a single byte, so the caller must keep the list within the protocol's limit
  // of 123 registers. Two registers give a byte count of 4 and a PDU of 10 bytes.
  pdu.push_back(static_cast<uint8_t>((2 * count) & 0xFF));
  for (uint16_t v : values) put16(pdu, v);
  return pdu;
}

ModbusBytes modbus_frame(uint16_t transactionId, uint8_t unitId, std::span<const uint8_t> pdu) {
  ModbusBytes frame;
  frame.reserve(kMbapHeaderSize + pdu.size());
  put16(frame, transactionId);
  // Protocol identifier 0 marks the frame as Modbus.
  put16(frame, 0);
  // The length covers what follows it, the unit id and the PDU: a 5-byte PDU gives 6 in a 12-byte
  // frame.
  put16(frame, static_cast<uint16_t>(pdu.size() + 1));
  frame.push_back(unitId);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

MbapHeader modbus_parse_header(std::span<const uint8_t> bytes) {
  MbapHeader h;
  // Too few bytes give a default header, not an error. The protocol and length fields are passed
  // on unchecked.
  if (bytes.size() < kMbapHeaderSize) return h;
  h.transactionId = get16(&bytes[0]);
  h.protocolId = get16(&bytes[2]);
  h.length = get16(&bytes[4]);
  h.unitId = bytes[6];
  return h;
}

ModbusReply modbus_parse_reply(const uint8_t* pdu, size_t size, uint8_t functionCode, uint16_t count) {
  if (pdu == nullptr || size == 0) return failed("empty reply");
  // An exception reply carries the function code with the top bit set, 0x83 for function 3. This
  // must be tested before the mismatch check below, which would otherwise report it as a reply for
  // another function.
  if (pdu[0] == (functionCode | 0x80)) {
    if (size < 2) return failed("truncated exception reply");
    ModbusReply reply;
    reply.exception = true;
    reply.exceptionCode = pdu[1];
    reply.error = modbus_exception_text(pdu[1]);
    return reply;
  }
  if (pdu[0] != functionCode) return failed("reply is for function " + std::to_string(pdu[0]));

  ModbusReply reply;
  switch (functionCode) {
    case 1:
    case 2: {
      // Bits are packed eight to a byte, rounded up: 10 coils need (10 + 7) / 8 = 2 bytes.
      const size_t bytes = (static_cast<size_t>(count) + 7) / 8;
      if (!read_reply_fits(pdu, size, bytes, &reply)) return reply;
      reply.bits.resize(count);
      // The lowest bit of each byte comes first, so item 9 is bit 1 of pdu[3]. Padding bits after
      // the last item are ignored.
      for (size_t i = 0; i < count; ++i) reply.bits[i] = (pdu[2 + i / 8] >> (i % 8)) & 1;
      reply.ok = true;
      return reply;
    }
    case 3:
    case 4: {
      const size_t bytes = 2 * static_cast<size_t>(count);
      if (!read_reply_fits(pdu, size, bytes, &reply)) return reply;
      reply.registers.resize(count);
      for (size_t i = 0; i < count; ++i) reply.registers[i] = get16(&pdu[2 + 2 * i]);
      reply.ok = true;
      return reply;
    }
    case 5:
    case 6:
    case 16:
      if (size < 5) return failed("truncated write reply");
      // A write reply is the function code and two 16-bit fields, 5 bytes in all. Only its length
      // is checked here.
      if (size != 5) return failed("reply has " + std::to_string(size) + " bytes, expected 5");
      reply.ok = true;
      return reply;
    default:
      return failed("unsupported function " + std::to_string(functionCode));
  }
}

std::string modbus_exception_text(uint8_t code) {
  const char* text = nullptr;
  switch (code) {
    case 1:
      text = "Illegal function";
      break;
    case 2:
      text = "Illegal data address";
      break;
    case 3:
      text = "Illegal data value";
      break;
    case 4:
      text = "Server device failure";
      break;
    case 5:
      text = "Acknowledge";
      break;
    case 6:
      text = "Server device busy";
      break;
    case 8:
      text = "Memory parity error";
      break;
    case 10:
      text = "Gateway path unavailable";
      break;
    case 11:
      text = "Gateway target device failed to respond";
      break;
    default:
      // Codes without a text, such as 7 or 9, still show their number: "exception 0x09".
      return "exception " + hex_code(code);
  }
  return std::string(text) + " (" + hex_code(code) + ")";
}

uint32_t modbus_join_registers(std::span<const uint16_t> registers, ModbusValueType type,
                               ModbusWordOrder order, int32_t bit) {
  // Missing registers count as 0, so a short span is not read past its end.
  const uint32_t r0 = registers.size() > 0 ? registers[0] : 0;
  const uint32_t r1 = registers.size() > 1 ? registers[1] : 0;
  if (type == ModbusValueType::kBit) {
    // C++ remainders keep the sign, so 16 is added and reduced again to land in 0 to 15: bit -1
    // becomes 15 and bit 17 becomes 1.
    const int shift = ((bit % 16) + 16) % 16;
    return (r0 >> shift) & 1U;
  }
  if (!modbus_is_32bit(type)) return r0;
  // Registers 0x1234 and 0x5678 join to 0x12345678 in big order and 0x56781234 in little order.
  // Only the words swap, not the bytes inside them.
  return order == ModbusWordOrder::kLittle ? (r1 << 16) | r0 : (r0 << 16) | r1;
}

// Undoes modbus_join_registers for 32-bit types. For the others the value is in the first element
// and the second is 0.
std::array<uint16_t, 2> modbus_split_raw(uint32_t raw, ModbusValueType type, ModbusWordOrder order) {
  const auto hi = static_cast<uint16_t>(raw >> 16);
  const auto lo = static_cast<uint16_t>(raw & 0xFFFF);
  if (!modbus_is_32bit(type)) return {lo, 0};
  return order == ModbusWordOrder::kLittle ? std::array<uint16_t, 2>{lo, hi}
                                           : std::array<uint16_t, 2>{hi, lo};
}

double modbus_raw_to_value(uint32_t raw, ModbusValueType type, double scale, double offset) {
  double x = 0.0;
  switch (type) {
    case ModbusValueType::kBit:
      // Bits skip scale and offset, as they do in modbus_value_to_raw.
      return raw != 0 ? 1.0 : 0.0;
    case ModbusValueType::kU16:
      x = static_cast<double>(raw & 0xFFFF);
      break;
    case ModbusValueType::kS16:
      // The 16-bit signed cast extends the sign: 0xFFFF becomes -1, not 65535.
      x = static_cast<double>(static_cast<int16_t>(raw & 0xFFFF));
      break;
    case ModbusValueType::kU32:
      x = static_cast<double>(raw);
      break;
    case ModbusValueType::kS32:
      x = static_cast<double>(static_cast<int32_t>(raw));
      break;
    case ModbusValueType::kFloat:
      x = static_cast<double>(std::bit_cast<float>(raw));
      break;
    default:
      x = static_cast<double>(raw & 0xFFFF);
      break;
  }
  return x * scale + offset;
}

uint32_t modbus_value_to_raw(double value, ModbusValueType type, double scale, double offset) {
  if (type == ModbusValueType::kBit) return (value != 0.0 && !std::isnan(value)) ? 1U : 0U;
  if (std::isnan(value)) return 0;
  // Inverse of x * scale + offset: with scale 0.1 and offset -10, a value of 15 gives about 250,
  // and rounding removes the small error. A zero scale gives 0 instead of a division by zero.
  const double r = scale == 0.0 ? 0.0 : (value - offset) / scale;
  if (std::isnan(r)) return 0;  // inf - inf and the like
  switch (type) {
    case ModbusValueType::kFloat:
      return float_pattern(r);
    case ModbusValueType::kS16:
      // Going through uint16_t keeps the upper half clear: -1 gives 0x0000FFFF, where a direct
      // widening would give 0xFFFFFFFF.
      return static_cast<uint32_t>(
          static_cast<uint16_t>(static_cast<int16_t>(round_clamped(r, -32768, 32767))));
    case ModbusValueType::kU32:
      return static_cast<uint32_t>(round_clamped(r, 0, 4294967295LL));
    case ModbusValueType::kS32:
      return static_cast<uint32_t>(static_cast<int32_t>(round_clamped(r, INT32_MIN, INT32_MAX)));
    case ModbusValueType::kU16:
    default:
      return static_cast<uint32_t>(round_clamped(r, 0, 65535));
  }
}

// Matches exact lower-case words. On failure *out is untouched, so a caller's default survives; a
// null out only checks the word. The three parsers below work the same way.
bool modbus_parse_table(std::string_view text, ModbusTable* out) {
  ModbusTable t;
  if (text == "coil") {
    t = ModbusTable::kCoil;
  } else if (text == "discrete") {
    t = ModbusTable::kDiscrete;
  } else if (text == "input") {
    t = ModbusTable::kInput;
  } else if (text == "holding") {
    t = ModbusTable::kHolding;
  } else {
    return false;
  }
  if (out != nullptr) *out = t;
  return true;
}

bool modbus_parse_type(std::string_view text, ModbusValueType* out) {
  ModbusValueType t;
  if (text == "u16") {
    t = ModbusValueType::kU16;
  } else if (text == "s16") {
    t = ModbusValueType::kS16;
  } else if (text == "u32") {
    t = ModbusValueType::kU32;
  } else if (text == "s32") {
    t = ModbusValueType::kS32;
  } else if (text == "float" || text == "f32" || text == "float32") {
    t = ModbusValueType::kFloat;
  } else if (text == "bit") {
    t = ModbusValueType::kBit;
  } else {
    return false;
  }
  if (out != nullptr) *out = t;
  return true;
}

bool modbus_parse_expose(std::string_view text, ModbusExpose* out) {
  ModbusExpose e;
  if (text == "input") {
    e = ModbusExpose::kInput;
  } else if (text == "output") {
    e = ModbusExpose::kOutput;
  } else if (text == "register") {
    e = ModbusExpose::kRegister;
  } else {
    return false;
  }
  if (out != nullptr) *out = e;
  return true;
}

bool modbus_parse_word_order(std::string_view text, ModbusWordOrder* out) {
  ModbusWordOrder o;
  // The letters give the byte order on the wire with A the most significant, so "cdab" sends the
  // low word first.
  if (text == "big" || text == "abcd") {
    o = ModbusWordOrder::kBig;
  } else if (text == "little" || text == "cdab") {
    o = ModbusWordOrder::kLittle;
  } else {
    return false;
  }
  if (out != nullptr) *out = o;
  return true;
}
