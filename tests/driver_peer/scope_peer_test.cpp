// The scope against the simulated card on loopback, as a diagnostics tool
// uses it through the exports: both sample streams with their keep-alive,
// motor changes and lapse; the card's 1 kHz channels and the host's
// fall-backs; controller variables read once and polled. The card counts
// every deviation from the wire format as a violation; each test ends with
// none.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "link/card_protocol.h"
#include "service/scope_shared.h"
#include "sim_card.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bx::simcard::CardCore;
using bx::simcard::SimCard;
using bx::simcard::SimCardConfig;

constexpr uint16_t kStream1 = 0xC183, kStream2 = 0xC17E, kReadVariable = 0x90FE;

ScopeChannelDescriptor channel(uint32_t kind, const char* name, uint32_t address = 0, uint32_t type = 0,
                               int32_t rate = 0) {
  ScopeChannelDescriptor d{};
  d.kind = kind;
  std::strncpy(d.name, name, sizeof d.name - 1);
  d.address = address;
  d.type = type;
  d.rateHz = rate;
  return d;
}

class ScopePeer : public ::testing::Test {
 protected:
  void start(const SimCardConfig& config = {}) {
    card_ = std::make_unique<SimCard>(config);
    ASSERT_TRUE(card_->start()) << card_->error();
    const std::string tarvik = "\"devicePort\": " + std::to_string(card_->port()) +
                               ", \"fifoPollMs\": 10, \"detectPeriodMs\": 300, \"linkTimeoutMs\": 2000";
    machine_ = std::make_unique<Machine>(profileText(tarvik), linkedApi());
    machine_->start();
    ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kConnState) == 1; }, 10))
        << "the card never came online";
    tp_ = machine_->tp();
  }
  void TearDown() override {
    if (machine_) machine_->shutdown();
    if (card_) {
      expectNoCardViolations(*card_);
    }
    machine_.reset();
    card_.reset();
  }
  bool cardState(const std::function<bool(const CardCore&)>& pred, double seconds = 5) {
    return card_->wait_until(pred, static_cast<int>(seconds * 1000));
  }
  const bx::simcard::ScopeState& scopeOf(const CardCore& c) { return c.state().scope; }
  void request(uint32_t streams, int a, int b, int c, int keepAlive = 1000) {
    const ScopeRequest r{streams, {a, b}, c, keepAlive};
    ASSERT_EQ(bx_tarvik_scope_request(tp_, &r), 0);
  }
  std::vector<ScopeStreamSample> readStream(int stream) {
    std::vector<ScopeStreamSample> out(4096);
    const int n = bx_tarvik_scope_read(tp_, stream, out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
  }
  std::vector<ScopeChannelSample> readChannel(int c) {
    std::vector<ScopeChannelSample> out(4096);
    const int n = bx_tarvik_scope_channel_read(tp_, c, out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
  }
  // Reads channel c (which keeps the request alive) until pred holds over
  // everything read so far.
  bool collect(int c, std::vector<ScopeChannelSample>& all,
               const std::function<bool(const std::vector<ScopeChannelSample>&)>& pred, double seconds = 8) {
    return waitFor(
        [&] {
          const auto more = readChannel(c);
          all.insert(all.end(), more.begin(), more.end());
          return pred(all);
        },
        seconds);
  }
  ScopeChannelStatus channelStatus(int c) {
    ScopeChannelStatus s;
    EXPECT_EQ(bx_tarvik_scope_channel_status(tp_, c, &s), 0);
    return s;
  }
  ScopeShared& shared() { return *findScopeShared(tp_); }
  void setChannels(const std::vector<ScopeChannelDescriptor>& d) {
    ASSERT_EQ(bx_tarvik_scope_channels_set(tp_, d.data(), static_cast<int>(d.size())), 0);
  }
  void poke(uint32_t address, uint64_t value, uint32_t size) {
    card_->modify([&](CardCore& c) { ASSERT_TRUE(bx::simcard::poke_scope_memory(c, address, value, size)); });
  }
  // Stream requests the card received: {stream, on, first, second, ms since the card started}.
  std::vector<std::array<int64_t, 5>> streamRequests() {
    std::vector<std::array<int64_t, 5>> out;
    card_->inspect([&](const CardCore& c) {
      for (const auto& e : c.journal()) {
        const auto id = static_cast<uint16_t>(e.id_word & 0xFFFF);
        if (id == kStream1) {
          out.push_back({1, getI32(e.bytes.data() + 8), getI32(e.bytes.data() + 16),
                         getI32(e.bytes.data() + 20), e.time_ns / 1'000'000});
        } else if (id == kStream2) {
          out.push_back(
              {2, getI32(e.bytes.data() + 8), getI32(e.bytes.data() + 12), 0, e.time_ns / 1'000'000});
        }
      }
    });
    return out;
  }

  // One variable read; a read the busy machine let time out is tried again
  // (the 100 ms limit is the export's, the verdicts are what is tested).
  int readVariable(uint32_t address, int type, int index, double* value, char* text, int length) {
    int r = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      char why[128] = "";
      r = bx_tarvik_scope_var_read(tp_, address, type, index, value, why, sizeof why);
      if (text != nullptr && length > 0) {
        const size_t n = std::min(std::strlen(why), static_cast<size_t>(length - 1));
        std::memcpy(text, why, n);
        text[n] = '\0';
      }
      if (std::strcmp(why, "no answer from the controller") != 0) break;
    }
    return r;
  }

  std::unique_ptr<SimCard> card_;
  std::unique_ptr<Machine> machine_;
  BxTP* tp_ = nullptr;
};

TEST_F(ScopePeer, BothStreamsRunWhileReadAndStopWhenTheRequestLapses) {
  start();
  request(3, 1, 2, 4, 3000);
  std::vector<ScopeStreamSample> s1, s2;
  ASSERT_TRUE(waitFor(
      [&] {
        const auto a = readStream(1), b = readStream(2);
        s1.insert(s1.end(), a.begin(), a.end());
        s2.insert(s2.end(), b.begin(), b.end());
        return s1.size() >= 400 && s2.size() >= 200;
      },
      10));
  EXPECT_TRUE(cardState([&](const CardCore& c) {
    const auto& st = scopeOf(c).streams;
    return st[0].on && st[0].first_motor == 1 && st[0].second_motor == 2 && st[1].on &&
           st[1].first_motor == 4;
  }));
  // Stream 1: a gapless sample counter, the motor pair, the first-packet mark.
  EXPECT_EQ(s1[0].flags & 2, 2);
  for (size_t i = 0; i < s1.size(); ++i) {
    ASSERT_EQ(s1[i].number, i);
    ASSERT_EQ(s1[i].values[0], s1[0].values[0] + static_cast<double>(i)) << i;
    ASSERT_EQ(s1[i].values[3], 1002.0);
    if (i > 0) {
      ASSERT_EQ(s1[i].flags & 2, 0) << i;
    }
  }
  EXPECT_EQ(s2[0].flags & 2, 2);
  for (size_t i = 1; i < s2.size(); ++i) ASSERT_EQ(s2[i].values[0], s2[i - 1].values[0] + 1) << i;
  ScopeStatus st;
  ASSERT_EQ(bx_tarvik_scope_status(tp_, &st), 0);
  EXPECT_EQ(st.online, 1);
  EXPECT_EQ(st.motorCount, 6);
  EXPECT_EQ(st.streamsRunning, 3);
  EXPECT_EQ(st.stream1Param[0], 1);
  EXPECT_EQ(st.stream1Param[1], 2);
  EXPECT_EQ(st.stream2Param, 4);
  EXPECT_GE(st.samples[0], static_cast<int>(s1.size()));

  // Nobody reads: the request lapses and both streams go off.
  ASSERT_TRUE(
      cardState([&](const CardCore& c) { return !scopeOf(c).streams[0].on && !scopeOf(c).streams[1].on; }));
  ASSERT_TRUE(waitFor([&] {
    ScopeStatus now;
    bx_tarvik_scope_status(tp_, &now);
    return now.streamsRunning == 0 && now.stream1Param[0] == -1;
  }));
}

TEST_F(ScopePeer, MotorChangeSwitchesOffPausesAndSwitchesOn) {
  start();
  request(1, 0, 1, 0, 5000);
  ASSERT_TRUE(cardState([&](const CardCore& c) { return scopeOf(c).streams[0].on; }));
  request(1, 3, 9, 0, 5000);  // 9 is clamped to the card's last motor
  ASSERT_TRUE(cardState([&](const CardCore& c) {
    const auto& s = scopeOf(c).streams[0];
    return s.on && s.first_motor == 3 && s.second_motor == 5;
  }));
  const auto r = streamRequests();
  ASSERT_GE(r.size(), 3u);
  size_t off = 0;
  while (off < r.size() && r[off][1] != 0) ++off;
  ASSERT_LT(off + 1, r.size());
  EXPECT_EQ(r[off - 1][2], 0);
  EXPECT_EQ(r[off + 1][1], 1);
  EXPECT_EQ(r[off + 1][2], 3);
  EXPECT_EQ(r[off + 1][3], 5);
  EXPECT_GE(r[off + 1][4] - r[off][4], 29);  // the switching pause (card clock, whole ms)
  bx_tarvik_scope_release(tp_);
  ASSERT_TRUE(cardState([&](const CardCore& c) { return !scopeOf(c).streams[0].on; }));
}

TEST_F(ScopePeer, LateShortForeignAndMissingPacketsAreSurvived) {
  start();
  request(3, 0, 1, 0, 3000);
  std::vector<ScopeStreamSample> s1;
  ASSERT_TRUE(waitFor([&] {
    const auto a = readStream(1);
    s1.insert(s1.end(), a.begin(), a.end());
    return s1.size() >= 100;
  }));
  ScopeStatus before;
  bx_tarvik_scope_status(tp_, &before);
  card_->modify([](CardCore& c) {
    c.state().scope.streams[0].next_interval_ms = 60;
    c.state().scope.streams[0].short_packets = 3;
    c.state().scope.streams[1].short_packets = 3;
  });
  std::vector<uint8_t> foreign(328, 0);
  putHeader(foreign.data(), kStream1 | REPLY_BIT);
  ASSERT_TRUE(card_->send_from_other_port(foreign));
  ASSERT_TRUE(cardState([](const CardCore& c) {
    return c.state().scope.streams[0].short_packets == 0 && c.state().scope.streams[1].short_packets == 0;
  }));
  card_->set_loss(0, 0.3, 7);  // packets go missing
  const uint64_t lostFrom = s1.size();
  ASSERT_TRUE(waitFor([&] {
    const auto a = readStream(1);
    s1.insert(s1.end(), a.begin(), a.end());
    return s1.size() >= lostFrom + 200;
  }));
  card_->set_loss(0, 0, 7);
  ScopeStatus after;
  bx_tarvik_scope_status(tp_, &after);
  EXPECT_GE(after.gaps[0], before.gaps[0] + 1);
  // Only whole packets from the card were taken: 20 samples each, numbers dense.
  EXPECT_EQ(after.samples[0] % 20, 0);
  for (const auto& s : s1) {
    // Whole packets of the card only: each sample sits at its place in its packet.
    ASSERT_EQ(static_cast<uint64_t>(s.values[0]) % 20, s.number % 20) << s.number;
    ASSERT_EQ(s.values[3], 1.0) << "a foreign packet was taken";
  }
  bool flaggedGap = false;
  for (const auto& s : s1) flaggedGap = flaggedGap || (s.flags & 1) != 0;
  EXPECT_TRUE(flaggedGap);
  EXPECT_EQ(after.online, 1);
}

TEST_F(ScopePeer, CardSampledChannelAtOneKilohertz) {
  start();
  setChannels({channel(3, "motor3.actual"), channel(3, bxdiag::kIoDigIn0)});
  // The host samples the channel until the card takes it over; the card's
  // part begins with its own first-sample mark.
  const auto cardPart = [](const std::vector<ScopeChannelSample>& s) {
    size_t from = 0;
    for (size_t i = 1; i < s.size(); ++i)
      if (s[i].flags == 1) from = i;
    return from;
  };
  // Stamped from the card's counter, one millisecond apart. When the first
  // packets reach the host as one backlog (the loaded machine stalled as the
  // card began), the time base they settle on is late; the first prompt
  // packet lowers it and the stamps hold still until the counter catches up.
  // From then on every step is one millisecond.
  const auto settledRun = [&](const std::vector<ScopeChannelSample>& s) {
    const size_t from = cardPart(s);
    size_t run = 0;
    for (size_t i = s.size(); i > from + 1 && s[i - 1].timeMs - s[i - 2].timeMs == 1; --i) ++run;
    return run;
  };
  std::vector<ScopeChannelSample> all;
  ASSERT_TRUE(collect(
      0, all, [&](const auto& s) { return s.size() - cardPart(s) >= 600 && settledRun(s) >= 500; }, 15))
      << all.size() - cardPart(all) << " card samples, the last " << settledRun(all)
      << " one millisecond apart";
  EXPECT_TRUE(cardState([](const CardCore& c) { return c.state().scope.channels.accepted == 3; }));
  EXPECT_EQ(shared().channels[0].cardServed, 1);
  // Never back, and never a jump: a lowered base holds stamps still, and the
  // base follows a faster PC clock by one millisecond at a time.
  const size_t from = cardPart(all);
  for (size_t i = from + 1; i < all.size(); ++i) {
    ASSERT_GE(all[i].timeMs, all[i - 1].timeMs) << i;
    ASSERT_LE(all[i].timeMs - all[i - 1].timeMs, 2u) << i;
  }
  const ScopeChannelStatus st = channelStatus(0);
  EXPECT_EQ(st.valid, 1);
  EXPECT_EQ(st.rate, 1000.0);
  EXPECT_GE(st.reads, 600);
  EXPECT_STREQ(st.text, "");
}

TEST_F(ScopePeer, WithoutCardSamplingTheHostFillsTheChannelFromTheDiagnostics) {
  start();
  card_->modify([](CardCore& c) { c.state().scope.channels.unsupported = true; });
  setChannels({channel(3, "motor3.actual")});
  std::vector<ScopeChannelSample> all;
  ASSERT_TRUE(collect(0, all, [](const auto& s) { return s.size() >= 20; }));
  EXPECT_EQ(shared().channels[0].cardServed, 0);
  EXPECT_EQ(all[0].flags, 1);
  // Once per stream period (10 ms), not at the card's kilohertz.
  EXPECT_GE((all.back().timeMs - all.front().timeMs) / (all.size() - 1), 5u);
  EXPECT_EQ(all.back().value, machine_->diag("motor3.actual"));
}

TEST_F(ScopePeer, SilentCardDataGoesBackToTheHostSampler) {
  start();
  setChannels({channel(3, "motor3.actual")});
  std::vector<ScopeChannelSample> all;
  ASSERT_TRUE(collect(0, all, [](const auto& s) { return s.size() >= 300; }));
  const size_t cardSamples = all.size();
  card_->modify([](CardCore& c) { c.state().scope.channels.silent = true; });
  // After 1.5 s without data the host takes over and marks its first sample.
  ASSERT_TRUE(collect(0, all, [&](const auto& s) {
    for (size_t i = cardSamples; i < s.size(); ++i)
      if (s[i].flags == 1) return true;
    return false;
  }));
}

TEST_F(ScopePeer, ANewChannelSetNeverReturnsSamplesOfTheOld) {
  start();
  setChannels({channel(3, "motor3.actual")});
  std::vector<ScopeChannelSample> all;
  ASSERT_TRUE(collect(0, all, [](const auto& s) { return s.size() >= 100; }));
  // Let samples of the old set pile up unread, then change the set.
  const uint64_t written = shared().channels[0].ring.written();
  ASSERT_TRUE(waitFor([&] { return shared().channels[0].ring.written() >= written + 50; }));
  setChannels({channel(3, bxdiag::kIoDigIn1)});
  const auto generation = static_cast<uint16_t>(shared().generation.load());
  all.clear();
  ASSERT_TRUE(collect(0, all, [](const auto& s) { return s.size() >= 50; }));
  for (const auto& s : all) ASSERT_EQ(s.generation, generation);
}

TEST_F(ScopePeer, VariablesOfEveryTypeReadOnce) {
  start();
  struct Case {
    uint32_t address;
    int type;
    uint64_t bits;
    uint32_t size;
    double expected;
  };
  double d = -1.25;
  uint64_t dbits;
  std::memcpy(&dbits, &d, sizeof dbits);
  float f = 3.5f;
  uint32_t fbits;
  std::memcpy(&fbits, &f, sizeof fbits);
  const Case cases[] = {
      {0x80000100, 1, 0xF0, 1, 240},
      {0x80000101, 2, 0xF0, 1, -16},
      {0x80000102, 3, 0xFFFE, 2, 65534},
      {0x80000104, 4, 0xFFFE, 2, -2},
      {0x80000108, 5, 0xFFFFFFFF, 4, 4294967295.0},
      {0x8000010C, 6, 0xFFFFFFFF, 4, -1},
      {0x80000110, 7, static_cast<uint64_t>(-5000000000LL), 8, -5000000000.0},
      {0x80000118, 8, fbits, 4, 3.5},
      {0x80000120, 9, dbits, 8, -1.25},
  };
  for (const Case& c : cases) poke(c.address, c.bits, c.size);
  // The scope learns of the link in the worker's next period, after "conn.state".
  ASSERT_TRUE(waitFor([&] { return shared().online == 1; }));
  for (const Case& c : cases) {
    double value = 0;
    char text[64] = "x";
    EXPECT_EQ(readVariable(c.address, c.type, 0, &value, text, sizeof text), 0) << c.type;
    EXPECT_EQ(value, c.expected) << c.type;
    EXPECT_STREQ(text, "");
  }
  // An index reads the element at address + size x index.
  poke(0x80000208, 77, 4);
  double value = 0;
  EXPECT_EQ(readVariable(0x80000200, 6, 2, &value, nullptr, 0), 0);
  EXPECT_EQ(value, 77);

  char text[128];
  EXPECT_EQ(bx_tarvik_scope_var_read(tp_, 0x80000002, 9, 0, &value, text, sizeof text), -6);
  EXPECT_STREQ(text, "the address is not aligned for double (it must be a multiple of 4)");
  EXPECT_EQ(bx_tarvik_scope_var_read(tp_, 0x80000000, 9, 0x7FFFFFFF, &value, text, sizeof text), -6);
  EXPECT_STREQ(text, "the address is outside the controller's RAM and flash (0x80000000 - 0xAFFFFFFF)");
  EXPECT_EQ(readVariable(0x90000000, 6, 0, &value, text, sizeof text), -6);
  EXPECT_STREQ(text, "refused: not in this firmware's RAM - is the map from this build?");
  EXPECT_EQ(readVariable(0x80000004, 9, 0, &value, text, sizeof text), -6);
  EXPECT_STREQ(text, "refused: the address is not aligned for this type");
  char tiny[6];
  EXPECT_EQ(readVariable(0x90000000, 6, 0, &value, tiny, sizeof tiny), -6);
  EXPECT_STREQ(tiny, "refus");
  EXPECT_EQ(bx_tarvik_scope_var_read(tp_, 0x80000000, 6, 0, nullptr, text, sizeof text), -3);
  EXPECT_EQ(
      bx_tarvik_scope_var_read(reinterpret_cast<BxTP*>(0x10), 0x80000000, 6, 0, &value, text, sizeof text),
      -1);
  EXPECT_STREQ(text, "no controller");

  card_->set_muted(true);
  ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kConnState) == 0 && shared().online == 0; }));
  EXPECT_EQ(bx_tarvik_scope_var_read(tp_, 0x80000100, 1, 0, &value, text, sizeof text), -5);
  EXPECT_STREQ(text, "the controller is offline");
}

TEST_F(ScopePeer, PolledVariablesRefusalsDisableSilenceDoesNot) {
  start();
  card_->modify([](CardCore& c) { c.state().scope.channels.unsupported = true; });
  poke(0x80000010, 1234, 4);
  setChannels({channel(4, "", 0x80000010, 6, 0), channel(4, "", 0x90000000, 6, 0),
               channel(4, "", 0x80000004, 9, 0), channel(4, "", 0x80000002, 9, 0)});
  std::vector<ScopeChannelSample> all;
  ASSERT_TRUE(collect(0, all, [](const auto& s) { return s.size() >= 5; }));
  EXPECT_EQ(all[0].value, 1234);
  EXPECT_EQ(all[0].flags, 1);
  // A busy machine may let a read time out before the refusal comes: those
  // count as errors too, so the verdict is that the count stops at the refusal.
  ASSERT_TRUE(waitFor([&] { return channelStatus(1).lastError > 0 && channelStatus(2).lastError > 0; }));
  const int32_t errors1 = channelStatus(1).errors, errors2 = channelStatus(2).errors;
  all.clear();
  ASSERT_TRUE(collect(0, all, [](const auto& s) { return s.size() >= 20; }));  // reads go on meanwhile
  ScopeChannelStatus st = channelStatus(1);
  EXPECT_EQ(st.errors, errors1);
  EXPECT_EQ(st.lastError, 315);
  EXPECT_EQ(st.valid, 0);
  EXPECT_STREQ(st.text, "refused: not in this firmware's RAM - is the map from this build?");
  st = channelStatus(2);
  EXPECT_EQ(st.errors, errors2);
  EXPECT_EQ(st.lastError, 155);
  st = channelStatus(3);  // never sent: the check failed
  EXPECT_EQ(st.errors, 0);
  EXPECT_STREQ(st.text, "the address is not aligned for double (it must be a multiple of 4)");

  // An unanswered read is an error but not a verdict. Reads the loaded
  // machine let time out before count too, and the read under way when the
  // card fell silent may still be answered: only errors counted after the
  // silence, two reads on, say that the last read went unanswered.
  card_->modify([](CardCore& c) { c.state().scope.variables_silent = true; });
  const int32_t errorsBefore = channelStatus(0).errors;
  ASSERT_TRUE(waitFor([&] {
    readChannel(0);
    return channelStatus(0).errors >= errorsBefore + 3;
  }));
  EXPECT_EQ(channelStatus(0).lastError, -2);
  EXPECT_STREQ(channelStatus(0).text, "no answer from the controller");
  card_->modify([](CardCore& c) { c.state().scope.variables_silent = false; });
  all.clear();
  ASSERT_TRUE(collect(0, all, [](const auto& s) { return s.size() >= 3; }));
  EXPECT_TRUE(waitFor([&] {
    readChannel(0);
    return channelStatus(0).text[0] == '\0';
  }));
}

// An answer that comes after its read gave up is not taken for the next
// variable's value.
TEST_F(ScopePeer, ALateAnswerIsNotTakenForTheNextVariable) {
  start();
  card_->modify([](CardCore& c) { c.state().scope.channels.unsupported = true; });
  poke(0x80000010, 1234, 4);
  poke(0x80000020, 5678, 4);
  bx::simcard::LinkRule late;
  late.kind = bx::simcard::LinkRule::Kind::kDelay;
  late.direction = bx::simcard::Direction::kFromCard;
  late.delay_ms = 100;  // the poller waits 20 ms
  late.id = kReadVariable;
  late.remaining = 6;
  card_->add_link_rule(late);
  setChannels({channel(4, "", 0x80000010, 6, 0), channel(4, "", 0x80000020, 6, 0)});
  std::vector<ScopeChannelSample> first, second;
  ASSERT_TRUE(waitFor([&] {
    const auto a = readChannel(0), b = readChannel(1);
    first.insert(first.end(), a.begin(), a.end());
    second.insert(second.end(), b.begin(), b.end());
    return first.size() >= 20 && second.size() >= 20;
  }));
  for (const auto& s : first) EXPECT_EQ(s.value, 1234);
  for (const auto& s : second) EXPECT_EQ(s.value, 5678);
  EXPECT_GE(channelStatus(0).errors + channelStatus(1).errors, 1) << "no read timed out";
}

TEST_F(ScopePeer, PollRatesAndSpacing) {
  start();
  card_->modify([](CardCore& c) { c.state().scope.channels.unsupported = true; });
  setChannels({channel(4, "", 0x80000000, 5, 0), channel(4, "", 0x80000004, 5, 1000)});
  std::vector<ScopeChannelSample> slow, fast;
  ASSERT_TRUE(waitFor(
      [&] {
        const auto a = readChannel(0), b = readChannel(1);
        slow.insert(slow.end(), a.begin(), a.end());
        fast.insert(fast.end(), b.begin(), b.end());
        return !slow.empty() && !fast.empty() && slow.back().timeMs - slow.front().timeMs >= 2000;
      },
      15));
  const double seconds = (slow.back().timeMs - slow.front().timeMs) / 1000.0;
  // Never above the rate; under sanitizers on a busy machine perhaps below.
  EXPECT_LE(slow.size(), 50 * seconds + 2);
  EXPECT_GE(slow.size(), 10 * seconds);
  EXPECT_LE(fast.size(), 200 * seconds + 3);
  EXPECT_GT(fast.size(), slow.size());
  // At most one read at a time, at least 3 ms apart across all channels.
  std::vector<uint32_t> times;
  for (const auto& s : slow) times.push_back(s.timeMs);
  for (const auto& s : fast) times.push_back(s.timeMs);
  std::sort(times.begin(), times.end());
  for (size_t i = 1; i < times.size(); ++i) ASSERT_GE(times[i] - times[i - 1], 3u) << i;
}

}  // namespace
}  // namespace drivertest
