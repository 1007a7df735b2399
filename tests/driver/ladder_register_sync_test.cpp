// The ladder registers carried by the motion stream, driven by hand: the
// blocks the sync writes for given point values and times, and what the
// card's register reports do to the points and to the changes in flight.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "bxcore/bxcore.h"
#include "link/card_io_points.h"
#include "link/card_protocol.h"
#include "service/ladder_register_sync.h"

namespace drivertest {
namespace {

using namespace bxtarvik;

// One 12-byte entry of an exchange block: kind in bytes 0-1, index in bytes 2-3, the double from
// byte 4. Kind 0 is a CB bit, kind 1 a CW word, and the index counts within its kind.
struct Entry {
  uint16_t kind;
  uint16_t index;
  double value;
};

// Left at its defaults, with no entries, when the sync had nothing to send.
struct Block {
  uint32_t sequence = 0;
  std::vector<Entry> entries;
};

// The card's register report, written field by field.
struct Report {
  // Bit 0 marks the report valid, bit 1 offers it as first values. The default 3 sets both, 1 is
  // valid only, and 0 is an invalid report.
  uint32_t flags = 3;
  uint32_t applied = 0;
  uint32_t bits = 0;
  int32_t n = 50;
  std::map<int, double> words;  // only these carry a value (mask bits)
  size_t cut = 0;               // bytes dropped from the end

  // The fixed part takes 32 bytes and each word 8 more. Values carry no index of their own: the
  // map iterates in ascending key order, which matches the order of the mask bits. Words 0 and 49
  // give 48 bytes, with CW49's value at byte 40.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> d(32 + 8 * words.size());
    putHeader(d.data(), REPLY_BIT | ladder::REGS);
    putU32(d.data() + 8, flags);
    putU32(d.data() + 12, applied);
    putU32(d.data() + 16, bits);
    putI32(d.data() + 20, n);
    uint64_t mask = 0;
    // The shift has to be done in 64 bits, because word numbers go past 31 (49 and 55 in these
    // tests).
    for (const auto& [k, v] : words) mask |= uint64_t{1} << k;
    putU64(d.data() + 24, mask);
    size_t at = 32;
    for (const auto& [k, v] : words) {
      uint64_t b;
      std::memcpy(&b, &v, 8);
      putU64(d.data() + at, b);
      at += 8;
    }
    // Cutting comes last, so the mask still announces every word while the data falls short of it.
    d.resize(d.size() - cut);
    return d;
  }
};

class LadderSync : public ::testing::Test {
 protected:
  void SetUp() override {
    BxTPConfig config;
    tp_ = bxAPI_tp_create(config);
    ASSERT_NE(tp_, nullptr);
    // The default board carries a ladder: its device comes with the card's.
    CardIoPoints points(tp_);
    // This has to come before bind, which finds no ladder in a planner whose card was never
    // registered.
    points.registerCard(defaultBoard(), CardInfo{}, {}, LaserKind::None);
    sync_.bind(tp_, true);
    ASSERT_TRUE(sync_.present());
  }
  void TearDown() override { bxAPI_tp_destroy(tp_); }

  void* point(const std::string& path) {
    void* p = bxAPI_io_find_point_path(bxAPI_tp_io(tp_), path.c_str(), nullptr);
    EXPECT_NE(p, nullptr) << path;
    return p;
  }
  double read(const std::string& path) { return bxAPI_io_read(point(path)); }
  void write(const std::string& path, double v) { bxAPI_io_write(point(path), v); }

  void reply(const Report& r) {
    const auto d = r.bytes();
    sync_.onReply(d.data(), d.size());
  }
  // The first report: every point takes the card's values.
  void takeFirstValues(std::map<int, double> words = {{0, 0}, {1, 0}, {2, 0}}) {
    // The default flags already offer first values. A failed ASSERT in here leaves only this
    // helper, not the test that called it.
    Report r;
    r.words = std::move(words);
    reply(r);
    ASSERT_TRUE(sync_.cardValuesKnown());
  }
  Block append(uint64_t nowMs, int room = 16) {
    // Large enough for every register at once: a 16-byte head plus 12 bytes for each of 32 bits
    // and 50 words.
    uint8_t buffer[16 + 12 * 82] = {};
    const int n = sync_.appendExchangeBlock(buffer, room, nowMs);
    Block b;
    if (n <= 0) return b;
    EXPECT_EQ(getU32(buffer), FRAME_MAGIC);
    EXPECT_EQ(getU32(buffer + 4), ladder::EXCHANGE);
    b.sequence = getU32(buffer + 8);
    const uint32_t count = getU32(buffer + 12);
    EXPECT_EQ(n, static_cast<int>(16 + 12 * count));
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = buffer + 16 + 12 * i;
      b.entries.push_back({getU16(e), getU16(e + 2), getF64(e + 4)});
    }
    return b;
  }

  BxTP* tp_ = nullptr;
  LadderRegisterSync sync_;
};

// Each bind here lacks one condition: the stream exchange, the planner, or the ladder device in
// its catalogue.
TEST_F(LadderSync, BindNeedsEveryPointAndTheStreamExchange) {
  LadderRegisterSync other;
  other.bind(tp_, false);
  EXPECT_FALSE(other.present());
  other.bind(nullptr, true);
  EXPECT_FALSE(other.present());

  BxTPConfig config;
  BxTP* bare = bxAPI_tp_create(config);  // a catalogue without the ladder device
  other.bind(bare, true);
  EXPECT_FALSE(other.present());
  bxAPI_tp_destroy(bare);

  // A rebind starts from scratch: no card values until the next report.
  takeFirstValues();
  sync_.bind(tp_, true);
  EXPECT_FALSE(sync_.cardValuesKnown());
  write("Ladder/CB0", 1);
  EXPECT_TRUE(append(1000).entries.empty());
}

TEST_F(LadderSync, FirstValuesNeedTheTakeFlagAndSetEveryPoint) {
  write("Ladder/CB5", 1);
  write("Ladder/CW1", 77);
  Report offered;
  offered.flags = 1;  // valid, but not offered as first values
  // Only CB3 is set in the card's bits, so once the report is taken CB5 has to fall from 1 to 0,
  // just as CW1 goes from 77 to 12.5.
  offered.bits = 1u << 3;
  offered.words = {{1, 12.5}};
  reply(offered);
  EXPECT_FALSE(sync_.cardValuesKnown());
  EXPECT_EQ(read("Ladder/CB3"), 0);
  EXPECT_TRUE(append(0).entries.empty()) << "nothing goes before the card's values are known";

  offered.flags = 3;
  reply(offered);
  EXPECT_TRUE(sync_.cardValuesKnown());
  EXPECT_EQ(read("Ladder/CB3"), 1);
  EXPECT_EQ(read("Ladder/CB5"), 0) << "the card's values replace what the points held";
  EXPECT_EQ(read("Ladder/CW1"), 12.5);
  EXPECT_EQ(sync_.wordCount(), 50);
  // Values taken over from the card are not changes of the operator's, so they are not echoed
  // back.
  EXPECT_TRUE(append(0).entries.empty());
}

TEST_F(LadderSync, BitsTravelAsOneOrZeroAndAConfirmationEndsTheChange) {
  takeFirstValues();
  write("Ladder/CB2", 2.5);
  write("Ladder/CB4", std::numeric_limits<double>::quiet_NaN());
  const Block b = append(1000);
  ASSERT_EQ(b.entries.size(), 2u);
  EXPECT_EQ(b.entries[0].kind, 0);
  EXPECT_EQ(b.entries[0].index, 2);
  EXPECT_EQ(b.entries[0].value, 1.0);
  EXPECT_EQ(b.entries[1].index, 4);
  EXPECT_EQ(b.entries[1].value, 1.0) << "a NaN bit counts as set";

  // A confirmation needs both parts: the block's sequence as applied, and the values that were
  // sent, here bits 2 and 4.
  Report confirm;
  confirm.applied = b.sequence;
  confirm.bits = (1u << 2) | (1u << 4);
  reply(confirm);
  EXPECT_FALSE(sync_.reg(2).pending);
  EXPECT_FALSE(sync_.reg(4).pending);
  // Four seconds is far beyond the 250 ms resend time, so a change still in flight would show up
  // here.
  EXPECT_TRUE(append(5000).entries.empty()) << "a confirmed change is not sent again";
}

// No report arrives after the first one, so time alone drives this: sends at 1000, 1251 and 1502,
// then giving up at 1753. Each step needs strictly more than 250 ms since the last send.
TEST_F(LadderSync, ALostBlockGoesTwiceMoreThenTheCardsValueWins) {
  takeFirstValues({{7, 0}});
  write("Ladder/CW7", 42);
  const Block first = append(1000);
  ASSERT_EQ(first.entries.size(), 1u);
  EXPECT_EQ(first.entries[0].kind, 1);
  EXPECT_EQ(first.entries[0].index, 7);
  EXPECT_EQ(first.entries[0].value, 42);

  EXPECT_TRUE(append(1250).entries.empty()) << "250 ms are not more than 250 ms";
  const Block second = append(1251);
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_GT(second.sequence, first.sequence);
  EXPECT_TRUE(append(1500).entries.empty());
  ASSERT_EQ(append(1502).entries.size(), 1u);
  EXPECT_EQ(read("Ladder/CW7"), 42) << "still the operator's value while a try is open";
  EXPECT_TRUE(append(1752).entries.empty()) << "250 ms after the last try: still waiting";
  EXPECT_EQ(read("Ladder/CW7"), 42);
  EXPECT_TRUE(append(1753).entries.empty()) << "given up: nothing more is sent";
  EXPECT_EQ(read("Ladder/CW7"), 0) << "the card's value is back in the point";
  // reg() numbers the 32 bits first and the words after them, so CW7 is register 39.
  EXPECT_FALSE(sync_.reg(32 + 7).pending);
}

TEST_F(LadderSync, OnlyTheNewestOfTwoChangesGoes) {
  takeFirstValues({{3, 0}});
  write("Ladder/CW3", 10);
  const Block first = append(1000);
  ASSERT_EQ(first.entries.size(), 1u);
  write("Ladder/CW3", 20);
  // Only 10 ms have passed, yet the block goes out: a new value does not wait for the resend time
  // of the one it replaces.
  const Block second = append(1010);
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries[0].value, 20);

  // The card applied the first block only: its 10 neither confirms nor
  // rejects the 20 still on its way.
  Report older;
  older.applied = first.sequence;
  older.words = {{3, 10}};
  reply(older);
  EXPECT_TRUE(sync_.reg(32 + 3).pending);
  // A report that predates the newest block must not use up one of its tries.
  EXPECT_EQ(sync_.reg(32 + 3).retries, 0);
  EXPECT_EQ(read("Ladder/CW3"), 20);

  Report newer = older;
  newer.applied = second.sequence;
  newer.words = {{3, 20}};
  reply(newer);
  EXPECT_FALSE(sync_.reg(32 + 3).pending);
  EXPECT_EQ(read("Ladder/CW3"), 20);
}

// Unlike a lost block, each try is answered here: the card applied the block but still reports 5.
// That answer allows the next try at once, so the sends are 10 ms apart, and the third such answer
// ends the change in the card's favour.
TEST_F(LadderSync, ALadderThatOverwritesTheValueWinsAfterTwoMoreTries) {
  takeFirstValues({{0, 5}});
  write("Ladder/CW0", 6);
  uint64_t now = 1000;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const Block b = append(now);
    ASSERT_EQ(b.entries.size(), 1u);
    Report overwritten;
    overwritten.applied = b.sequence;
    overwritten.words = {{0, 5}};
    reply(overwritten);
    now += 10;
  }
  EXPECT_FALSE(sync_.reg(32).pending);
  EXPECT_EQ(read("Ladder/CW0"), 5);
  EXPECT_TRUE(append(now).entries.empty());
}

TEST_F(LadderSync, ReportLimitsAndCutReports) {
  takeFirstValues({{0, 1}, {49, 2}});
  // n above 50 counts as 50; the words past 50 are not read.
  Report wide;
  // The mask has bits 0, 49 and 55 set. CW49 is the last word that exists, so it must still be
  // read, while the 99 for word 55 is ignored.
  wide.n = 60;
  wide.words = {{0, 3}, {49, 4}, {55, 99}};
  reply(wide);
  EXPECT_EQ(sync_.wordCount(), 50);
  EXPECT_EQ(read("Ladder/CW0"), 3);
  EXPECT_EQ(read("Ladder/CW49"), 4);

  // Fewer words: the rest take no part until the card reports them again.
  Report narrow;
  narrow.n = 10;
  narrow.words = {{0, 3}};
  reply(narrow);
  EXPECT_EQ(sync_.wordCount(), 10);
  // CW20 lies beyond the ten words now reported, so writing its point starts no change.
  write("Ladder/CW20", 8);
  EXPECT_TRUE(append(1000).entries.empty());

  // The mask announces three values, the datagram holds two and a half.
  Report cut;
  cut.n = 50;
  cut.bits = 1;
  cut.words = {{0, 7}, {1, 8}, {2, 9}};
  // 52 of the 56 bytes remain. Words 0 and 1 are still complete, but the report is refused as a
  // whole, including its bits and its word count.
  cut.cut = 4;
  reply(cut);
  EXPECT_EQ(sync_.wordCount(), 10) << "the word count stays";
  EXPECT_EQ(read("Ladder/CW0"), 3) << "no point is written";
  EXPECT_EQ(read("Ladder/CB0"), 0);

  Report tooShort;
  tooShort.words = {};
  auto d = tooShort.bytes();
  // One byte short of the fixed part. The bits at bytes 16-19 are still there and all set, so CB31
  // would turn to 1 if the length were not checked first.
  d.resize(31);
  putU32(d.data() + 16, 0xFFFFFFFF);
  sync_.onReply(d.data(), d.size());
  EXPECT_EQ(read("Ladder/CB31"), 0);
}

// 33 changes wait, and they leave in blocks of 4, 16 and 13. The calls are 1 ms apart, so nothing
// already sent is due again and each block starts where the last one ended.
TEST_F(LadderSync, RoomTakesTheLowestRegistersFirst) {
  takeFirstValues();
  for (int j = 0; j < 32; ++j) write("Ladder/CB" + std::to_string(j), 1);
  write("Ladder/CW0", 5);
  const Block four = append(1000, 4);
  ASSERT_EQ(four.entries.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(four.entries[static_cast<size_t>(i)].index, i);
  const Block sixteen = append(1001, 16);
  ASSERT_EQ(sixteen.entries.size(), 16u);
  EXPECT_EQ(sixteen.entries.front().index, 4);
  EXPECT_EQ(sixteen.entries.back().index, 19);
  // CB20 to CB31 make twelve entries, and CW0 is the thirteenth.
  const Block rest = append(1002, 16);
  ASSERT_EQ(rest.entries.size(), 13u);
  EXPECT_EQ(rest.entries.back().kind, 1) << "the words follow the bits";
  EXPECT_TRUE(append(1003, 0).entries.empty());
}

TEST_F(LadderSync, AnInvalidReportDropsEveryWaitingChange) {
  takeFirstValues();
  write("Ladder/CB1", 1);
  ASSERT_EQ(append(1000).entries.size(), 1u);
  Report invalid;
  invalid.flags = 0;
  reply(invalid);
  EXPECT_FALSE(sync_.cardValuesKnown());
  EXPECT_FALSE(sync_.reg(1).pending);
  // One second later a resend would be due, but the change was dropped along with the card's
  // values.
  EXPECT_TRUE(append(2000).entries.empty());
  // Valid again, offered as first values: the card's value stands.
  reply(Report{});
  EXPECT_EQ(read("Ladder/CB1"), 0);
}

TEST_F(LadderSync, CardChangesReachThePointsOnlyWhenTheyChange) {
  takeFirstValues({{4, 1}});
  // No append runs in this test, so the 100 is never sent. Reports are compared with the card's
  // previous value, not with the point: 1 after 1 leaves the 100 alone, 2 after 1 replaces it.
  write("Ladder/CW4", 100);  // the operator's change, not yet looked at
  Report same;
  same.words = {{4, 1}};
  reply(same);
  EXPECT_EQ(read("Ladder/CW4"), 100) << "an unchanged card value does not overwrite the point";
  Report changed;
  changed.words = {{4, 2}};
  reply(changed);
  EXPECT_EQ(read("Ladder/CW4"), 2);
}

}  // namespace
}  // namespace drivertest
