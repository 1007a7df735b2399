// The scope's sample streams on their own: the test plays the stream worker
// (ticks at chosen times on a clock it moves, hands in packets) and the
// ports record what the scope sent the card. Covers the ring read, the
// stream state machine (clamping, switching pause, keep-alive, lapse, offline)
// and the packet decoding with its gap and first-packet flags.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/driver_fixture.h"
#include "link/card_protocol.h"
#include "service/scope_monitor.h"
#include "support/manual_clock.h"
#include "support/scope_ports_double.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

// Builds a stream 1 packet: after the 8-byte header come four blocks of 20 int32 values, one block
// per channel and 80 bytes each, ending at byte 328. Sample i of channel k holds base + 100 * k +
// i, so a swapped channel or sample shows up in the value.
std::vector<uint8_t> stream1Packet(int32_t base, size_t size = kStream1Bytes) {
  std::vector<uint8_t> p(size, 0);
  putHeader(p.data(), msg::SCOPE_STREAM_1 | REPLY_BIT);
  // The bound is checked against the last block, which starts at 8 + 3 * 80 = 248. With size 327,
  // i = 19 would end at 328, so filling stops after i = 18 and nothing is written past the buffer.
  for (int i = 0; i < 20 && 248 + 4 * i + 4 <= static_cast<int>(size); ++i) {
    for (int k = 0; k < 4; ++k) putI32(p.data() + 8 + 80 * k + 4 * i, base + 100 * k + i);
  }
  return p;
}

// Builds a stream 2 packet: the motor at byte 8, then 45 floats from 12, 45 int32 values from 192
// and 45 16-bit values from 372, ending at byte 462.
std::vector<uint8_t> stream2Packet(uint16_t motor, size_t size = 464) {
  std::vector<uint8_t> p(std::max<size_t>(size, 464), 0);
  putHeader(p.data(), msg::SCOPE_STREAM_2 | REPLY_BIT);
  putU16(p.data() + 8, motor);
  for (int i = 0; i < 45; ++i) {
    putF32(p.data() + 12 + 4 * i, 0.5f + static_cast<float>(i));
    putI32(p.data() + 192 + 4 * i, -1000 - i);
    putU16(p.data() + 372 + 2 * i, static_cast<uint16_t>(-7 - i));
  }
  // The packet is filled at its full length and cut afterwards, so a short size never makes the
  // writes above run out of bounds.
  p.resize(size);
  return p;
}

class ScopeStreams : public ::testing::Test {
 protected:
  static constexpr uint16_t kCardPort = 62095;

  void SetUp() override {
    tp_ = bxAPI_tp_create(BxTPConfig{});
    ports_.plannerHandle = tp_;
    ports_.clockSource = &clock_;
    ports_.cardOnLoopback(kCardPort);
    make();
  }
  // A fresh scope on the same planner; the old one is gone first.
  void make() {
    scope_.reset();
    scope_ = std::make_unique<ScopeMonitor>(ports_);
    // Times given to tick() and feed() count from here, so a test can write small numbers while
    // the scope sees the clock's own scale.
    t0_ = static_cast<uint64_t>(clock_.nowMs());
  }
  void TearDown() override {
    scope_.reset();
    bxAPI_tp_destroy(tp_);
  }
  // Changes only what the ports report. The scope's status follows at the next tick.
  void online(int motors) {
    ports_.isOnline = true;
    ports_.motors = static_cast<uint32_t>(std::max(motors, 0));
  }
  void request(uint32_t streams, int a, int b, int c, int keepAlive = 0) {
    // The streams argument is a bit mask: 1 for stream 1, 2 for stream 2, 3 for both. a and b are
    // the motors of stream 1, c is the motor of stream 2.
    const ScopeRequest r{streams, {a, b}, c, keepAlive};
    ASSERT_EQ(bx_tarvik_scope_request(tp_, &r), 0);
  }
  ScopeStatus status() {
    ScopeStatus s;
    EXPECT_EQ(bx_tarvik_scope_status(tp_, &s), 0);
    return s;
  }
  ScopeMonitor& scope() { return *scope_; }
  ScopeShared& shared() { return *scope_->shared(); }
  void tick(uint64_t at) { scope().tick(t0_ + at); }
  bool feed(int stream, const std::vector<uint8_t>& p, uint64_t at, const std::string& sender = "") {
    return scope().onStreamData(stream, p.data(), p.size(), sender, t0_ + at);
  }
  // Reads through the export with room for a full ring, so one call takes everything unread. As
  // any read does, it also renews a running request. A negative result fails the test and yields
  // an empty vector.
  std::vector<ScopeStreamSample> read(int stream) {
    std::vector<ScopeStreamSample> out(kScopeSampleSlots);
    const int n = bx_tarvik_scope_read(tp_, stream, out.data(), static_cast<int>(out.size()));
    EXPECT_GE(n, 0);
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
  }
  // Stream requests sent to the card: {stream, on, first, second}.
  std::vector<std::array<int, 4>> requests() {
    std::vector<std::array<int, 4>> out;
    for (const bxtest::SentDatagram& sent : ports_.sent) {
      const std::vector<uint8_t>& d = sent.bytes;
      const uint32_t id = baseId(getU32(d.data() + 4));
      // Anything else the scope sends is skipped, so the indexes used in the tests count stream
      // requests alone.
      if (id != msg::SCOPE_STREAM_1 && id != msg::SCOPE_STREAM_2) continue;
      EXPECT_EQ(d.size(), 32u);
      EXPECT_EQ(sent.to, ports_.card) << "sent elsewhere than to the card";
      // Both requests carry the on flag at byte 8, but the motors sit at 16 and 20 for stream 1
      // and at 12 for stream 2.
      if (id == msg::SCOPE_STREAM_1)
        out.push_back({1, getI32(d.data() + 8), getI32(d.data() + 16), getI32(d.data() + 20)});
      else
        out.push_back({2, getI32(d.data() + 8), getI32(d.data() + 12), 0});
    }
    return out;
  }
  bool cardSaw(size_t n) { return requests().size() >= n; }

  bxtest::ManualClock clock_;
  bxtest::ScopePortsDouble ports_;
  BxTP* tp_ = nullptr;
  std::unique_ptr<ScopeMonitor> scope_;
  uint64_t t0_ = 0;
};

TEST_F(ScopeStreams, AReaderFarBehindLosesTheOldestAndGetsTheNewest) {
  StreamRing& ring = shared().streams[0];
  // Samples go straight into the ring, with no packets or ticks involved. The ring holds 16384
  // samples, so 20000 pushes overwrite the first 20000 - 16384 = 3616.
  for (uint64_t i = 0; i < 20000; ++i) {
    ScopeStreamSample s{};
    s.number = i;
    ring.push(s);
  }
  ScopeStreamSample out[100];
  ASSERT_EQ(bx_tarvik_scope_read(tp_, 1, out, 100), 100);
  EXPECT_EQ(status().lost[0], 3616);
  EXPECT_EQ(out[0].number, 3616u);
  EXPECT_EQ(out[99].number, 3715u);
  const auto rest = read(1);
  ASSERT_EQ(rest.size(), 16384u - 100u);
  EXPECT_EQ(rest.back().number, 19999u);
  // The second read skipped nothing, so the loss is counted once and not again per read.
  EXPECT_EQ(status().lost[0], 3616);
}

TEST_F(ScopeStreams, ExportsCheckTheirArguments) {
  ScopeStreamSample sample;
  ScopeStatus s;
  BxTP* none = reinterpret_cast<BxTP*>(0x40);
  EXPECT_EQ(bx_tarvik_scope_abi_version(), 4);
  EXPECT_EQ(bx_tarvik_scope_request(tp_, nullptr), -3);
  const ScopeRequest r{1, {0, 1}, 0, 0};
  EXPECT_EQ(bx_tarvik_scope_request(none, &r), -1);
  EXPECT_EQ(bx_tarvik_scope_read(tp_, 1, nullptr, 1), -3);
  EXPECT_EQ(bx_tarvik_scope_read(tp_, 1, &sample, 0), -3);
  EXPECT_EQ(bx_tarvik_scope_read(tp_, 3, &sample, 1), -4);
  EXPECT_EQ(bx_tarvik_scope_read(none, 1, &sample, 1), -1);
  EXPECT_EQ(bx_tarvik_scope_status(tp_, nullptr), -3);
  // The junk fill proves that a failing call still writes the version and clears the online and
  // alive fields, rather than leaving the caller's old bytes there.
  std::memset(&s, 0x55, sizeof s);
  EXPECT_EQ(bx_tarvik_scope_status(none, &s), -1);
  EXPECT_EQ(s.version, 4u);
  EXPECT_EQ(s.online, 0);
  EXPECT_EQ(s.alive, 0);
  bx_tarvik_scope_release(none);  // nothing to release, no crash

  // A keep-alive of 0 or less is stored as 2000 ms.
  request(1, 0, 1, 0, -5);
  const uint64_t deadline = shared().deadline;
  // The two bounds pin the deadline to the clock's time at the request plus 2000 ms.
  EXPECT_GE(deadline, t0_ + 2000);
  EXPECT_LE(deadline, static_cast<uint64_t>(clock_.nowMs()) + 2000);
}

TEST_F(ScopeStreams, MotorsAreClampedAndZeroUntilTheCardCountsThem) {
  online(0);
  request(3, 3, 5, 4);
  tick(0);
  ScopeStatus s = status();
  EXPECT_EQ(s.streamsRunning, 3);
  // Motors 3, 5 and 4 were asked for, but with a motor count of 0 each falls back to 0, and the
  // streams start anyway.
  EXPECT_EQ(s.stream1Param[0], 0);
  EXPECT_EQ(s.stream1Param[1], 0);
  EXPECT_EQ(s.stream2Param, 0);
  ASSERT_TRUE(cardSaw(2));
  EXPECT_EQ(requests()[0], (std::array<int, 4>{1, 1, 0, 0}));
  EXPECT_EQ(requests()[1], (std::array<int, 4>{2, 1, 0, 0}));

  // The card reports 6 motors: the streams switch over, off first.
  online(6);
  // With six motors the valid numbers are 0 to 5, so 9 becomes 5, -2 becomes 0 and 4 stays.
  request(3, 9, -2, 4);
  tick(10);
  s = status();
  EXPECT_EQ(s.streamsRunning, 0);
  // State 1 is the pause between switching off and starting again. The off requests went out at
  // 10, so the start is due at 10 + 30 = 40.
  EXPECT_EQ(scope().slot(1).state, 1);
  tick(39);  // still within the 30 ms pause
  EXPECT_EQ(status().streamsRunning, 0);
  tick(40);
  s = status();
  EXPECT_EQ(s.streamsRunning, 3);
  EXPECT_EQ(s.stream1Param[0], 5);
  EXPECT_EQ(s.stream1Param[1], 0);
  EXPECT_EQ(s.stream2Param, 4);
  ASSERT_TRUE(cardSaw(6));
  const auto r = requests();
  // The order matters: both streams are switched off, with zeros for motors, before either is
  // started with its new ones.
  EXPECT_EQ(r[2], (std::array<int, 4>{1, 0, 0, 0}));
  EXPECT_EQ(r[3], (std::array<int, 4>{2, 0, 0, 0}));
  EXPECT_EQ(r[4], (std::array<int, 4>{1, 1, 5, 0}));
  EXPECT_EQ(r[5], (std::array<int, 4>{2, 1, 4, 0}));
}

TEST_F(ScopeStreams, KeepAliveResendsLapseAndReleaseSwitchOff) {
  online(6);
  // The long keep-alive of 60000 ms holds the request's own deadline out of the way, so that only
  // the one-second resend to the card is seen.
  request(1, 1, 2, 0, 60000);
  tick(0);
  tick(999);
  ASSERT_TRUE(cardSaw(1));
  EXPECT_EQ(requests().size(), 1u);
  tick(1000);  // the card's own keep-alive is renewed every second
  ASSERT_TRUE(cardSaw(2));
  EXPECT_EQ(requests()[1], (std::array<int, 4>{1, 1, 1, 2}));

  bx_tarvik_scope_release(tp_);
  tick(1001);
  ASSERT_TRUE(cardSaw(3));
  EXPECT_EQ(requests()[2], (std::array<int, 4>{1, 0, 0, 0}));
  EXPECT_EQ(status().streamsRunning, 0);
  EXPECT_EQ(status().stream1Param[0], -1);

  // A request that is not renewed lapses at its deadline.
  clock_.advanceMs(1001);
  request(1, 1, 2, 0, 500);
  const uint64_t deadline = shared().deadline - t0_;
  EXPECT_EQ(deadline, 1001u + 500u);
  // The deadline itself still counts as alive, so the stream runs at 1501 and stops at 1502.
  tick(deadline);
  EXPECT_EQ(status().streamsRunning, 1);
  tick(deadline + 1);
  EXPECT_EQ(status().streamsRunning, 0);
  ASSERT_TRUE(cardSaw(5));
  // The fourth stream request was the new start, which makes the fifth, at index 4, the
  // switch-off.
  EXPECT_EQ(requests()[4], (std::array<int, 4>{1, 0, 0, 0}));
}

// A stream switching its motors is off until it starts again: its motors
// read -1, and stay -1 when the request ends during the pause and the stream
// never starts again.
TEST_F(ScopeStreams, AStreamBetweenItsMotorsReportsNone) {
  online(6);
  request(3, 1, 2, 3);
  tick(0);
  ScopeStatus s = status();
  EXPECT_EQ(s.streamsRunning, 3);
  EXPECT_EQ(s.stream1Param[0], 1);
  EXPECT_EQ(s.stream2Param, 3);
  // Other motors are asked for while the streams run, so the tick at 10 switches them off and
  // begins the pause. The release then removes the request before the start at 40.
  request(3, 4, 5, 0);
  tick(10);
  bx_tarvik_scope_release(tp_);
  // The three times fall inside the pause, at the moment the streams would have started again, and
  // long after it.
  for (const uint64_t at : {10u, 40u, 2000u}) {
    SCOPED_TRACE(at);
    tick(at);
    s = status();
    EXPECT_EQ(s.streamsRunning, 0);
    EXPECT_EQ(s.stream1Param[0], -1);
    EXPECT_EQ(s.stream1Param[1], -1);
    EXPECT_EQ(s.stream2Param, -1);
  }
}

// The card's address is in place before the online flag: a reader that
// finds the card online (a variable read) also finds where to send.
TEST_F(ScopeStreams, TheAddressIsPublishedBeforeTheOnlineFlag) {
  int onlineWithoutAddress = 0;
  // The check hangs on a callback of the ports, so it can look at the shared state while the scope
  // is still coming online. It takes the shared lock itself, so the scope must not hold that lock
  // when it calls the ports.
  ports_.onCardPeer = [&] {
    std::string address;
    {
      std::lock_guard<std::mutex> guard(shared().lock);
      address = shared().cardAddress;
    }
    onlineWithoutAddress += shared().online.load() != 0 && address.empty();
  };
  online(6);
  tick(0);
  tick(1);
  EXPECT_EQ(onlineWithoutAddress, 0);
  EXPECT_EQ(shared().online.load(), 1u);
  EXPECT_EQ(status().online, 1);
  // The callback refers to a local of this test and the ports outlive the test body, so it is
  // cleared before that local goes away.
  ports_.onCardPeer = nullptr;
}

TEST_F(ScopeStreams, ReadingRenewsTheRequest) {
  online(6);
  request(2, 0, 1, 1, 300);
  const uint64_t before = shared().deadline;
  clock_.advanceMs(100);
  read(2);
  // Reading at 100 ms sets the deadline to that time plus the request's own 300 ms, which is 100
  // more than before.
  EXPECT_EQ(shared().deadline, before + 100);
  bx_tarvik_scope_release(tp_);
  read(2);  // nothing requested: no renewal
  // A deadline of 0 means that there is no request. A read must not bring a released one back to
  // life.
  EXPECT_EQ(shared().deadline, 0u);
}

// A packet more than 8/5 of its stream's period after the one before is a
// gap: more than 32 ms on stream 1 (20 ms), more than 72 ms on stream 2 (45 ms).
TEST_F(ScopeStreams, AGapBeginsOneMillisecondPastEightFifthsOfThePeriod) {
  online(6);
  request(3, 0, 1, 0);
  tick(0);
  struct Case {
    int stream;
    uint64_t after;
    bool gap;
  };
  // The limits are 20 * 8 / 5 = 32 and 45 * 8 / 5 = 72. Each pair takes the last value that passes
  // and the first that does not.
  const Case cases[] = {{1, 32, false}, {1, 33, true}, {2, 72, false}, {2, 73, true}};
  uint64_t at = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stream) + ": " + std::to_string(c.after) + " ms");
    const auto packet = c.stream == 1 ? stream1Packet(0) : stream2Packet(0);
    ASSERT_TRUE(feed(c.stream, packet, at));
    // The count is taken after the first packet of the pair, so a gap or a first-packet mark left
    // by the case before cannot affect the difference.
    const uint32_t before = shared().gaps[c.stream - 1].load();
    ASSERT_TRUE(feed(c.stream, packet, at + c.after));
    EXPECT_EQ(shared().gaps[c.stream - 1].load() - before, c.gap ? 1u : 0u);
    at += c.after + 1;
  }
}

TEST_F(ScopeStreams, FirstPacketGapsAndLatePackets) {
  online(6);
  request(3, 0, 1, 0);
  tick(0);
  ASSERT_TRUE(feed(1, stream1Packet(0), 5));
  ASSERT_TRUE(feed(1, stream1Packet(20), 25));  // on time
  ASSERT_TRUE(feed(1, stream1Packet(40), 57));  // 32 ms: still no gap
  ASSERT_TRUE(feed(1, stream1Packet(60), 97));  // 40 ms: a gap
  ASSERT_TRUE(feed(2, stream2Packet(0), 5));
  ASSERT_TRUE(feed(2, stream2Packet(0), 45));   // 40 ms: fine for stream 2
  ASSERT_TRUE(feed(2, stream2Packet(0), 118));  // 73 ms: a gap

  const auto s1 = read(1);
  ASSERT_EQ(s1.size(), 80u);
  // Flag 2 marks the first packet after a start and flag 1 a gap. Both are set on the first sample
  // of a packet only, so they appear at multiples of 20 here.
  EXPECT_EQ(s1[0].flags, 2);
  EXPECT_EQ(s1[20].flags, 0);
  EXPECT_EQ(s1[40].flags, 0);
  EXPECT_EQ(s1[60].flags, 1);
  for (size_t i = 0; i < s1.size(); ++i) {
    EXPECT_EQ(s1[i].number, i);
    if (i % 20 != 0) {
      EXPECT_EQ(s1[i].flags, 0) << i;
    }
  }
  EXPECT_EQ(s1[61].values[0], 61);
  // Sample 61 is i = 1 of the fourth packet, whose base is 60, so channel 3 holds 60 + 300 + 1 =
  // 361.
  EXPECT_EQ(s1[61].values[3], 60 + 300 + 1);
  // The second sample of the packet carries the packet's arrival time, with no offset for its
  // place in the packet.
  EXPECT_EQ(s1[61].timeMs, static_cast<uint32_t>(t0_ + 97));

  const auto s2 = read(2);
  ASSERT_EQ(s2.size(), 135u);
  EXPECT_EQ(s2[0].flags, 2);
  EXPECT_EQ(s2[45].flags, 0);
  EXPECT_EQ(s2[90].flags, 1);
  EXPECT_EQ(s2[3].values[0], 3.5);
  EXPECT_EQ(s2[3].values[1], -1003);
  // Bytes written as unsigned 16 bits come back signed: -7 - 3 = -10, not 65526. Stream 2 has
  // three values per sample, so the fourth stays 0.
  EXPECT_EQ(s2[3].values[2], -10);
  EXPECT_EQ(s2[3].values[3], 0.0);

  const ScopeStatus s = status();
  EXPECT_EQ(s.packets[0], 4);
  EXPECT_EQ(s.packets[1], 3);
  EXPECT_EQ(s.samples[0], 80);
  EXPECT_EQ(s.samples[1], 135);
  EXPECT_EQ(s.gaps[0], 1);
  EXPECT_EQ(s.gaps[1], 1);
}

TEST_F(ScopeStreams, ShortAndForeignPacketsAreIgnored) {
  online(6);
  request(3, 0, 1, 0);
  tick(0);
  // A packet must reach the end of its last value, byte 328 on stream 1 and 462 on stream 2. These
  // two are one byte short.
  EXPECT_FALSE(feed(1, stream1Packet(0, 327), 1));
  EXPECT_FALSE(feed(2, stream2Packet(0, 461), 1));
  // A sender other than the card is refused, while an empty sender, as in the other tests, is let
  // through.
  EXPECT_FALSE(feed(1, stream1Packet(0), 1, "127.0.0.2"));
  EXPECT_FALSE(scope().onStreamData(1, nullptr, 328, "", t0_));
  EXPECT_EQ(status().packets[0], 0);
  EXPECT_EQ(status().packets[1], 0);
  EXPECT_TRUE(feed(1, stream1Packet(0), 2, "127.0.0.1"));
  EXPECT_TRUE(feed(2, stream2Packet(0, 462), 2));
  EXPECT_EQ(read(1).at(0).flags, 2);  // the ignored ones did not take the first-packet mark
}

TEST_F(ScopeStreams, OutputType2FlagNeedsTheFirmwareAndTheMotor) {
  struct Case {
    uint16_t firmware;
    int recordType;
    uint16_t packetMotor;
    uint16_t flags;
  };
  // Flag 4 needs firmware 1863 or higher, a record of type 2, and that record to belong to the
  // packet's motor. Each middle case breaks one condition. 0x1101 is 4353, so it passes as a
  // higher number. The 2 is the first-packet mark.
  const Case cases[] = {
      {1863, 2, 2, 4 | 2}, {1862, 2, 2, 2}, {1863, 1, 2, 2}, {1863, 2, 3, 2}, {0x1101, 2, 2, 4 | 2},
  };
  for (const Case& c : cases) {
    MotorRecord record;
    record.motor = 2;
    record.outputType = static_cast<MotorOutputKind>(c.recordType);
    ports_.motorRecords = {record};
    // A new scope for each case starts with empty rings and no packets seen, so that sample 0
    // carries the first-packet mark again.
    make();
    ports_.firmware = c.firmware;
    online(6);
    request(2, 0, 1, c.packetMotor);
    tick(0);
    ASSERT_TRUE(feed(2, stream2Packet(c.packetMotor), 1));
    ASSERT_TRUE(feed(2, stream2Packet(c.packetMotor), 20));
    const auto s = read(2);
    ASSERT_EQ(s.size(), 90u);
    EXPECT_EQ(s[0].flags, c.flags) << "firmware " << c.firmware << " type " << c.recordType;
    // Sample 50 lies in the second packet: the first-packet mark is gone, but flag 4 is on this
    // sample too, not just on the first of a packet.
    EXPECT_EQ(s[50].flags, c.flags & 4);
  }
}

TEST_F(ScopeStreams, AStartDropsUnreadSamplesAndOfflineResets) {
  online(6);
  request(1, 0, 1, 0);
  tick(0);
  ASSERT_TRUE(feed(1, stream1Packet(0), 1));
  bx_tarvik_scope_release(tp_);
  tick(2);
  request(1, 0, 1, 0);
  tick(3);  // restarted: the old unread samples are gone, not lost
  ASSERT_TRUE(feed(1, stream1Packet(0), 4));
  const auto s = read(1);
  ASSERT_EQ(s.size(), 20u);
  // Numbering runs on across the restart. The dropped packet used 0 to 19, so the next sample is
  // 20, and the skipped ones do not count as lost.
  EXPECT_EQ(s[0].number, 20u);
  EXPECT_EQ(s[0].flags, 2);
  EXPECT_EQ(status().lost[0], 0);

  // Going offline clears the slots at once, without waiting for a tick, but leaves the request in
  // place. That is why the stream starts again further down with no new request.
  scope().onControllerOffline();
  ports_.isOnline = false;
  const ScopeStatus off = status();
  EXPECT_EQ(off.online, 0);
  EXPECT_EQ(off.streamsRunning, 0);
  EXPECT_EQ(off.stream1Param[0], -1);
  EXPECT_EQ(scope().slot(1).state, 0);
  EXPECT_EQ(scope().slot(1).lastPacket, 0u);
  // Back online with the request still alive: on again with the first-packet mark.
  online(6);
  tick(10);
  EXPECT_EQ(status().streamsRunning, 1);
  ASSERT_TRUE(feed(1, stream1Packet(0), 11));
  EXPECT_EQ(read(1).at(0).flags, 2);
}

TEST_F(ScopeStreams, AfterTheScopeIsGoneCallsSeeNotAlive) {
  const auto shared = findScopeShared(tp_);
  ASSERT_NE(shared, nullptr);
  scope_.reset();
  EXPECT_EQ(findScopeShared(tp_), nullptr);
  // The pointer held here keeps the shared state in memory after the scope is gone. A caller that
  // looked it up earlier learns from alive that it must stop using it.
  EXPECT_FALSE(shared->alive);
  const ScopeRequest r{1, {0, 1}, 0, 0};
  EXPECT_EQ(bx_tarvik_scope_request(tp_, &r), -1);
  ScopeStatus s;
  EXPECT_EQ(bx_tarvik_scope_status(tp_, &s), -1);
}

}  // namespace
}  // namespace drivertest
