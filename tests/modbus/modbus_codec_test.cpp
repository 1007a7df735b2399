/*
 * Checks the Modbus codec on byte arrays alone, without a socket. Requests and frames are compared
 * with bytes written out by hand, so matching mistakes in encoding and decoding cannot cancel out.
 * Replies go through one parser that judges them against the request's function and quantity. The
 * later tests follow a value through its two conversions, between registers and a raw 32-bit
 * number and between that and an engineering value, and end with the texts a configuration may
 * use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "modbus/modbus_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// function and count are those of the request that was sent, not of the reply; the parser needs
// both to tell whether the reply belongs to it.
ModbusReply parse(const Bytes& pdu, uint8_t function, uint16_t count) {
  return modbus_parse_reply(pdu.data(), pdu.size(), function, count);
}

TEST(ModbusCodec, RequestsAndFramesHaveTheWireLayout) {
  // Function 3, then address and quantity with the high byte first: 100 is 0x00 0x64.
  EXPECT_EQ(modbus_read_request(ModbusTable::kHolding, 100, 2), (Bytes{0x03, 0x00, 0x64, 0x00, 0x02}));
  // The header carries transaction 7, protocol 0 and length 6, which counts the unit id plus the
  // five request bytes.
  EXPECT_EQ(modbus_frame(7, 1, modbus_read_request(ModbusTable::kHolding, 100, 2)),
            (Bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x64, 0x00, 0x02}));
  EXPECT_EQ(modbus_write_coil_request(5, true), (Bytes{0x05, 0x00, 0x05, 0xFF, 0x00}));
  EXPECT_EQ(modbus_write_coil_request(5, false), (Bytes{0x05, 0x00, 0x05, 0x00, 0x00}));
  EXPECT_EQ(modbus_write_register_request(0x1234, 0xBEEF), (Bytes{0x06, 0x12, 0x34, 0xBE, 0xEF}));
  const uint16_t values[] = {0x1234, 0xABCD};
  // After the quantity comes a byte count: two registers of two bytes make 0x04.
  EXPECT_EQ(modbus_write_registers_request(10, values),
            (Bytes{0x10, 0x00, 0x0A, 0x00, 0x02, 0x04, 0x12, 0x34, 0xAB, 0xCD}));
  EXPECT_EQ(modbus_read_function(ModbusTable::kCoil), 1);
  EXPECT_EQ(modbus_read_function(ModbusTable::kDiscrete), 2);
  EXPECT_EQ(modbus_read_function(ModbusTable::kInput), 4);
  // A table value outside the enum gives 0, which is no valid function code, and the name "?"
  // rather than a failure.
  EXPECT_EQ(modbus_read_function(static_cast<ModbusTable>(9)), 0);
  EXPECT_STREQ(modbus_table_name(static_cast<ModbusTable>(-1)), "?");
}

// Parsing the header does not judge it: protocol 1 is returned as it stands, and checking is left
// to the caller. A header that is too short gives zeros.
TEST(ModbusCodec, HeaderIsReadAsItStands) {
  const Bytes head{0x12, 0x34, 0x00, 0x01, 0x00, 0xFF, 0x09};
  const MbapHeader h = modbus_parse_header(head);
  EXPECT_EQ(h.transactionId, 0x1234);
  EXPECT_EQ(h.protocolId, 1);
  EXPECT_EQ(h.length, 255);
  EXPECT_EQ(h.unitId, 9);
  const Bytes shortHead{0x12, 0x34};
  EXPECT_EQ(modbus_parse_header(shortHead).transactionId, 0);
}

TEST(ModbusCodec, ExceptionsAndForeignReplies) {
  // An exception reply repeats the function with the top bit set: 3 becomes 0x83. The next byte is
  // the exception code.
  ModbusReply r = parse({0x83, 0x02}, 3, 2);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.exception);
  EXPECT_EQ(r.exceptionCode, 2);
  EXPECT_EQ(r.error, "Illegal data address (0x02)");
  EXPECT_EQ(parse({0x83}, 3, 2).error, "truncated exception reply");
  EXPECT_EQ(parse({0x83, 0x07}, 3, 2).error, "exception 0x07");
  // 0x84 is the exception form of function 4, so it does not answer a request for function 3 and
  // is reported as foreign, as decimal 132.
  EXPECT_EQ(parse({0x84, 0x02}, 3, 2).error, "reply is for function 132");
  EXPECT_EQ(parse({}, 3, 2).error, "empty reply");
  EXPECT_EQ(parse({0x07, 0x00}, 7, 1).error, "unsupported function 7");
  EXPECT_EQ(modbus_exception_text(11), "Gateway target device failed to respond (0x0B)");
  EXPECT_EQ(modbus_exception_text(0xAB), "exception 0xAB");
}

TEST(ModbusCodec, ReadRepliesAreCheckedAgainstTheRequest) {
  ModbusReply bits = parse({0x01, 0x02, 0x05, 0x01}, 1, 10);
  ASSERT_TRUE(bits.ok) << bits.error;
  // Bits are unpacked lowest first: 0x05 gives 1, 0, 1 and five zeros, then 0x01 gives the ninth
  // bit. Ten were asked for, so the last six bits of the second byte are dropped.
  EXPECT_EQ(bits.bits, (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(parse({0x01, 0x01, 0x05}, 1, 10).error, "bad byte count");

  ModbusReply regs = parse({0x04, 0x04, 0x00, 0x01, 0xFF, 0xFE}, 4, 2);
  ASSERT_TRUE(regs.ok) << regs.error;
  EXPECT_EQ(regs.registers, (std::vector<uint16_t>{1, 0xFFFE}));
  // The count announces four bytes but only three follow.
  EXPECT_EQ(parse({0x03, 0x04, 0x00, 0x01, 0x02}, 3, 2).error, "bad byte count");
  EXPECT_EQ(parse({0x03}, 3, 2).error, "bad byte count");
  // A byte count that fits a different quantity is not this request's reply.
  EXPECT_EQ(parse({0x03, 0x02, 0x00, 0x01}, 3, 2).error, "bad byte count");
}

TEST(ModbusCodec, RepliesLongerThanTheirContentAreRefused) {
  // One register takes four bytes: function, byte count and two of data. The fifth makes the reply
  // too long even though the count itself is right.
  EXPECT_EQ(parse({0x03, 0x02, 0x00, 0x01, 0x99}, 3, 1).error, "reply has 5 bytes, expected 4");
  EXPECT_FALSE(parse({0x02, 0x01, 0x01, 0x00}, 2, 3).ok);
  EXPECT_EQ(parse({0x06, 0x00, 0x01, 0x00, 0x02, 0x00}, 6, 1).error, "reply has 6 bytes, expected 5");
}

// A write reply is five bytes: the function, two for the address and two for the value or
// quantity.
TEST(ModbusCodec, WriteRepliesNeedTheirEcho) {
  EXPECT_TRUE(parse({0x05, 0x00, 0x05, 0xFF, 0x00}, 5, 1).ok);
  EXPECT_TRUE(parse({0x10, 0x00, 0x0A, 0x00, 0x02}, 16, 2).ok);
  EXPECT_EQ(parse({0x06, 0x00, 0x01, 0x00}, 6, 1).error, "truncated write reply");
}

TEST(ModbusCodec, JoinAndSplitFollowTheWordOrder) {
  const uint16_t big[] = {0x3F80, 0x0000};
  const uint16_t little[] = {0x0000, 0x3F80};
  // 0x3F800000 is 1.0 as a 32-bit float. Word order swaps the two registers only; the bytes inside
  // each stay put.
  EXPECT_EQ(modbus_split_raw(0x3F800000, ModbusValueType::kFloat, ModbusWordOrder::kBig),
            (std::array<uint16_t, 2>{0x3F80, 0x0000}));
  EXPECT_EQ(modbus_split_raw(0x3F800000, ModbusValueType::kFloat, ModbusWordOrder::kLittle),
            (std::array<uint16_t, 2>{0x0000, 0x3F80}));
  EXPECT_EQ(modbus_join_registers(big, ModbusValueType::kFloat, ModbusWordOrder::kBig, 0), 0x3F800000U);
  EXPECT_EQ(modbus_join_registers(little, ModbusValueType::kFloat, ModbusWordOrder::kLittle, 0), 0x3F800000U);
  const uint32_t minus2 = modbus_value_to_raw(-2, ModbusValueType::kS32, 1, 0);
  // -2 is 0xFFFFFFFE, so little order sends the low word 0xFFFE first.
  EXPECT_EQ(modbus_split_raw(minus2, ModbusValueType::kS32, ModbusWordOrder::kLittle),
            (std::array<uint16_t, 2>{0xFFFE, 0xFFFF}));
  // A 16-bit type uses the low word only and leaves the second register 0.
  EXPECT_EQ(modbus_split_raw(0x12345678, ModbusValueType::kU16, ModbusWordOrder::kBig),
            (std::array<uint16_t, 2>{0x5678, 0}));
  const uint16_t high[] = {0x8000};
  const uint16_t low[] = {0x7FFF};
  // The last argument is the bit to pick; 0x8000 has only bit 15 set and 0x7FFF has every bit but
  // that one.
  EXPECT_EQ(modbus_join_registers(high, ModbusValueType::kBit, ModbusWordOrder::kBig, 15), 1U);
  EXPECT_EQ(modbus_join_registers(low, ModbusValueType::kBit, ModbusWordOrder::kBig, 15), 0U);
  // A 32-bit point never reads past the registers it is given.
  EXPECT_EQ(modbus_join_registers(high, ModbusValueType::kU32, ModbusWordOrder::kBig, 0), 0x80000000U);
  EXPECT_EQ(modbus_join_registers({}, ModbusValueType::kU16, ModbusWordOrder::kBig, 0), 0U);
}

// raw is the expected result of (value - offset) / scale, rounded and clamped to the type, with
// negative numbers in two's complement.
struct ToRawCase {
  double value;
  ModbusValueType type;
  double scale;
  double offset;
  uint32_t raw;
};

TEST(ModbusCodec, ValuesBecomeRoundedClampedRaws) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Worked cases: 12.34 / 0.1 is 123.4 and gives 123; 2.5 and -2.5 round away from zero to 3 and
  // -3; 12 with scale 2 and offset 10 gives 1.0. Out-of-range numbers stop at the type's limit,
  // but a float becomes infinity. NaN and a scale of 0 give 0. A bit ignores scale and offset:
  // -0.2 is non-zero, so 1.
  const ToRawCase cases[] = {
      {-5, ModbusValueType::kU16, 1, 0, 0},
      {70000, ModbusValueType::kU16, 1, 0, 65535},
      {-40000, ModbusValueType::kS16, 1, 0, 0x8000},
      {-1, ModbusValueType::kS16, 1, 0, 0xFFFF},
      {12.34, ModbusValueType::kU16, 0.1, 0, 123},
      {2.5, ModbusValueType::kS32, 1, 0, 3},
      {-2.5, ModbusValueType::kS32, 1, 0, 0xFFFFFFFD},
      {-1, ModbusValueType::kU32, 1, 0, 0},
      {1e12, ModbusValueType::kU32, 1, 0, 0xFFFFFFFF},
      {-1e12, ModbusValueType::kS32, 1, 0, 0x80000000},
      {inf, ModbusValueType::kS32, 1, 0, 0x7FFFFFFF},
      {nan, ModbusValueType::kU16, 1, 0, 0},
      {nan, ModbusValueType::kFloat, 1, 0, 0},
      {nan, ModbusValueType::kBit, 1, 0, 0},
      {7, ModbusValueType::kU16, 0, 0, 0},
      {-0.2, ModbusValueType::kBit, 5, 3, 1},
      {1.0, ModbusValueType::kFloat, 1, 0, 0x3F800000},
      {12.0, ModbusValueType::kFloat, 2, 10, 0x3F800000},
      {1e300, ModbusValueType::kFloat, 1, 0, 0x7F800000},
      {-1e300, ModbusValueType::kFloat, 1, 0, 0xFF800000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modbus_value_to_raw(c.value, c.type, c.scale, c.offset), c.raw)
        << "value " << c.value << " type " << static_cast<int>(c.type);
  }
}

TEST(ModbusCodec, RawsBecomeEngineeringValues) {
  // 0xFFFF is -1 as a signed 16-bit number, and -1 * 0.5 + 10 is 9.5.
  EXPECT_DOUBLE_EQ(modbus_raw_to_value(0xFFFF, ModbusValueType::kS16, 0.5, 10), 9.5);
  EXPECT_DOUBLE_EQ(modbus_raw_to_value(1, ModbusValueType::kBit, 5, 3), 1.0);
  // Anything above the low 16 bits is cut off for a 16-bit type.
  EXPECT_DOUBLE_EQ(modbus_raw_to_value(0x12345, ModbusValueType::kU16, 1, 0), 0x2345);
  EXPECT_DOUBLE_EQ(modbus_raw_to_value(0xFFFFFFFF, ModbusValueType::kU32, 1, 0), 4294967295.0);
  EXPECT_DOUBLE_EQ(modbus_raw_to_value(0xFFFFFFFE, ModbusValueType::kS32, 1, 0), -2.0);
  EXPECT_DOUBLE_EQ(modbus_raw_to_value(0x40490FDB, ModbusValueType::kFloat, 1, 0),
                   static_cast<double>(3.14159274f));
}

TEST(ModbusCodec, ConfigurationTextsAreExact) {
  ModbusValueType type = ModbusValueType::kU16;
  for (const char* text : {"float", "f32", "float32"}) {
    EXPECT_TRUE(modbus_parse_type(text, &type)) << text;
    EXPECT_EQ(type, ModbusValueType::kFloat);
  }
  // Upper case is refused here. The configuration loader accepts "U32", so folding to lower case
  // has to happen before this call.
  EXPECT_FALSE(modbus_parse_type("U16", &type));
  ModbusWordOrder order = ModbusWordOrder::kBig;
  EXPECT_TRUE(modbus_parse_word_order("cdab", &order));
  EXPECT_EQ(order, ModbusWordOrder::kLittle);
  EXPECT_FALSE(modbus_parse_word_order("badc", &order));
  ModbusTable table = ModbusTable::kHolding;
  EXPECT_TRUE(modbus_parse_table("discrete", &table));
  EXPECT_EQ(table, ModbusTable::kDiscrete);
  ModbusExpose expose = ModbusExpose::kInput;
  EXPECT_FALSE(modbus_parse_expose("", &expose));
  EXPECT_TRUE(modbus_parse_expose("register", &expose));
  EXPECT_EQ(expose, ModbusExpose::kRegister);
}

}  // namespace
