// The packer's budget and layouts, and random paths packed here and read
// back by the simulated card's own decoder.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "link/card_protocol.h"
#include "motion_packet.h"
#include "wire/vector_packer.h"

namespace {

using namespace bxtarvik;

// One packer setup and the layout it must yield. extraWords is the room, in 4-byte words, held
// back for optional blocks; capacity counts whole vectors, not groups.
struct BudgetCase {
  int axes;
  bool extraFloat;
  int extraWords;
  int groupSize;
  int capacity;
};

// The rows follow one calculation. With m as the axes plus 1, plus 1 more for the extra float, a
// group holds 32 / m vectors rounded down and takes groupSize * m + 2 words; the bases take 2
// words per axis plus 1. For 6 axes m is 7, so a group is 4 vectors in 30 words, 307 - 13 leaves
// 294 words, and 9 whole groups give 36 vectors.
TEST(VectorPacker, GroupSizeAndCapacity) {
  const BudgetCase cases[] = {
      {6, false, 0, 4, 36},   // (1292-48)/4-4 = 307 words, 294 after the bases: 294/30 groups of 4
      {8, true, 0, 3, 24},    // m = 10: G = 3; B = 303, b = 286, 286/32 = 8 groups
      {3, false, 0, 8, 72},   // m = 4: G = 8; B = 313, b = 306, 306/34 = 9 groups
      {24, true, 0, 1, 7},    // m = 26: G = 1; B = 271, b = 222, 222/28 = 7
      {6, false, 66, 4, 28},  // every optional block kept: 307-66 = 241, b = 228, 228/30 = 7 groups
  };
  for (const BudgetCase& c : cases) {
    VectorPacker p;
    p.init(c.axes);
    p.setExtraFloat(c.extraFloat);
    p.setExtraWords(c.extraWords);
    EXPECT_EQ(p.groupSize(), c.groupSize) << c.axes << " axes";
    EXPECT_EQ(p.capacity(), c.capacity) << c.axes << " axes, extra words " << c.extraWords;
  }
}

// Counts below 1 come out as 1 and counts above 24 as 24, so a bad setting still gives a usable
// layout.
TEST(VectorPacker, AxisCountIsClampedToThePacketsSlots) {
  VectorPacker p;
  for (const auto& [asked, kept] :
       std::vector<std::pair<int, int>>{{0, 1}, {-5, 1}, {24, 24}, {25, 24}, {4000, 24}}) {
    p.setAxisCount(asked);
    EXPECT_EQ(p.axisCount(), kept) << asked;
  }
}

// With a count of 0, build() has to accept null for both the records and the vector numbers.
TEST(VectorPacker, APacketWithoutVectors) {
  VectorPacker p;
  p.init(6);
  // The filler is not zero, so a field that must be 0 passes only if build() really writes it.
  std::vector<uint8_t> buffer(kPacketBytes, 0xEE);
  const PackResult r = p.build(buffer.data(), nullptr, 0, 123.0f, nullptr, 7);
  EXPECT_EQ(r.placed, 0);
  EXPECT_EQ(getU32(buffer.data() + 0), FRAME_MAGIC);
  EXPECT_EQ(getU32(buffer.data() + 4), msg::MOTION_PACKET);
  EXPECT_EQ(getU32(buffer.data() + 84), FRAME_MAGIC);
  EXPECT_EQ(getU32(buffer.data() + 88), msg::MOTION_VECTORS);
  // The sequence number sits in the upper 16 bits and the vector count in the lower, so sequence 7
  // with no vectors reads 0x00070000.
  EXPECT_EQ(getU32(buffer.data() + 92), 7u << 16);
  EXPECT_EQ(getU32(buffer.data() + 96), 0u);
  EXPECT_EQ(getU16(buffer.data() + 68), 100);  // AXIS_FORMAT right after the empty block
  EXPECT_EQ(getU32(buffer.data() + 104), msg::AXIS_FORMAT);
  // The empty vector block is 16 bytes, from 84 to 100, and leaves no place for the value 123. The
  // axis block adds 8 bytes and 8 per axis: 100 + 8 + 48 = 156.
  EXPECT_EQ(r.length, 100 + 8 + 8 * 6);

  p.setOmitAxisFormat(true);
  const PackResult bare = p.build(buffer.data(), nullptr, 0, 0.0f, nullptr, 0);
  EXPECT_EQ(bare.length, 100);
  // The same buffer held 100 here after the first build, so the offset must be cleared, not just
  // left unset.
  EXPECT_EQ(getU16(buffer.data() + 68), 0);
}

TEST(VectorPacker, OlderLayoutCarriesHeaderFieldsAndMovesOffsets) {
  VectorPacker p;
  p.init(3);
  std::vector<BxMotorOutput> records(2);
  records[0].motor[0] = 1.0;
  records[1].motor[0] = 1.5;
  std::vector<uint8_t> packet(kPacketBytes);
  PackResult r = p.build(packet.data(), records.data(), 2, 600.0f, nullptr, 3);
  // These two header fields are written after build() so that the conversion has known values to
  // carry over: the word at 8 stays at 8, the float at 16 moves to 100.
  putU32(packet.data() + 8, 0x11);
  putF32(packet.data() + 16, 1200.0f);
  // A standard laser block at the end, as the stream appends it.
  const int laserAt = (r.length + 3) & ~3;
  putHeader(packet.data() + laserAt, msg::LASER_PWM);
  putU32(packet.data() + laserAt + 8, 1);
  putF32(packet.data() + laserAt + 12, 5000.0f);
  putF32(packet.data() + laserAt + 16, 42.0f);
  // The conversion finds the laser block through this offset; the later steps change only this
  // field to make the block unreadable or absent.
  putU16(packet.data() + 80, static_cast<uint16_t>(laserAt));
  const int length = laserAt + 32;

  std::vector<uint8_t> v0(kPacketBytes);
  const int n = convertToV0Layout(packet.data(), length, v0.data());
  // The part behind the header moves from byte 84 to byte 164, so what ended at laserAt ends 80
  // bytes later.
  ASSERT_EQ(n, laserAt + 80);  // the laser block is not copied
  EXPECT_EQ(getU32(v0.data() + 4), msg::MOTION_PACKET_V0);
  EXPECT_EQ(getU32(v0.data() + 8), 0x11u);
  EXPECT_EQ(getF32(v0.data() + 36), 5000.0f);
  EXPECT_EQ(getF32(v0.data() + 40), 42.0f);
  // The top bit goes with a laser block that was read; with the misaligned offset further down the
  // same word must be 0.
  EXPECT_EQ(getU32(v0.data() + 96), 0x80000000u);
  EXPECT_EQ(getF32(v0.data() + 100), 1200.0f);
  // Offsets count from the start of the packet, so each one kept has to grow by the same 80 bytes
  // as the data it points to.
  EXPECT_EQ(getU16(v0.data() + 152), getU16(packet.data() + 68) + 80);
  EXPECT_EQ(std::vector<uint8_t>(v0.begin() + 164, v0.begin() + n),
            std::vector<uint8_t>(packet.begin() + 84, packet.begin() + laserAt));

  bx::simcard::DecodedPacket decoded;
  std::vector<std::string> violations;
  ASSERT_TRUE(bx::simcard::decode_motion_packet(v0.data(), static_cast<size_t>(n), 3, &decoded, &violations));
  EXPECT_TRUE(violations.empty()) << violations.front();
  ASSERT_EQ(decoded.vectors.size(), 2u);
  EXPECT_EQ(decoded.vectors[1].thousandths[0], 1500);

  // A laser offset off the 4-byte grid is no block: nothing of it is read.
  putU16(packet.data() + 80, static_cast<uint16_t>(laserAt + 2));
  ASSERT_GT(convertToV0Layout(packet.data(), length, v0.data()), 0);
  // v0 still holds 42 from the first conversion, so this also shows that the field is overwritten.
  EXPECT_EQ(getF32(v0.data() + 40), 0.0f);
  EXPECT_EQ(getU32(v0.data() + 96), 0u);
  // Nothing left to send when the copy would pass 1400 bytes.
  putU16(packet.data() + 80, 0);
  EXPECT_EQ(convertToV0Layout(packet.data(), kPacketBytes, v0.data()), 0);
}

// Positions travel as thousandths in a signed 64-bit integer, which ends near 9.22e18. A position
// of 9.0e15 becomes 9.0e18 and fits, while 1.0e16 would become 1.0e19 and does not.
TEST(VectorPacker, PositionsThatCannotTravel) {
  const struct {
    double position;
    bool sendable;
  } cases[] = {{0.0, true},     {-1234.5678, true}, {9.0e15, true},        {-9.0e15, true},
               {1.0e16, false}, {-1.0e16, false},   {std::nan(""), false}, {INFINITY, false}};
  for (const auto& c : cases) EXPECT_EQ(positionSendable(c.position), c.sendable) << c.position;
  // The conversion must give a defined result even for values that cannot be sent: 0 for NaN, and
  // a limit just inside the integer's range for huge ones.
  EXPECT_EQ(positionThousandths(std::nan("")), 0);
  EXPECT_EQ(positionThousandths(1.0e300), static_cast<int64_t>(9.2e18));
}

// Random paths (steps, stands, long runs) through random layouts: the card's
// decoder must give back every position exactly, without a violation, and
// fits() must keep build() from dropping vectors.
TEST(VectorPacker, RandomPathsDecodeExactly) {
  // The seed differs on each run and the failure messages print it; putting that number here
  // repeats the same paths.
  const uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 300; ++trial) {
    const int axes = std::uniform_int_distribution<int>(1, 24)(rng);
    const bool extra = (rng() & 1u) != 0;
    VectorPacker p;
    p.init(axes);
    p.setExtraFloat(extra);
    p.setExtraWords(std::uniform_int_distribution<int>(0, 66)(rng));
    std::vector<BxMotorOutput> records(kMaxPacketVectors);
    std::vector<uint32_t> numbers(kMaxPacketVectors);
    std::array<double, 24> position{};
    for (double& x : position) x = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    const uint32_t firstNumber = static_cast<uint32_t>(rng());
    int count = 0;
    // fits() is asked before the next record is filled, so its yes has to hold for whatever vector
    // comes next.
    while (count < kMaxPacketVectors && p.fits(records.data(), count)) {
      BxMotorOutput& r = records[static_cast<size_t>(count)];
      for (int s = 0; s < axes; ++s) {
        // About one slot in three moves per vector and the rest stand, which mixes zero and
        // nonzero steps within a group.
        if ((rng() % 3) == 0)
          position[static_cast<size_t>(s)] += std::uniform_real_distribution<double>(-50, 50)(rng);
        r.motor[s] = position[static_cast<size_t>(s)];
      }
      r.line = static_cast<int32_t>(rng() % 1000);
      r.output_ratio = std::uniform_real_distribution<double>(0, 1)(rng);
      // Numbers start anywhere in 32 bits and may wrap to 0 within a packet; the unsigned sum
      // wraps the same way.
      numbers[static_cast<size_t>(count)] = firstNumber + static_cast<uint32_t>(count);
      ++count;
    }
    std::vector<uint8_t> buffer(kPacketBytes);
    const uint16_t sequence = static_cast<uint16_t>(rng());
    const PackResult result = p.build(buffer.data(), records.data(), count, 1.5f, numbers.data(), sequence);
    ASSERT_EQ(result.placed, count) << "seed " << seed << " trial " << trial;
    ASSERT_LE(result.length, kPacketBytes) << "seed " << seed;

    bx::simcard::DecodedPacket decoded;
    std::vector<std::string> violations;
    // The decoder is told only the axis count, so it must learn of the extra float from the packet
    // itself.
    ASSERT_TRUE(bx::simcard::decode_motion_packet(buffer.data(), static_cast<size_t>(result.length), axes,
                                                  &decoded, &violations))
        << "seed " << seed << " trial " << trial;
    ASSERT_TRUE(violations.empty()) << violations.front() << " (seed " << seed << " trial " << trial << ")";
    EXPECT_EQ(decoded.sequence, sequence);
    EXPECT_EQ(decoded.value, 1.5f);
    ASSERT_EQ(decoded.vectors.size(), static_cast<size_t>(count)) << "seed " << seed;
    for (int j = 0; j < count; ++j) {
      const auto& v = decoded.vectors[static_cast<size_t>(j)];
      const BxMotorOutput& r = records[static_cast<size_t>(j)];
      ASSERT_EQ(v.number, numbers[static_cast<size_t>(j)]) << "seed " << seed;
      if (extra) {
        // The ratio travels as a float, so the expected value is narrowed the same way before the
        // exact comparison.
        ASSERT_EQ(v.extra, static_cast<float>(r.output_ratio)) << "seed " << seed;
      }
      for (int s = 0; s < axes; ++s)
        ASSERT_EQ(v.thousandths[static_cast<size_t>(s)], std::llround(r.motor[s] * 1000.0))
            << "seed " << seed << " trial " << trial << " vector " << j << " slot " << s;
    }
  }
}

}  // namespace
