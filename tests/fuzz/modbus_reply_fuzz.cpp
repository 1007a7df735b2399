// Modbus TCP replies through the codec: the frame header, the reply PDU
// judged against each request function and a quantity from the input, and
// the registers of a good reply turned into values of every type and order.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_scratch.h"
#include "modbus/modbus_codec.h"

// Byte 0 picks the function, bytes 1 and 2 the quantity, low byte first, and the rest is the
// frame: 02 0A 01 asks function 3 for 266 registers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // One-byte entries, so sizeof is also the entry count. 0x83 is function 3 with the exception bit
  // already set.
  static const uint8_t kFunctions[] = {1, 2, 3, 4, 5, 6, 16, 0, 0x83, 255};
  const uint8_t function = kFunctions[data[0] % sizeof kFunctions];
  const auto count = static_cast<uint16_t>(data[1] | (data[2] << 8));
  const std::span<const uint8_t> frame(data + 3, size - 3);
  const MbapHeader header = modbus_parse_header(frame);
  // A frame shorter than the header goes whole to the reply parser, so the offset never passes its
  // end.
  const size_t pdu_at = frame.size() >= kMbapHeaderSize ? kMbapHeaderSize : 0;
  const ModbusReply reply = modbus_parse_reply(frame.data() + pdu_at, frame.size() - pdu_at, function, count);
  double sum = header.transactionId + header.length + header.unitId;
  if (reply.ok && reply.exception) bxfuzz::fail("a reply both good and an exception");
  if (reply.exception) sum += modbus_exception_text(reply.exceptionCode).size();
  if (!reply.ok) return 0;
  if ((function == 3 || function == 4) && reply.registers.size() != count) {
    bxfuzz::fail("a good register reply with another quantity than asked");
  }
  for (size_t i = 0; i < reply.registers.size(); ++i) {
    // The tail shrinks to one register at the last i, so the 32-bit types also meet too few words.
    const std::span<const uint16_t> rest(reply.registers.data() + i, reply.registers.size() - i);
    for (auto type : {ModbusValueType::kU16, ModbusValueType::kS16, ModbusValueType::kU32, ModbusValueType::kS32,
                      ModbusValueType::kFloat, ModbusValueType::kBit}) {
      for (auto order : {ModbusWordOrder::kBig, ModbusWordOrder::kLittle}) {
        // The last argument cycles from -2 (i = 0) to 17 (i = 19), past both ends of a 16-bit
        // register's bits.
        const uint32_t raw = modbus_join_registers(rest, type, order, static_cast<int32_t>(i % 20) - 2);
        const double value = modbus_raw_to_value(raw, type, 0.1, -5.0);
        sum += value + modbus_value_to_raw(value, type, 0.1, -5.0);
      }
    }
  }
  for (uint8_t bit : reply.bits) {
    if (bit > 1) bxfuzz::fail("a coil reply bit other than 0 or 1");
  }
  // Using sum here keeps the conversions' results from being dead values.
  return sum == 0.5 ? 1 : 0;
}
