// The slaves' inputs decoded from ECAT_INPUTS, their outputs in the two blocks
// of a motion packet, and the master's state from SYSTEM_STATUS.

#include <cmath>
#include <cstring>
#include <limits>

#include "bx_diag_keys.h"
#include "ethercat/ecat_mode_fixture.h"

namespace ecattest {
namespace {

using namespace bxtarvik;

// Feeds hand-made bytes to the EtherCAT mode and checks what comes out as I/O points, diagnostic
// keys, packet bytes and log entries. Small builders assemble device profiles, startWith hands
// them to the mode, and then onInputs, appendOutputBlocks or publishStatus does the work under
// test. The mode has to be started with devices first: without them it counts no input and adds no
// block. The output tests share a prefilled packet, where the blocks' offsets are a 16-bit field
// at byte 70 and a 32-bit field at byte 72.
EcatDevice withModule(EcatDevice d, std::vector<EcatPdoEntry> tx) {
  EcatModule m;
  m.moduleIdent = 3;
  EcatModulePdo pdo;
  pdo.pdoObjects = std::move(tx);
  m.txPdoList = {pdo};
  d.profile.modules = {m};
  EcatModuleSlot slot;
  // The 3 repeats moduleIdent above, which is what ties the slot to the module; change both
  // together.
  slot.mappedModules = {EcatMappedModule{"m", 1, 3, {}}};
  d.profile.moduleSlots = {slot};
  return d;
}

// Makes n separate one-bit entries, not one entry of n bits, so bits(8) fills exactly one data
// byte.
std::vector<EcatPdoEntry> bits(int n, int32_t kind = kEcatDigitalInputs) {
  return std::vector<EcatPdoEntry>(static_cast<size_t>(n), entry(kind, 1));
}

// Takes the first list by value, so the caller's own list stays as it was and a list can be joined
// to itself.
std::vector<EcatPdoEntry> plus(std::vector<EcatPdoEntry> a, const std::vector<EcatPdoEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Used twice per case: it names the point to preset before the datagram and holds the value
// expected after it.
struct PointValue {
  const char* device;
  const char* pin;
  double value;
};
// For keys published as text, where the format itself is checked: "-2" and "0xfffe" can come from
// the same two bytes.
struct KeyText {
  const char* key;
  const char* text;
};
struct KeyValue {
  const char* key;
  double value;
};

// Runs one table of datagrams through a single fixture, so each case has to wipe what the case
// before it left behind.
TEST_F(EcatModeTest, InputsReachTheirPointsAndKeys) {
  // Lists left out at the end of a case are empty, and their check loops then run zero times.
  struct Case {
    const char* name;
    std::vector<EcatDevice> devices;
    std::vector<uint8_t> data;
    std::vector<PointValue> points;
    std::vector<KeyText> texts;
    std::vector<KeyValue> values;
    std::vector<const char*> absent;
  };
  // The false marks the first map as unchecked. It still claims the number AI.00 but takes no
  // data, so the datagram's first two bytes belong to the second map and land in AI.01.
  EcatDevice mixed = device("A", {});
  mixed.profile.txPdoMaps = {map({entry(kEcatAnalogInput, 16)}, false), map({entry(kEcatAnalogInput, 16)})};
  // The cases pin how the read position moves. Three single bits followed by 16 bits read from
  // byte 0 again, giving 0x1205 out of 05 12. A two-bit entry advances by one bit only: in 0x04
  // the third entry finds bit 2, which is set. An 80-bit entry does not advance at all, so the
  // analog input after it reads the same 9. Values of 32 and 64 bits are signed, while 24 bits of
  // ones give 16777215. A value cut off by the datagram's end reads 0, not its partial bytes.
  const std::vector<Case> cases = {
      {"analog input, other object",
       {device("A", {entry(kEcatAnalogInput, 16, 0x6401)})},
       {0xFE, 0xFF},
       {{"[1] A", "AI.00", -2.0}},
       {{"ecat.s0.pdo0", "0xfffe"}}},
      {"actual position",
       {device("A", {entry(kEcatInputValue, 32, 0x6064)})},
       {0xF6, 0xFF, 0xFF, 0xFF},
       {{"[1] A", "DRO.00", -10.0}},
       {{"ecat.s0.pdo0", "-10"}},
       {{"ecat.s0.drivePos", -10}}},
      {"decimal objects by size",
       {device("A", {entry(0, 16, 0x606C), entry(0, 32, 0x6044), entry(0, 8, 0x6077)})},
       {0xFE, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0x07},
       {},
       {{"ecat.s0.pdo0", "-2"}, {"ecat.s0.pdo1", "-3"}, {"ecat.s0.pdo2", ""}}},
      {"status words, one past the last point",
       {withModule(device("A", {entry(kEcatStatusWord, 16)}),
                   {entry(kEcatStatusWord, 16), entry(kEcatStatusWord, 16)})},
       {0x37, 0x04, 0x37, 0x00, 0x01, 0x00},
       {{"[1] A", "TR.00", 1.0}},
       {},
       {{"ecat.s0.sw0", 1079}, {"ecat.s0.sw1", 55}},
       {"ecat.s0.sw2"}},
      {"eight bits then sixteen",
       {device("A", plus(bits(8), {entry(kEcatAnalogInput, 16)}))},
       {0xA5, 0x34, 0x12},
       {{"[1] A", "DI.01", 1},
        {"[1] A", "DI.02", 0},
        {"[1] A", "DI.03", 1},
        {"[1] A", "DI.08", 1},
        {"[1] A", "AI.00", 0x1234}}},
      {"three bits then sixteen read the partly used byte",
       {device("A", plus(bits(3), {entry(kEcatAnalogInput, 16)}))},
       {0x05, 0x12},
       {{"[1] A", "DI.01", 1}, {"[1] A", "DI.02", 0}, {"[1] A", "DI.03", 1}, {"[1] A", "AI.00", 0x1205}}},
      {"an entry of two bits reads its own bit",
       {device("A", {entry(0, 1), entry(0, 2), entry(0, 1)})},
       {0x04},
       {},
       {{"ecat.s0.pdo0", "0x0"}, {"ecat.s0.pdo1", "0x0"}, {"ecat.s0.pdo2", "0x1"}}},
      {"entries of 72 bits or more take nothing",
       {device("A", {entry(0, 80), entry(kEcatAnalogInput, 16)})},
       {0x09, 0x00},
       {{"[1] A", "AI.00", 9}},
       {{"ecat.s0.pdo0", "0x9"}}},
      {"two slaves run on",
       {device("A", {entry(kEcatAnalogInput, 16)}), device("B", {entry(kEcatAnalogInput, 16)})},
       {0x01, 0x00, 0x02, 0x00},
       {{"[1] A", "AI.00", 1}, {"[2] B", "AI.00", 2}},
       {{"ecat.s1.pdo0", "0x2"}}},
      {"a short datagram reads zeros",
       {device("A", {entry(kEcatAnalogInput, 16), entry(kEcatAnalogInput, 32)})},
       {0x05},
       {{"[1] A", "AI.00", 0}, {"[1] A", "AI.01", 0}}},
      {"a module's drive object stays hexadecimal",
       {withModule(device("A", {entry(0, 16, 0x606C)}), {entry(0, 16, 0x606C)})},
       {0xFE, 0xFF, 0xFE, 0xFF},
       {},
       {{"ecat.s0.pdo0", "-2"}, {"ecat.s0.pdo1", "0xfffe"}}},
      {"an unchecked map's point is never written",
       {mixed},
       {0x05, 0x00},
       {{"[1] A", "AI.00", 7}, {"[1] A", "AI.01", 5}}},
      {"64-bit and 32-bit values are signed",
       {device("A", {entry(kEcatInputValue, 64), entry(kEcatInputValue, 24)})},
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {{"[1] A", "DRO.00", -2}, {"[1] A", "DRO.01", 16777215}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a key published by an earlier case could satisfy a text or value check, or
    // break an absence check.
    bxAPI_io_diag_clear(io());
    startWith(c.devices);
    ASSERT_TRUE(mode_.isEnabled());
    // Presets 7, so an expected 0 proves a write took place and an expected 7 proves none did. A
    // new case should expect 7 only for a point that must stay untouched.
    for (const PointValue& p : c.points) bxAPI_io_write(point(p.device, p.pin), 7.0);
    mode_.onInputs(c.data.data(), static_cast<int>(c.data.size()));
    for (const PointValue& p : c.points) {
      SCOPED_TRACE(p.pin);
      ASSERT_NE(point(p.device, p.pin), nullptr);
      EXPECT_EQ(bxAPI_io_read(point(p.device, p.pin)), p.value);
    }
    for (const KeyText& t : c.texts) EXPECT_EQ(diagText(t.key), t.text) << t.key;
    for (const KeyValue& v : c.values) EXPECT_EQ(diag(v.key), v.value) << v.key;
    for (const char* key : c.absent) EXPECT_FALSE(hasDiag(key)) << key;
  }
}

// Every datagram publishes its texts, unchanged ones too: a store cleared in
// between has them back with the next datagram.
TEST_F(EcatModeTest, EveryDatagramPublishesItsTexts) {
  startWith({device("A", {entry(kEcatAnalogInput, 16, 0x6401), entry(0, 16, 0x606C)})});
  // The same bytes go out in both passes, so a decoder that published only changes would leave the
  // second pass without texts. 0xFFFD is -3 as a signed 16-bit value.
  const uint8_t data[] = {0xFE, 0xFF, 0xFD, 0xFF};
  for (int datagram = 0; datagram < 2; ++datagram) {
    SCOPED_TRACE(datagram);
    bxAPI_io_diag_clear(io());
    mode_.onInputs(data, sizeof data);
    EXPECT_EQ(diagText("ecat.s0.pdo0"), "0xfffe");
    EXPECT_EQ(diagText("ecat.s0.pdo1"), "-3");
  }
}

TEST_F(EcatModeTest, DigitalInputImageTakesBitsAndWholeBytes) {
  // Three bits, a whole byte (a new image byte, read from the partly used
  // data byte), then bits again.
  startWith({device("A", plus(plus(bits(3), {entry(kEcatDigitalInputs, 8)}), bits(2)))});
  // The byte entry reads byte 0 and moves on to byte 1, whose low two bits feed the last entries.
  // The third byte is never reached.
  const uint8_t data[] = {0x05, 0xC3, 0x02};
  mode_.onInputs(data, sizeof data);
  const EcatSlaveRuntime& rt = mode_.slaves()[0];
  EXPECT_EQ(rt.inImage[0], 0x05);
  EXPECT_EQ(rt.inImage[1], 0x05);  // the byte entry read data byte 0
  EXPECT_EQ(rt.inImage[2], 0x03);  // bits from data byte 1: 1, 1
  // The entries add up to 13 bits, which would pack into two bytes; it is three because the whole
  // byte does not join the three bits before it.
  EXPECT_EQ(rt.inBytes, 3);
  EXPECT_EQ(bxAPI_io_read(point("[1] A", "DI.09")), 1.0);  // image bit 8
}

// The datagram sent before the start must leave no trace, not even a key holding zero, so the
// count afterwards is 2 and not 3.
TEST_F(EcatModeTest, InputsAreCountedOnlyWhileTheModeIsOn) {
  const uint8_t data[] = {0x01};
  mode_.onInputs(data, 1);
  EXPECT_FALSE(hasDiag(bxdiag::kEcatRx));
  EXPECT_EQ(mode_.rxCount(), 0);
  startWith({device("A", bits(1))});
  mode_.onInputs(data, 1);
  mode_.onInputs(data, 1);
  EXPECT_EQ(diag(bxdiag::kEcatRx), 2);
}

// Fills the packet with 0xAB, so a byte that was never written can be told from one written as
// zero. The readers take little-endian values at absolute packet offsets.
class EcatOutputsTest : public EcatModeTest {
 protected:
  EcatOutputsTest() : packet(1400, 0xAB) {}
  uint32_t u32(int at) const {
    // The top byte is cast before its shift because a uint8_t promotes to int, and a value of 0x80
    // or more shifted by 24 would not fit there. The lower three bytes cannot overflow.
    return packet[at] | packet[at + 1] << 8 | packet[at + 2] << 16 |
           static_cast<uint32_t>(packet[at + 3]) << 24;
  }
  uint16_t u16(int at) const { return static_cast<uint16_t>(packet[at] | packet[at + 1] << 8); }
  std::vector<uint8_t> bytes(int at, int n) const { return {packet.begin() + at, packet.begin() + at + n}; }
  std::vector<uint8_t> packet;
};

// Blocks start on multiples of four, so 1290 becomes 1292. An empty block is a 12-byte header and
// the closing 0xFF, 13 bytes padded to 16: the second starts at 1308 and the end is 1324.
TEST_F(EcatOutputsTest, NothingToSendStillSendsTwoEmptyBlocks) {
  startWith({device("A", bits(8))});
  EXPECT_EQ(mode_.appendOutputBlocks(packet.data(), 1290, 1400), 1324);
  EXPECT_EQ(u16(70), 1292);
  EXPECT_EQ(u32(72), 1308u);
  EXPECT_EQ(u32(1292), 0xAA4321BBu);
  EXPECT_EQ(u32(1296), 0xB0D8u);
  EXPECT_EQ(u32(1300), 1u);
  EXPECT_EQ(packet[1304], 0xFF);
  EXPECT_EQ(u32(1308), 0xAA4321BBu);
  EXPECT_EQ(u32(1312), 0xB0DAu);
  EXPECT_EQ(u32(1316), 1u);
  EXPECT_EQ(packet[1320], 0xFF);
}

TEST_F(EcatOutputsTest, DigitalOutputsGoAsSlaveNumberCountAndImage) {
  startWith({device("A", bits(1)), device("B", {}, bits(12, kEcatDigitalOutputs))});
  bxAPI_io_write(point("[2] B", "DO.01"), 1.0);
  bxAPI_io_write(point("[2] B", "DO.05"), std::nan(""));
  bxAPI_io_write(point("[2] B", "DO.12"), -0.5);
  const int end = mode_.appendOutputBlocks(packet.data(), 84, 1312);
  EXPECT_EQ(u32(92), 5u);
  EXPECT_EQ(bytes(96, 5), (std::vector<uint8_t>{2, 2, 0x11, 0x08, 0xFF}));
  EXPECT_EQ(u32(72), 104u);
  EXPECT_EQ(end, 120);
}

TEST_F(EcatOutputsTest, OutputValuesAreTruncatedAndSaturated) {
  std::vector<EcatPdoEntry> droo = {entry(kEcatOutputValue, 32), entry(kEcatOutputValue, 32),
                                    entry(kEcatOutputValue, 32), entry(kEcatOutputValue, 64),
                                    entry(kEcatOutputValue, 64), entry(kEcatOutputValue, 16)};
  startWith({device("A", {}, droo)});
  const double values[] = {1000.7, std::nan(""), 1e300, 1e300, -std::numeric_limits<double>::infinity(),
                           -2.9};
  // The pin name is built with one fixed zero, which holds only for indexes below ten.
  for (int i = 0; i < 6; ++i) bxAPI_io_write(point("[1] A", "DROO.0" + std::to_string(i)), values[i]);
  mode_.appendOutputBlocks(packet.data(), 84, 1312);
  // The value block comes second, so its start depends on the digital block before it and is read
  // from the packet.
  const int at = static_cast<int>(u32(72));
  EXPECT_EQ(u32(at + 4), 0xB0DAu);
  // Each record is a slave number, a byte count and the value, so 4, 8 and 2 byte values take 6,
  // 10 and 4 bytes. With the closing 0xFF that makes 43.
  EXPECT_EQ(u32(at + 8), 3 * 6u + 2 * 10u + 4u + 1u);
  const std::vector<uint8_t> expected = {1,   4, 0xE8, 0x03, 0x00, 0x00,  // 1000.7
                                         1,   4, 0x00, 0x00, 0x00, 0x00,  // NaN
                                         1,   4, 0xFF, 0xFF, 0xFF, 0xFF,  // int64 max, low bytes
                                         1,   8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,  // int64 max
                                         1,   8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // int64 min
                                         1,   2, 0xFE, 0xFF,                                      // -2
                                         0xFF};
  EXPECT_EQ(bytes(at + 12, static_cast<int>(expected.size())), expected);
}

TEST_F(EcatOutputsTest, BlocksThatDoNotFitAreLeftOutAndReportedOncePerEpisode) {
  startWith({device("A", bits(8))});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mode_.appendOutputBlocks(packet.data(), 1290, 1312), 1290);
  EXPECT_EQ(bytes(1290, 110), std::vector<uint8_t>(110, 0xAB));  // nothing written
  // The offset fields are zeroed even though no block was added; left alone they would still hold
  // 0xAB bytes.
  EXPECT_EQ(u16(70), 0);
  EXPECT_EQ(u32(72), 0u);
  ASSERT_EQ(logCount(28002), 1);
  EXPECT_EQ(logs_.back().level, 2);
  EXPECT_EQ(logs_.back().text, "EtherCAT output blocks (1324 bytes) exceed the packet size limit");

  // Ending at the limit does not fit either, in the same episode; ending
  // below it fits, and ends the episode.
  EXPECT_EQ(mode_.appendOutputBlocks(packet.data(), 1280, 1312), 1280);
  EXPECT_EQ(u16(70), 0);
  EXPECT_EQ(logCount(28002), 1);
  EXPECT_EQ(mode_.appendOutputBlocks(packet.data(), 1276, 1312), 1308);
  EXPECT_EQ(u16(70), 1276);
  // The call that fitted closed the episode, so this refusal is logged again.
  EXPECT_EQ(mode_.appendOutputBlocks(packet.data(), 1290, 1312), 1290);
  EXPECT_EQ(logCount(28002), 2);
}

TEST_F(EcatOutputsTest, ModeOffClearsTheOffsetsAndAddsNothing) {
  mode_.start();
  // 101 comes back unrounded; a running mode would have aligned the first block to 104.
  EXPECT_EQ(mode_.appendOutputBlocks(packet.data(), 101, 1312), 101);
  EXPECT_EQ(u16(70), 0);
  EXPECT_EQ(u32(72), 0u);
  EXPECT_EQ(packet[104], 0xAB);
}

TEST_F(EcatModeTest, SystemStatusFieldsReachTheKeys) {
  startWith({device("A", bits(8), bits(4, kEcatDigitalOutputs)), device("B", bits(1))});
  std::vector<uint8_t> status(224, 0);
  // Writes the low n bytes of v in little-endian order.
  auto put = [&](int at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) status[static_cast<size_t>(at + i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  // The error code must come back signed, while the vendor value below exceeds the signed 32-bit
  // range and must stay positive.
  put(112, static_cast<uint32_t>(-5), 4);
  put(116, 0xDEADBEEF, 4);
  put(120, 7, 4);
  put(124, 0x1C12, 4);
  put(132, 8, 4);
  put(136, 0x1234, 2);
  put(138, 0xFFFF, 2);
  const uint8_t in[] = {0x81, 0x01};
  mode_.onInputs(in, 2);
  bxAPI_io_write(point("[1] A", "DO.02"), 1);
  // The packet is a temporary, gone after this statement. What counts is the output image checked
  // below, where DO.02 is bit 1 and gives 2.
  mode_.appendOutputBlocks(std::vector<uint8_t>(1400).data(), 84, 1312);
  mode_.publishStatus(status.data(), static_cast<int>(status.size()));
  const std::vector<KeyValue> expected = {{bxdiag::kEcatErrCode, -5},  {bxdiag::kEcatErrVendor, 0xDEADBEEF},
                                          {bxdiag::kEcatErrDevice, 7}, {bxdiag::kEcatErrIndex, 0x1C12},
                                          {bxdiag::kEcatStatus, 8},    {"ecat.s0.cw", 0x1234},
                                          {"ecat.s1.cw", 0xFFFF},      {"ecat.s0.inBytes", 1},
                                          {"ecat.s0.in0", 0x81},       {"ecat.s0.outBytes", 1},
                                          {"ecat.s0.out0", 2},         {"ecat.s1.in0", 1},
                                          {"ecat.s1.outBytes", 0}};
  for (const KeyValue& v : expected) EXPECT_EQ(diag(v.key), v.value) << v.key;
  // The status has room for more slaves, but only the two configured ones get keys, and a slave
  // without outputs reports a size of 0 and no image byte.
  EXPECT_FALSE(hasDiag("ecat.s2.cw"));
  EXPECT_FALSE(hasDiag("ecat.s1.out0"));

  // A short status reads as zeros.
  mode_.publishStatus(status.data(), 120);
  EXPECT_EQ(diag(bxdiag::kEcatErrCode), -5);
  EXPECT_EQ(diag(bxdiag::kEcatStatus), 0);
}

}  // namespace
}  // namespace ecattest
