#pragma once
// The message layer of the Modbus TCP client: request frames, reply checks,
// exception texts, and the conversion between register contents and the
// engineering values the I/O catalogue carries. Functions 1-6 and 16 only.
// Everything here is a pure function: no state, no locks, no I/O.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The data table a point lives in.
enum class ModbusTable : int32_t { kCoil = 0, kDiscrete = 1, kInput = 2, kHolding = 3 };

// How a point's registers are read.
enum class ModbusValueType : int32_t { kU16 = 0, kS16 = 1, kU32 = 2, kS32 = 3, kFloat = 4, kBit = 5 };

// Which of the two registers of a 32-bit value holds the high half.
enum class ModbusWordOrder : int32_t { kBig = 0, kLittle = 1 };

// How a point is published in the catalogue.
enum class ModbusExpose : int32_t { kInput = 0, kOutput = 1, kRegister = 2 };

using ModbusBytes = std::vector<uint8_t>;

// The first seven bytes of a frame.
struct MbapHeader {
  uint16_t transactionId = 0;
  uint16_t protocolId = 0;
  uint16_t length = 0;  // unit identifier + PDU
  uint8_t unitId = 0;
};

struct ModbusReply {
  bool ok = false;
  bool exception = false;
  uint8_t exceptionCode = 0;
  std::string error;
  std::vector<uint16_t> registers;  // functions 3 and 4
  std::vector<uint8_t> bits;        // functions 1 and 2, each 0 or 1
};

constexpr size_t kMbapHeaderSize = 7;

bool modbus_is_32bit(ModbusValueType type);
bool modbus_is_bit_table(ModbusTable table);  // coil or discrete

uint8_t modbus_read_function(ModbusTable table);   // 0 for an unknown table
const char* modbus_table_name(ModbusTable table);  // "?" for an unknown table

ModbusBytes modbus_read_request(ModbusTable table, uint16_t start, uint16_t count);
ModbusBytes modbus_write_coil_request(uint16_t address, bool on);
ModbusBytes modbus_write_register_request(uint16_t address, uint16_t value);
ModbusBytes modbus_write_registers_request(uint16_t address, std::span<const uint16_t> values);
ModbusBytes modbus_frame(uint16_t transactionId, uint8_t unitId, std::span<const uint8_t> pdu);

// Reads the header fields as they stand (the caller judges them); all zero
// when fewer than seven bytes are given.
MbapHeader modbus_parse_header(std::span<const uint8_t> bytes);

// Judges a reply PDU against the request's function code and quantity.
ModbusReply modbus_parse_reply(const uint8_t* pdu, size_t size, uint8_t functionCode, uint16_t count);

std::string modbus_exception_text(uint8_t code);

// The raw value of a point from its first register (and the next one for a
// 32-bit type); registers missing from the span read as 0.
uint32_t modbus_join_registers(std::span<const uint16_t> registers, ModbusValueType type,
                               ModbusWordOrder order, int32_t bit);
// The registers that carry a raw value; the second is used by 32-bit types only.
std::array<uint16_t, 2> modbus_split_raw(uint32_t raw, ModbusValueType type, ModbusWordOrder order);

double modbus_raw_to_value(uint32_t raw, ModbusValueType type, double scale, double offset);
// Rounded (halves away from zero) and clamped to the type; NaN gives 0.
uint32_t modbus_value_to_raw(double value, ModbusValueType type, double scale, double offset);

// Exact, case-sensitive; false leaves *out alone.
bool modbus_parse_table(std::string_view text, ModbusTable* out);
bool modbus_parse_type(std::string_view text, ModbusValueType* out);
bool modbus_parse_expose(std::string_view text, ModbusExpose* out);
bool modbus_parse_word_order(std::string_view text, ModbusWordOrder* out);
