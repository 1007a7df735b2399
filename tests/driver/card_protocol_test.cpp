// The request layer against a fake card socket on loopback: waiting for the
// answer of one request, refusal codes and their texts, the session request
// and its fallback to the older host word, and the card-only sender rule.

#include <gtest/gtest.h>

#include <thread>

#include "link/board_catalogue.h"
#include "link/card_protocol.h"
#include "link/card_session.h"
#include "link/card_socket.h"
#include "platform/udp_socket.h"
#include "service/firmware_version.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

// Builds a zero-filled datagram of exactly `size` bytes and writes a header word just where all
// four of its bytes fit. `frame(0xC0E7, 7)` therefore carries the magic and three zero bytes,
// while 12 bytes is the shortest length that also holds `code`.
std::vector<uint8_t> frame(uint32_t idWord, size_t size, uint32_t code = 0) {
  std::vector<uint8_t> d(size, 0);
  if (size >= 4) putU32(d.data(), FRAME_MAGIC);
  if (size >= 8) putU32(d.data() + 4, idWord);
  if (size >= 12) putU32(d.data() + 8, code);
  return d;
}

// The session's owner as a recording: the host's card socket, a profile
// aimed at 127.0.0.1, and what the session logged and asked.
class SessionOwner final : public SessionPorts {
 public:
  SessionOwner() { config_.deviceIp = "127.0.0.1"; }

  // `CardLink` here is the driver's type, because the fixture of the same name is declared further
  // down. Moving that fixture above this class would change what the return type names.
  CardLink& card() override { return socket; }
  void drainCard() override { socket.socket().drain(); }
  int socketError() const override { return socket.socket().lastError(); }
  bx::platform::Clock& clock() const override { return bx::platform::systemClock(); }
  const DriverConfig& config() const override { return config_; }
  bool stopping() const override { return false; }
  void logError(int code, const std::string& text) override { log.emplace_back(code, text); }
  void logWarn(int code, const std::string& text) override { log.emplace_back(code, text); }
  void logInfo(const std::string& text) override { log.emplace_back(0, text); }
  // Accepts whatever key it is given and records it, so a test can check afterwards which keys the
  // session offered. The method is const in the interface, which is why `keys` is mutable.
  bool acceptsSessionKey(uint32_t key) const override {
    keys.push_back(key);
    return true;
  }
  void reportSessionKeyMismatch(uint32_t) override { ADD_FAILURE() << "the session reported a key mismatch"; }
  // The number starts at 0 and `protocolGeneration()` is derived from it, so the session sees
  // generation 0 until a nonzero firmware number has been noted here.
  void noteSessionFirmware(uint16_t firmware) override { firmware_ = firmware; }
  uint16_t firmwareNumber() const override { return firmware_; }
  uint8_t protocolGeneration() const override { return firmware_ != 0 ? 1 : 0; }
  int encoderCount() const override { return 0; }
  int motorOutputKind(const MotorRecord&) const override { return 3; }
  bool motorDriveParams(int, double&, double&, double&) const override { return false; }
  uint16_t outputPinForSignal(const std::string&, std::string*) const override { return 0xFFFF; }
  uint16_t inputPinForSignal(const std::string&, std::string*) const override { return 0xFFFF; }

  CardSocket socket{bx::platform::systemClock()};
  std::vector<std::pair<int, std::string>> log;
  mutable std::vector<uint32_t> keys;

 private:
  DriverConfig config_;
  uint16_t firmware_ = 0;
};

// A session whose card socket is open on loopback, with a fake card socket as
// its card.
class CardLink : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port. The peer can be set only after `card_` is open, since
  // its port is not known before, and `host_` likewise needs the session's socket open.
  void SetUp() override {
    ASSERT_TRUE(card_.open("127.0.0.1", 0));
    ASSERT_TRUE(owner_.socket.socket().open("127.0.0.1", 0));
    uint32_t ip = 0;
    ASSERT_TRUE(bx::platform::parse_ipv4("127.0.0.1", &ip));
    owner_.socket.setPeer(UdpPeer{ip, card_.local().port});
    host_ = owner_.socket.socket().local();
  }
  void cardSends(const std::vector<uint8_t>& d) { ASSERT_TRUE(card_.send_to(d.data(), d.size(), host_)); }

  bx::platform::UdpSocket card_;
  bx::platform::UdpPeer host_;
  SessionOwner owner_;
  CardSession session_{owner_};
};

// Each case sends one datagram and waits up to 300 ms for id 0xC0E7. The result is 1 for an
// answer, -1 for a refusal and 0 when the time ran out. A case that expects 0 must also use up its
// datagram, or the next case would read it first.
TEST_F(CardLink, WaitReplyTakesOnlyTheAwaitedIdFromTheCard) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    int result;
    int32_t code;
  };
  const Case cases[] = {
      {"7 bytes with magic and id", frame(0xC0E7, 7), 0, 0},
      {"answer without the reply bit", frame(0xC0E7, 8), 1, 0},
      {"answer with the reply bit", frame(0xC0E7 | REPLY_BIT, 12), 1, 0},
      {"refusal", frame(0xC0E7 | REPLY_BIT | ERROR_BIT, 12, 502), -1, 502},
      {"another id's refusal", frame(0xC0EA | REPLY_BIT | ERROR_BIT, 12, 502), 0, 0},
      {"another magic",
       [] {
         auto d = frame(0xC0E7 | REPLY_BIT, 12);
         // Breaks the first byte of the magic while id and reply bit stay right, so the magic
         // alone decides this case.
         d[0] = 0;
         return d;
       }(),
       0, 0},
  };
  uint8_t buffer[kMaxDatagram];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cardSends(c.datagram);
    int32_t code = 0, length = 0;
    EXPECT_EQ(session_.waitReply(0xC0E7, 300, buffer, &code, &length), c.result);
    EXPECT_EQ(code, c.code);
    // The length is checked only where a datagram was accepted. It is the size of the whole
    // datagram, header included: 12 for the refusal.
    if (c.result != 0) {
      EXPECT_EQ(length, static_cast<int32_t>(c.datagram.size()));
    }
  }
  // A time-out of 0 returns at once without reading.
  cardSends(frame(0xC0E7 | REPLY_BIT, 12));
  EXPECT_EQ(session_.waitReply(0xC0E7, 0, buffer, nullptr, nullptr), 0);
  // The datagram sent before the zero time-out is still queued, and this call finds it. That shows
  // the call above left it unread, and that null is accepted for code and length.
  EXPECT_EQ(session_.waitReply(0xC0E7, 300, buffer, nullptr, nullptr), 1);
}

TEST_F(CardLink, DatagramsFromAnyoneButTheCardAreDropped) {
  bx::platform::UdpSocket stranger;
  ASSERT_TRUE(stranger.open("127.0.0.1", 0));
  const auto forged = frame(0xC0E7 | REPLY_BIT, 12);
  ASSERT_TRUE(stranger.send_to(forged.data(), forged.size(), host_));
  uint8_t buffer[kMaxDatagram];
  EXPECT_EQ(session_.waitReply(0xC0E7, 200, buffer, nullptr, nullptr), 0);
  // The same bytes now come from the card's own socket and are taken. So their form was valid, and
  // the sender was the reason for the drop above.
  cardSends(forged);
  EXPECT_EQ(owner_.socket.receiveFromCard(buffer, sizeof buffer, 0), 12);
}

TEST_F(CardLink, AFailingSocketSleepsOutTheWait) {
  // Reads on a closed socket fail at once. Without a sleep in its place the wait would return
  // early, and a caller that retries would spin.
  owner_.socket.socket().close();
  uint8_t buffer[kMaxDatagram];
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(session_.waitReply(0xC0E7, 150, buffer, nullptr, nullptr), 0);
  // Asks for 140 ms of the 150, which leaves 10 ms for coarse timers.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(140));
}

TEST_F(CardLink, SessionRequestAndTheLegacyFallback) {
  // The card refuses the current host word with 512 and answers the older
  // one with 6 motors and 4 encoders.
  std::vector<std::vector<uint8_t>> seen;
  // Serves two requests at most and gives up when none comes within 10 s, so the join below cannot
  // hang for good. `seen` is written by this thread and read by the test only after the join.
  std::thread card([&] {
    uint8_t d[1500];
    for (int i = 0; i < 2; ++i) {
      bx::platform::UdpPeer from;
      const int n = card_.recv_from(d, sizeof d, 10000, &from);
      if (n <= 0) return;
      seen.emplace_back(d, d + n);
      if (getU32(d + 16) == CardSession::kHostWord) {
        const auto refusal = frame(0xC198 | REPLY_BIT | ERROR_BIT, 12, 512);
        card_.send_to(refusal.data(), refusal.size(), from);
      } else {
        auto reply = frame(0xC198 | REPLY_BIT, 112);
        putU32(reply.data() + 8, 0x3A9D0C41);
        putI32(reply.data() + 12, 6);
        putI32(reply.data() + 16, 4);
        card_.send_to(reply.data(), reply.size(), from);
      }
    }
  });
  // A wait of seconds: the card's thread may be held up on a busy machine, and
  // a reply after the wait would be a second request in the older form.
  const CardInfo info = session_.setSessionId(9, 5000, 1, true);
  // The join must come before `seen` is read, as nothing else orders the two threads.
  card.join();
  ASSERT_EQ(seen.size(), 2u);
  const auto& first = seen[0];
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(getU32(first.data()), FRAME_MAGIC);
  EXPECT_EQ(getU32(first.data() + 4), 0xC198u);
  EXPECT_EQ(getU32(first.data() + 8) & 1u, 1u);  // odd session id
  EXPECT_EQ(getU32(first.data() + 8), session_.sessionId());
  EXPECT_EQ(getU32(first.data() + 12), 9u);
  EXPECT_EQ(getU32(first.data() + 16), 0x60025A10u);
  for (size_t i = 20; i < 32; ++i) EXPECT_EQ(first[i], 0) << i;
  EXPECT_EQ(getU32(seen[1].data() + 16), 0x40025A10u);
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.motorCount, 6);
  EXPECT_EQ(info.encoderCount, 4);
  EXPECT_EQ(info.tickUs, 0.020345);  // the card gave none
  EXPECT_EQ(session_.preSessionAddress(), "127.0.0.1");
  // One key, though two requests were made: the refusal offered none, and the accepted reply
  // carries it at byte 8.
  EXPECT_EQ(owner_.keys, std::vector<uint32_t>{0x3A9D0C41});
}

// The text is built from the caller's prefix, the known meaning if there is one, and the code in
// brackets unless it is 0. Negative codes are printed as they are.
TEST(CardProtocol, ControllerErrorTexts) {
  struct Case {
    int32_t code;
    std::string expected;
  };
  const Case cases[] = {
      {351,
       "arm rejected by controller — session ID mismatch — another host may have taken the controller. If it "
       "persists, the firmware and driver versions may not match (code 351)"},
      {999, "arm rejected by controller (code 999)"},
      {0, "arm rejected by controller"},
      {-5, "arm rejected by controller (code -5)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(formatControllerError("arm rejected by controller", c.code), c.expected);
  EXPECT_STREQ(errorCodeText(12345), "");
}

// The hex digits of the word are read as decimal digits: 0x651 is 6.51. A nonzero top digit gives
// a three-part version, so 0x2345 is 2.3.45 and the number 2.345. In 0x1101 the last pair is 01,
// which the text shortens to 1.1.1 while the number keeps the zero as 1.101.
TEST(CardProtocol, FirmwareVersionWords) {
  struct Case {
    uint16_t word;
    const char* text;
    double number;
  };
  const Case cases[] = {{0x651, "6.51", 6.51},    {0x099, "0.99", 0.99},  {0x100, "1.00", 1.0},
                        {0x1101, "1.1.1", 1.101}, {0x0123, "1.23", 1.23}, {0x2345, "2.3.45", 2.345}};
  for (const Case& c : cases) {
    EXPECT_EQ(firmwareVersionText(c.word), c.text);
    EXPECT_DOUBLE_EQ(firmwareVersionNumber(c.word), c.number);
  }
  // By the same reading these minimums are 1.00, 6.51 and 7.46. The second argument matters as
  // well as the board: the Q310 gets two different ones.
  EXPECT_EQ(minimumFirmware(kBoardQ310, 1), 0x100);
  EXPECT_EQ(minimumFirmware(kBoardQ310, 0), 0x651);
  EXPECT_EQ(minimumFirmware(kBoardQ320, 3), 0x746);
}

}  // namespace
}  // namespace drivertest
