// Scope channels without a card: which descriptors the card can sample and
// how (the mapping table), the raw-value decoding, and the card channel set
// fed by hand: the set it sends, the accept, the start-up buffer and time
// base, discontinuities, the release when data stops, the refusal with 100.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "link/board_catalogue.h"
#include "link/card_protocol.h"
#include "link/driver_config.h"
#include "service/scope_channels.h"
#include "support/manual_clock.h"
#include "support/scope_ports_double.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

// Follows a scope channel from descriptor to sample: descriptors map to card channel specs, raw
// 32-bit words decode by those specs, and a channel set is ticked, answered and fed packets by
// hand. The mapping tests use a planner with bindings from a temporary profile. The set tests
// share one ScopeShared, which takes the descriptors in and gives the samples out, while sent
// frames are captured in a vector. Times are passed in as milliseconds, so limits can be tested to
// the millisecond. There a tick sends the set, a reply accepts channels by bit mask, and data
// yields samples after that.
ScopeChannelDescriptor descriptor(uint32_t kind, const std::string& name, uint32_t address = 0,
                                  uint32_t type = 0, int32_t index = 0, int32_t rate = 0) {
  ScopeChannelDescriptor d{};
  d.kind = kind;
  // The descriptor starts zeroed and the copy stops one byte short of the array, so a name that is
  // too long is cut but still ends in a null.
  std::strncpy(d.name, name.c_str(), sizeof d.name - 1);
  d.address = address;
  d.type = type;
  d.index = index;
  d.rateHz = rate;
  return d;
}

// A planner with the card's catalogue device and a few bindings.
class ChannelMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    const BoardInfo& board = defaultBoard();
    device_ = board.name;
    input_ = board.inputs.back();  // a named input above 31
    output_ = board.outputs.at(3);
    // Each signal feeds a kind 2 case below: Probe must map with its inversion, while Twice, bound
    // to two pins, and Inverted Analog, active low on an analog input, must not map.
    const std::string bindings =
        "\"io\": [ { \"signal\": \"Probe\", \"device\": \"" + device_ + "\", \"pin\": \"" + input_.shortName +
        "\", \"activeLow\": true }, { \"signal\": \"Twice\", \"device\": \"" + device_ + "\", \"pin\": \"" +
        output_.shortName + "\" }, { \"signal\": \"Twice\", \"device\": \"" + device_ +
        "\", \"pin\": \"DI.01\" }, { \"signal\": \"Inverted Analog\", \"device\": \"" + device_ +
        "\", \"pin\": \"AI.02\", \"activeLow\": true } ]";
    const std::string profile = dir_.write("machine.json", profileText("", bindings)).string();
    BxTPConfig config;
    ASSERT_TRUE(bxAPI_tp_config_load_json(profile, &config));
    tp_ = bxAPI_tp_create(config);
    bxAPI_tp_set_config_path(tp_, profile.c_str());
    bxAPI_tp_load_io_bindings_json(profile, tp_);
    ports_.plannerHandle = tp_;
    ports_.registerCardDevice(board);
    ports_.cardPoints(inputs_, outputs_);
    // The tables hold pointers to inputs_ and outputs_, not copies, so those members must live as
    // long as the tables are used.
    tables_ = CardPointTables{tp_, &inputs_, &outputs_, &ports_.analogInputHandles()};
  }
  void TearDown() override { bxAPI_tp_destroy(tp_); }

  bxtest::TempDir dir_;
  BxTP* tp_ = nullptr;
  bxtest::ScopePortsDouble ports_;
  std::string device_;
  IoPoint input_, output_;
  std::vector<std::pair<void*, int>> inputs_, outputs_;
  CardPointTables tables_;
};

TEST_F(ChannelMapping, DescriptorsTheCardCanSample) {
  struct Case {
    // A refused descriptor gives just this and maps = false; the remaining fields are then zero
    // and are not compared.
    ScopeChannelDescriptor d;
    bool maps;
    uint8_t sourceClass, valueType;
    uint16_t index;
    uint32_t parameter;
    int bit;
    bool invert, isFloat, isUnsigned;
    double scale;
  };
  const int in = input_.index, out = output_.index;
  // Digital points are sampled as 32-bit words: point 37 would be word 1, bit 5. For kind 4 the
  // index moves the address by the size of the type: type 9 takes 8 bytes, so 0x80000004 with
  // index 2 gives 0x80000014, and a negative index counts as 0. From 0xFFFFFFF0, index 4 adds 32
  // and passes the 32-bit limit. AI.03 and adc15.mv read the same parameter, but the first is
  // scaled by 0.001.
  const Case cases[] = {
      {descriptor(1, "no-slash"), false},
      {descriptor(1, device_ + "/" + input_.shortName), true, 1, 5, static_cast<uint16_t>(in / 32), 0,
       in % 32, false, false, true, 1.0},
      {descriptor(1, device_ + "/" + output_.shortName), true, 2, 5, static_cast<uint16_t>(out / 32), 0,
       out % 32, false, false, true, 1.0},
      {descriptor(1, device_ + "/AI.03"), true, 5, 6, 3, 0x60000000, -1, false, false, false, 0.001},
      {descriptor(1, device_ + "/AO.00"), false},  // a card point, but not one it samples
      {descriptor(1, device_ + "/nothing"), false},
      {descriptor(2, "Probe"), true, 1, 5, static_cast<uint16_t>(in / 32), 0, in % 32, true, false, true,
       1.0},
      {descriptor(2, "Twice"), false},
      {descriptor(2, "Inverted Analog"), false},
      {descriptor(2, "Unbound"), false},
      {descriptor(3, "motor3.actual"), true, 5, 6, 3, 0x30000000, -1, false, false, false, 1.0},
      {descriptor(3, "motor19.status"), true, 5, 3, 19, 0x80000000, -1, false, false, true, 1.0},
      {descriptor(3, "motor0.stepGen"), true, 5, 6, 0, 0x70000000, -1, false, false, false, 1.0},
      {descriptor(3, "motor20.cmd"), false},
      {descriptor(3, "motor03.cmd"), false},
      {descriptor(3, "motor3.Actual"), false},
      {descriptor(3, "adc15.mv"), true, 5, 6, 15, 0x60000000, -1, false, false, false, 1.0},
      {descriptor(3, "adc16.mv"), false},
      {descriptor(3, "spindle7.rpm"), true, 6, 0x88, 7, 0, -1, false, true, false, 1.0},
      {descriptor(3, "spindle07.rpm"), false},
      {descriptor(3, "spindle7.rpmx"), false},
      {descriptor(3, "spindle+7.rpm"), false},
      {descriptor(3, bxdiag::kIoDigIn2), true, 1, 5, 2, 0, -1, false, false, true, 1.0},
      {descriptor(3, "io.digIn3"), false},
      {descriptor(3, bxdiag::kIoDigOut1), true, 2, 5, 1, 0, -1, false, false, true, 1.0},
      {descriptor(3, bxdiag::kFifoVectors), true, 7, 3, 0, 0, -1, false, false, false, 1.0},
      {descriptor(3, bxdiag::kSysBits), true, 4, 5, 0, 0, -1, false, false, true, 1.0},
      {descriptor(3, bxdiag::kSysFeedHold), true, 4, 5, 0, 0, 1, false, false, true, 1.0},
      {descriptor(3, bxdiag::kConnState), false},
      {descriptor(4, "", 0x80000004, 9, 2), true, 10, 6 | 0x80, 0, 0x80000014, -1, false, true, false, 1.0},
      {descriptor(4, "", 0x80000000, 3, -4), true, 10, 2, 0, 0x80000000, -1, false, false, true, 1.0},
      {descriptor(4, "", 0x80000000, 7, 1), true, 10, 4, 0, 0x80000008, -1, false, false, false, 1.0},
      {descriptor(4, "", 0xFFFFFFF0, 9, 4), false},  // beyond 32 bits
      {descriptor(4, "", 0x80000000, 10, 0), false},
      {descriptor(5, "motor3.actual"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("kind ") + std::to_string(c.d.kind) + " '" + c.d.name + "'");
    // A fresh spec for each case, so that no field can pass on a value left by the case before.
    CardChannelSpec spec;
    ASSERT_EQ(mapChannelDescriptor(c.d, tables_, spec), c.maps);
    if (!c.maps) continue;
    EXPECT_EQ(spec.sourceClass, c.sourceClass);
    EXPECT_EQ(spec.valueType, c.valueType);
    EXPECT_EQ(spec.index, c.index);
    EXPECT_EQ(spec.parameter, c.parameter);
    EXPECT_EQ(spec.bit, c.bit);
    EXPECT_EQ(spec.invert, c.invert);
    EXPECT_EQ(spec.isFloat, c.isFloat);
    EXPECT_EQ(spec.isUnsigned, c.isUnsigned);
    EXPECT_EQ(spec.scale, c.scale);
    // Kind 4 alone sets this; a later test shows that such channels take card samples only some
    // time after the accept.
    EXPECT_EQ(spec.variable, c.d.kind == 4);
  }
}

TEST(ScopeChannelValues, RawValuesDecodeByTheirSpec) {
  CardChannelSpec whole;
  EXPECT_EQ(decodeChannelValue(whole, 0xFFFFFFFEu), -2.0);
  whole.isUnsigned = true;
  EXPECT_EQ(decodeChannelValue(whole, 0xFFFFFFFEu), 4294967294.0);
  CardChannelSpec real;
  real.isFloat = true;
  uint32_t bits;
  const float f = -2.5f;
  // Copies the bit pattern of the float; a cast to uint32_t would convert the value instead.
  std::memcpy(&bits, &f, sizeof bits);
  EXPECT_EQ(decodeChannelValue(real, bits), -2.5);
  CardChannelSpec bit;
  bit.bit = 30;
  EXPECT_EQ(decodeChannelValue(bit, 0x40000000u), 1.0);
  // Every bit except bit 30 is set, so a neighbouring bit that leaked into the result would show.
  EXPECT_EQ(decodeChannelValue(bit, 0xBFFFFFFFu), 0.0);
  bit.invert = true;
  EXPECT_EQ(decodeChannelValue(bit, 0x40000000u), 0.0);
  CardChannelSpec analog;
  analog.scale = 0.001;
  // The word must be read as signed before it is scaled: -2500 x 0.001 = -2.5, where an unsigned
  // reading would give about 4294964.8.
  EXPECT_DOUBLE_EQ(decodeChannelValue(analog, static_cast<uint32_t>(-2500)), -2.5);
}

// The card channel set driven by hand, on a state of its own.
class CardChannelSet : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_unique<ScopeShared>(clock_);
    setChannels({descriptor(3, "motor3.actual"), descriptor(3, bxdiag::kIoDigIn0)});
  }
  // The list and its count change together under the lock, and the generation rises only
  // afterwards, so whoever sees the new generation finds the complete list. Descriptors beyond the
  // new count stay in the array, where the count hides them.
  void setChannels(const std::vector<ScopeChannelDescriptor>& d) {
    {
      std::lock_guard<std::mutex> guard(shared_->lock);
      for (size_t i = 0; i < d.size(); ++i) shared_->descriptors[i] = d[i];
      shared_->channelCount = static_cast<int32_t>(d.size());
    }
    shared_->generation.fetch_add(1);
  }
  void tick(uint64_t now, bool active = true) {
    // The callback copies the bytes, so sent_ keeps each frame after the sender's buffer is gone.
    set_.tick(*shared_, now, active, [this](const uint8_t* p, size_t n) { sent_.emplace_back(p, p + n); });
  }
  void reply(uint32_t word, bool refused = false) {
    uint8_t r[12];
    putHeader(r, msg::SCOPE_CHANNELS | REPLY_BIT | (refused ? ERROR_BIT : 0));
    // The word after the 8 header bytes is the mask of accepted channels, or the error code when
    // the reply is a refusal.
    putU32(r + 8, word);
    set_.onReply(*shared_, r, sizeof r, now_);
  }
  // A data packet of m samples from sample number first; spec 0 carries
  // -(sample number), spec 1 the number as an unsigned word.
  std::vector<uint8_t> packet(uint32_t first, int m, size_t specs = 2) {
    // Values are interleaved by sample after 16 header bytes: with 2 specs, sample 3 of spec 1
    // lies at 16 + 4 x (3 x 2 + 1) = 44. The set id is read at the time of the call, so build the
    // packet after the tick that starts the set.
    std::vector<uint8_t> p(16 + 4 * specs * static_cast<size_t>(m));
    putHeader(p.data(), msg::SCOPE_CHANNEL_DATA | REPLY_BIT);
    putU32(p.data() + 8, first);
    putU16(p.data() + 12, set_.setId());
    p[14] = static_cast<uint8_t>(specs);
    p[15] = static_cast<uint8_t>(m);
    for (int j = 0; j < m; ++j) {
      putI32(p.data() + 16 + 4 * (j * specs + 0), -static_cast<int32_t>(first + j));
      if (specs > 1) putU32(p.data() + 16 + 4 * (j * specs + 1), first + j);
    }
    return p;
  }
  void data(const std::vector<uint8_t>& p, uint64_t at) { set_.onData(*shared_, p.data(), p.size(), at); }
  // Taking empties the ring, so a second call returns just the samples that came in between.
  std::vector<ScopeChannelSample> take(int channel) {
    std::vector<ScopeChannelSample> out(4096);
    const int n = shared_->channels[channel].ring.take(out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }

  bxtest::ManualClock clock_;
  std::unique_ptr<ScopeShared> shared_;
  ScopeChannelSet set_{nullptr};
  std::vector<std::vector<uint8_t>> sent_;
  uint64_t now_ = 100000;
};

TEST_F(CardChannelSet, SendsTheSetAndResendsItEverySecond) {
  tick(now_);
  ASSERT_EQ(sent_.size(), 1u);
  const auto& m = sent_[0];
  // 16 bytes of header and 16 slots of 8 bytes. Two specs fill bytes 16 to 31, and the unused
  // slots from 32 on must be zero.
  ASSERT_EQ(m.size(), 144u);
  EXPECT_EQ(getU32(m.data()), FRAME_MAGIC);
  EXPECT_EQ(getU32(m.data() + 4), msg::SCOPE_CHANNELS);
  EXPECT_EQ(getU16(m.data() + 8), set_.setId());
  EXPECT_EQ(m[10], 2);
  EXPECT_EQ(m[11], 0);
  EXPECT_EQ(getU16(m.data() + 12), 3000);
  EXPECT_EQ(getU16(m.data() + 14), 0);
  EXPECT_EQ(m[16], 5);
  EXPECT_EQ(m[17], 6);
  EXPECT_EQ(getU16(m.data() + 18), 3);
  EXPECT_EQ(getU32(m.data() + 20), 0x30000000u);
  EXPECT_EQ(m[24], 1);
  EXPECT_EQ(m[25], 5);
  for (size_t i = 32; i < 144; ++i) ASSERT_EQ(m[i], 0) << i;
  // The resend is due at exactly 1000 ms, so 999 must still be quiet.
  tick(now_ + 999);
  EXPECT_EQ(sent_.size(), 1u);
  tick(now_ + 1000);
  EXPECT_EQ(sent_.size(), 2u);
  // The request ends: the set stops with 0 specs, once.
  tick(now_ + 1001, false);
  tick(now_ + 1002, false);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[2][10], 0);
  // A new channel set is a new set id.
  const uint16_t id = set_.setId();
  setChannels({descriptor(3, bxdiag::kSysBits)});
  tick(now_ + 1003);
  ASSERT_EQ(sent_.size(), 4u);
  // The cast lets the expected id wrap from 65535 to 0.
  EXPECT_EQ(getU16(sent_[3].data() + 8), static_cast<uint16_t>(id + 1));
  EXPECT_EQ(sent_[3][10], 1);
}

TEST_F(CardChannelSet, StartupPacketsAreStampedWithTheSmallestOffset) {
  tick(now_);
  // Mask 3 has bits 0 and 1 set, so both channels are accepted.
  reply(3);
  EXPECT_EQ(shared_->channels[0].cardServed, 1);
  EXPECT_EQ(shared_->channels[1].cardServed, 1);
  // 20 packets of 10 samples; the sixth arrives with the least delay.
  for (uint32_t k = 0; k < 20; ++k) {
    const uint32_t first = 10 * k;
    const uint64_t delay = k == 5 ? 0 : 3 + k % 2;
    // The last sample of a packet is number first + 9, so arrival time less that number is now_ +
    // delay. The delays are 3 or 4 ms, and 0 for the sixth packet; the smallest wins and sample i
    // is stamped now_ + i.
    data(packet(first, 10), now_ + first + 9 + delay);
    if (k < 19) {
      EXPECT_TRUE(take(0).empty()) << "decoded before the time base settled";
    }
  }
  // The twentieth packet settles the time base and releases all 200 buffered samples at once.
  auto s = take(0);
  ASSERT_EQ(s.size(), 200u);
  EXPECT_EQ(s[0].timeMs, static_cast<uint32_t>(now_));
  EXPECT_EQ(s[0].flags, 1);
  EXPECT_EQ(s[0].value, 0.0);
  EXPECT_EQ(s[0].generation, static_cast<uint16_t>(shared_->generation.load()));
  for (size_t i = 1; i < s.size(); ++i) {
    ASSERT_EQ(s[i].timeMs, static_cast<uint32_t>(now_ + i)) << i;
    ASSERT_EQ(s[i].flags, 0) << i;
    ASSERT_EQ(s[i].value, -static_cast<double>(i));
  }
  // Channel 1 was not drained in the loop, so its last value is sample number 199, positive
  // because spec 1 carries it as an unsigned word.
  EXPECT_EQ(take(1).back().value, 199.0);
  EXPECT_EQ(shared_->channels[0].reads, 200);
  EXPECT_EQ(shared_->channels[0].valid, 1);
  EXPECT_EQ(shared_->channels[0].rate, 1000.0);

  // The counter skips ahead: a discontinuity, stamped as it comes.
  data(packet(250, 10), now_ + 259 + 3);
  s = take(0);
  ASSERT_EQ(s.size(), 10u);
  EXPECT_EQ(s[0].flags, 1);
  EXPECT_EQ(s[0].timeMs, static_cast<uint32_t>(now_ + 250));
  // An earlier offset lowers the base; stamps never go back within a run.
  data(packet(260, 10), now_ - 5 + 269);
  s = take(0);
  ASSERT_EQ(s.size(), 10u);
  EXPECT_EQ(s[0].flags, 0);
  for (int j = 0; j < 5; ++j) EXPECT_EQ(s[j].timeMs, static_cast<uint32_t>(now_ + 259)) << j;
  EXPECT_EQ(s[9].timeMs, static_cast<uint32_t>(now_ - 5 + 269));
}

TEST_F(CardChannelSet, MalformedDataIsDropped) {
  tick(now_);
  reply(3);
  const auto good = packet(0, 4);
  auto wrongId = good;
  putU16(wrongId.data() + 12, static_cast<uint16_t>(set_.setId() + 1));
  // Its length fits its own header, so the spec count that differs from the set is what must get
  // it dropped.
  auto wrongCount = packet(0, 4, 1);
  auto noSamples = good;
  noSamples[15] = 0;
  auto short1 = good;
  short1.pop_back();
  for (const auto* p : {&wrongId, &wrongCount, &noSamples, &short1}) {
    // Twenty repeats are as many as the start-up buffer needs, so packets wrongly taken would come
    // out as samples instead of staying hidden in the buffer.
    for (int i = 0; i < 20; ++i) data(*p, now_ + 10);
  }
  set_.onData(*shared_, nullptr, 100, now_);
  EXPECT_TRUE(take(0).empty());
  for (int i = 0; i < 20; ++i) data(good, now_ + 10);
  // 20 packets of 4 samples: nothing of the malformed ones was left in the buffer.
  EXPECT_EQ(take(0).size(), 80u);
}

TEST_F(CardChannelSet, SilenceReleasesAndTheResentSetWinsThemBack) {
  tick(now_);
  reply(3);
  // No data follows the accept, so the silence runs from there: at 1500 ms the channels are still
  // held, at 1501 they are released.
  tick(now_ + 1500);
  EXPECT_EQ(shared_->channels[0].cardServed, 1);
  tick(now_ + 1501);
  EXPECT_EQ(shared_->channels[0].cardServed, 0);
  EXPECT_EQ(set_.acceptedMask(), 0u);
  // reply() passes now_ as its time, so moving it puts the new accept after the release.
  now_ += 2000;
  reply(1);  // the card accepts only the first now
  EXPECT_EQ(shared_->channels[0].cardServed, 1);
  EXPECT_EQ(shared_->channels[1].cardServed, 0);
  reply(1);  // the same accept again changes nothing
  EXPECT_EQ(set_.acceptedMask(), 1u);
}

TEST_F(CardChannelSet, RefusalWith100LeavesTheChannelsToTheHost) {
  tick(now_);
  reply(3);
  reply(7, true);  // another refusal code: nothing
  EXPECT_FALSE(set_.unsupported());
  reply(100, true);
  EXPECT_TRUE(set_.unsupported());
  // This tick sends the stop with 0 specs. After it the set stays quiet, so even 5 s later there
  // is no resend.
  tick(now_ + 1);
  EXPECT_EQ(shared_->channels[0].cardServed, 0);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1][10], 0);  // stopped
  tick(now_ + 5000);
  EXPECT_EQ(sent_.size(), 2u);
  // A new set tries again.
  setChannels({descriptor(3, "motor1.cmd")});
  tick(now_ + 5001);
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_FALSE(set_.unsupported());
}

TEST_F(CardChannelSet, VariablesTakeCardSamplesOnly100MsAfterTheAccept) {
  setChannels({descriptor(4, "", 0x80000000, 6, 0, 50)});
  tick(now_);
  reply(1);
  // These arrive 50 ms after the accept and their 80 samples are dropped, not held back: the
  // packet at 100 ms brings out its own 4 alone. It does so at once, without another 20 packets of
  // buffering.
  for (int i = 0; i < 20; ++i) data(packet(static_cast<uint32_t>(4 * i), 4, 1), now_ + 50);
  EXPECT_TRUE(take(0).empty());
  data(packet(80, 4, 1), now_ + 100);
  EXPECT_EQ(take(0).size(), 4u);
}

TEST_F(CardChannelSet, OfflineResetForgetsTheTimeBase) {
  tick(now_);
  reply(3);
  for (int i = 0; i < 20; ++i) data(packet(static_cast<uint32_t>(10 * i), 10), now_ + 10 * i + 9);
  EXPECT_EQ(take(0).size(), 200u);
  set_.reset(*shared_);
  EXPECT_EQ(shared_->channels[0].cardServed, 0);
  EXPECT_EQ(set_.acceptedMask(), 0u);
  // The packet goes on with the next sample number under the set's current id, but the reset
  // cleared the accept mask, so no sample may reach the ring.
  data(packet(200, 10), now_ + 209);  // no longer expected
  EXPECT_TRUE(take(0).empty());
}

}  // namespace
}  // namespace drivertest
