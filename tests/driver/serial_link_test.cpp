// The plasma unit's Modbus ASCII codec, and its serial link on a
// pseudo-terminal pair: raw 19200 8E1 line settings, one line per read, a
// write dropping what arrived before it, a byte-by-byte reply, noise without
// a line feed dropped, and the reasons an open fails.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process/modbus_ascii.h"
#include "process/serial_link.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace {

using namespace bxtarvik;

// The last two hex digits are the LRC, the two's complement of the byte sum. In the first frame
// 01+04+20+98+00+01 is BE, so the LRC is 42. In the second the sum is 106, of which only the low
// byte 06 counts, giving FA. A frame without bytes sums to 0 and still carries its LRC.
TEST(ModbusAscii, RequestsAreUpperCaseFramesWithTheirLrc) {
  EXPECT_EQ(modbusReadInputRegistersRequest(1, 8344, 1), ":01042098000142\r\n");
  EXPECT_EQ(modbusWriteSingleRegisterRequest(1, 8340, 2880), ":010620940B40FA\r\n");
  EXPECT_EQ(modbusWriteSingleRegisterRequest(247, 8342, 0x1ABCD), ":F7062096ABCDD5\r\n") << "low 16 bits";
  EXPECT_EQ(modbusAsciiFrame({}), ":00\r\n");
}

// The fields after parses are compared only for a line that parses, so the rejected cases fill
// them with placeholders.
struct ReplyCase {
  const char* name;
  std::string line;
  bool parses;
  int address, function;
  bool exception;
  int exceptionCode;
  std::vector<uint16_t> values;
};

// Parsing and having register values are separate results. A frame with a correct LRC parses even
// when its byte count is odd or larger than its data, but it then yields no values, so a caller
// has to check for an empty list too. An exception reply has 0x80 added to its function: 84 comes
// back as function 4 with the exception flag set and code 2.
TEST(ModbusAscii, RepliesParseOnlyWhenWellFormed) {
  const std::vector<ReplyCase> cases = {
      {"exception", ":01840279\r\n", true, 1, 4, true, 2, {}},
      {"wrong LRC", ":0184027A\r\n", false, 0, 0, false, 0, {}},
      {"one register", ":010402006F8A\r\n", true, 1, 4, false, 0, {0x006F}},
      {"CR CR LF", ":010402006F8A\r\r\n", true, 1, 4, false, 0, {0x006F}},
      {"LF alone", ":010402006F8A\n", true, 1, 4, false, 0, {0x006F}},
      {"LF CR", ":010402006F8A\n\r", true, 1, 4, false, 0, {0x006F}},
      {"lower case", ":010402006f8a\r\n", true, 1, 4, false, 0, {0x006F}},
      {"two registers", ":0104040E100001D8\r\n", true, 1, 4, false, 0, {0x0E10, 0x0001}},
      {"odd byte count", ":01040300000FE9\r\n", true, 1, 4, false, 0, {}},
      {"count beyond the data", ":010404006F88\r\n", true, 1, 4, false, 0, {}},
      {"write echo", ":010620940B40FA\r\n", true, 1, 6, false, 0, {}},
      {"no colon", "010402006F8A\r\n", false, 0, 0, false, 0, {}},
      {"even length", ":010402006F8\r\n", false, 0, 0, false, 0, {}},
      {"too short", ":0101\r\n", false, 0, 0, false, 0, {}},
      {"not hex", ":01040200G F8A\r\n", false, 0, 0, false, 0, {}},
      {"garbage in front", "xx:010402006F8A\r\n", false, 0, 0, false, 0, {}},
      {"empty", "", false, 0, 0, false, 0, {}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModbusAsciiReply r;
    ASSERT_EQ(parseModbusAsciiReply(c.line, r), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(r.address, c.address);
    EXPECT_EQ(r.function, c.function);
    EXPECT_EQ(r.exception, c.exception);
    EXPECT_EQ(r.exceptionCode, c.exceptionCode);
    EXPECT_EQ(r.registerValues(), c.values);
  }
}

// The noise goes in as nine pieces of 64 bytes and one of 24. What is kept of it stands in front
// of the next reply, so both come out as one line that does not parse. That line feed clears the
// way, and the following reply is whole again.
TEST(LineAssembler, NoiseWithoutALineFeedIsDroppedAndTheBufferStaysBounded) {
  LineAssembler a;
  const std::string noise(600, 'x');
  for (size_t i = 0; i < noise.size(); i += 64)
    a.append(noise.data() + i, std::min<size_t>(64, noise.size() - i));
  EXPECT_LE(a.pending(), kModbusAsciiMaxFrame);
  a.append(":01840279\r\n", 11);
  std::string line;
  ASSERT_TRUE(a.takeLine(line));
  ModbusAsciiReply r;
  EXPECT_FALSE(parseModbusAsciiReply(line, r)) << "the reply after the noise counts as not received";
  // The 16 bytes are one full line of 11 and the first 5 of the next, which must stay pending.
  a.append(":01840279\r\n:0184", 16);
  ASSERT_TRUE(a.takeLine(line));
  EXPECT_EQ(line, ":01840279\r\n");
  EXPECT_FALSE(a.takeLine(line));
  EXPECT_EQ(a.pending(), 5u);
}

class SerialOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    link_ = makeSerialLink("COM3", pty_.slavePath(), bx::platform::systemClock());
    std::string error;
    ASSERT_TRUE(link_->open(error)) << error;
  }
  bxtest::PtyPair pty_;
  // Declared after pty_ so that it is destroyed first, while the terminal pair still exists.
  std::unique_ptr<ISerialLink> link_;
};

// Raw mode matters because the frames end in CR LF: turning CR into a line feed would split one
// reply into two lines, and output processing could alter the bytes sent. With the local flag set,
// the modem control lines are ignored.
TEST_F(SerialOnPty, TheLineIsRaw19200EightBitsOneStopNoFlowControl) {
  const bxtest::LineSettings s = pty_.settings();
  EXPECT_FALSE(s.canonical);
  EXPECT_FALSE(s.echo);
  EXPECT_FALSE(s.signals);
  EXPECT_FALSE(s.crToNl);
  EXPECT_FALSE(s.outputProcessing);
  EXPECT_TRUE(s.eightBits);
  EXPECT_FALSE(s.twoStopBits);
  EXPECT_TRUE(s.local);
  EXPECT_TRUE(s.receiver);
  EXPECT_FALSE(s.hardwareFlow);
  EXPECT_FALSE(s.softwareFlow);
  EXPECT_EQ(s.inputBaud, 19200u);
  EXPECT_EQ(s.outputBaud, 19200u);
}

TEST_F(SerialOnPty, OneLinePerReadAndAWriteDropsWhatCameBefore) {
  const std::string request = modbusReadInputRegistersRequest(1, 8344, 1);
  ASSERT_TRUE(link_->write(request));
  EXPECT_EQ(pty_.receive(1000), request);
  // Both lines arrive in one send, so the link has to keep the second while it returns the first.
  ASSERT_TRUE(pty_.send(":010402006F8A\r\n:01840279\r\n"));
  std::string line;
  ASSERT_TRUE(link_->readLine(line, 1000));
  EXPECT_EQ(line, ":010402006F8A\r\n");
  ASSERT_TRUE(link_->readLine(line, 0)) << "a line already received is returned at once";
  EXPECT_EQ(line, ":01840279\r\n");

  ASSERT_TRUE(pty_.send(":01840279\r\n"));  // a late answer
  ASSERT_TRUE(link_->readLine(line, 1000));
  ASSERT_TRUE(pty_.send(":01840279\r\n"));
  // Without this wait the write could come before the stale bytes have arrived; it would then have
  // nothing to drop, and the read below would find them.
  ASSERT_TRUE(pty_.waitDelivered(5000)) << "the stale reply must be there before the write";
  ASSERT_TRUE(link_->write(request));
  EXPECT_FALSE(link_->readLine(line, 100)) << "the stale reply survived the write";
}

// Each look at this clock finds 400 ms gone: the reader's thread is held up
// longer than its whole wait between any two steps.
class LateReaderClock final : public bx::platform::Clock {
 public:
  int64_t nowNs() override { return now_ += 400'000'000; }
  int64_t threadCpuNs() override { return 0; }
  void sleepUntilNs(int64_t) override {}
  // Looks at the condition once and never blocks, since this clock moves only when it is read.
  bool waitUntilNs(std::condition_variable&, std::unique_lock<std::mutex>&, int64_t,
                   const std::function<bool()>& ready) override {
    return ready();
  }

 private:
  int64_t now_ = 0;
};

// With a wait of 300 ms, a deadline set at the first look, 400 ms, is 700 ms, and the second look
// already reads 800 ms. A reader that checked the deadline before the received bytes would lose an
// answer that is already there.
TEST(SerialLateReader, AnAnswerThatCameInTimeIsTakenHoweverLateTheReaderLooks) {
  bxtest::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  LateReaderClock clock;
  const auto link = makeSerialLink("COM3", pty.slavePath(), clock);
  std::string error;
  ASSERT_TRUE(link->open(error)) << error;
  ASSERT_TRUE(link->write(modbusReadInputRegistersRequest(1, 8349, 1)));
  ASSERT_TRUE(pty.send(":0104020F0ADE\r\n"));
  ASSERT_TRUE(pty.waitDelivered(5000));
  std::string line;
  ASSERT_TRUE(link->readLine(line, 300));
  EXPECT_EQ(line, ":0104020F0ADE\r\n");
  EXPECT_FALSE(link->readLine(line, 300)) << "nothing more came";
}

TEST_F(SerialOnPty, AReplyTricklingInByteByByteAssembles) {
  const std::string reply = ":0104040E100001D8\r\n";
  std::thread far([&] {
    for (const char c : reply) {
      pty_.send(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string line;
  const bool got = link_->readLine(line, 3000);
  // Joined before the assertion, because an ASSERT that returns with the thread still joinable
  // would end the whole program.
  far.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(line, reply);
}

TEST_F(SerialOnPty, NoiseIsDroppedAndAHangUpClosesTheLink) {
  ASSERT_TRUE(pty_.send(std::string(600, 'x')));
  std::string line;
  EXPECT_FALSE(link_->readLine(line, 100));
  pty_.hangUp();
  // A timeout and a hang-up both make readLine return false; isOpen tells them apart.
  EXPECT_FALSE(link_->readLine(line, 100));
  EXPECT_FALSE(link_->isOpen());
}

TEST(SerialLink, OpenFailuresNameTheReason) {
  std::string error;
  EXPECT_FALSE(makeSerialLink("COM3", "", bx::platform::systemClock())->open(error));
  EXPECT_EQ(error, "it was not found (set tarvik.serialPorts.COM3 to its device path)");
  EXPECT_FALSE(makeSerialLink("COM3", "/dev/bx-no-such-port", bx::platform::systemClock())->open(error));
  EXPECT_EQ(error, "it was not found");

  bxtest::TempDir dir;
  const std::string profile = (dir.path() / "machine.json").string();
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before the lookups read it. A name that is itself a device path needs no entry and comes back
  // unchanged.
  std::ofstream(profile) << R"({ "tarvik": { "serialPorts": { "COM3": "/dev/ttyUSB0" } } })";
  EXPECT_EQ(serialDevicePath(profile, "COM3"), "/dev/ttyUSB0");
  EXPECT_EQ(serialDevicePath(profile, "COM4"), "");
  EXPECT_EQ(serialDevicePath(profile, "/dev/ttyS1"), "/dev/ttyS1");
  EXPECT_EQ(serialDevicePath("", "COM3"), "");
}

}  // namespace
