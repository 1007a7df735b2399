// Injected network trouble: reproducible from its seed, aimed by id and
// sequence, and counted.

#include <gtest/gtest.h>

#include "card_fixture.h"
#include "link_faults.h"
#include "support/eventually.h"

namespace simtest {
namespace {

using bx::simcard::Direction;
using bx::simcard::LinkFaults;
using bx::simcard::LinkRule;

// Link rules decide what happens to a datagram from its direction, id and motion sequence, where
// -1 means it has no sequence. Most of the tests ask LinkFaults directly, without sockets, and
// read the drop, copy count, delay or holding rule from the decision. The last two add rules to a
// running card and compare its drive state with what the client receives, which shows whether a
// request or only its answer was affected. Counters are kept by direction: index 0 towards the
// card, index 1 towards the host.
std::vector<bool> run(uint64_t seed, double p) {
  LinkFaults f;
  f.set_seed(seed);
  LinkRule r;
  r.probability = p;
  f.add(r);
  std::vector<bool> dropped;
  for (int i = 0; i < 2000; ++i) dropped.push_back(f.decide(Direction::kToCard, 0xB0E3, -1).drop);
  return dropped;
}

TEST(SimCardLinkFaults, OneSeedTheSameDrops) {
  const auto a = run(7, 0.1);
  // Every run builds a new LinkFaults, so the draws start again from the seed and nothing carries
  // over from the call before.
  EXPECT_EQ(a, run(7, 0.1));
  EXPECT_NE(a, run(8, 0.1));
  const auto n = std::count(a.begin(), a.end(), true);
  // The expected count is 200 with a standard deviation of about 13, so the bounds lie more than
  // four deviations away on either side.
  EXPECT_GT(n, 140);  // 10 % of 2000, with room for chance
  EXPECT_LT(n, 260);
}

TEST(SimCardLinkFaults, RulesAimAtIdsSequencesAndCounts) {
  LinkFaults f;
  LinkRule once;
  // No id is set, so the sequence alone picks the datagram.
  once.sequence = 5;
  once.remaining = 1;
  f.add(once);
  LinkRule dup;
  dup.kind = LinkRule::Kind::kDuplicate;
  dup.direction = Direction::kFromCard;
  dup.id = 0xC122;
  f.add(dup);
  LinkRule hold;
  hold.kind = LinkRule::Kind::kDelay;
  hold.delay_ms = 30;
  hold.id = 0xC0D4;
  f.add(hold);

  EXPECT_FALSE(f.decide(Direction::kToCard, 0xB0E3, 4).drop);
  EXPECT_TRUE(f.decide(Direction::kToCard, 0xB0E3, 5).drop);
  EXPECT_FALSE(f.decide(Direction::kToCard, 0xB0E3, 5).drop) << "a rule with a count runs out";
  EXPECT_EQ(f.decide(Direction::kFromCard, 0xC122, -1).copies, 2);
  EXPECT_EQ(f.decide(Direction::kFromCard, 0xC125, -1).copies, 1);
  // Rules give the delay in milliseconds and decisions in nanoseconds: 30 ms is 30'000'000 ns.
  EXPECT_EQ(f.decide(Direction::kToCard, 0xC0D4, -1).delay_ns, 30'000'000);
  EXPECT_EQ(f.counters().dropped[0], 1u);
  EXPECT_EQ(f.counters().duplicated[1], 1u);
  // Datagrams are numbered from 0 within the stream towards the card. Sequence 4 was number 0, so
  // the dropped one is number 1.
  EXPECT_EQ(f.dropped_numbers(Direction::kToCard), (std::vector<uint64_t>{1}));
}

// The card keeps what the rule holds; towards the host nothing is held.
TEST(SimCardLinkFaults, AHoldUntilTheNextDatagramIsTowardsTheCardOnly) {
  LinkFaults f;
  LinkRule loss;
  loss.id = 0xC0D5;
  f.add(loss);
  LinkRule hold;
  hold.kind = LinkRule::Kind::kHoldUntilNext;
  hold.id = 0xC0D4;
  f.add(hold);
  // hold_rule is the index of the rule in the order of adding, and -1 means none. The loss rule
  // added first takes index 0, so a match here must give 1.
  EXPECT_EQ(f.decide(Direction::kToCard, 0xC0D4, -1).hold_rule, 1);
  EXPECT_EQ(f.decide(Direction::kToCard, 0xC0D3, -1).hold_rule, -1);
  EXPECT_EQ(f.decide(Direction::kFromCard, 0xC0D4, -1).hold_rule, -1);
  EXPECT_EQ(f.counters().delayed[0], 1u);
}

TEST(SimCardLinkFaults, MotionSequenceOnlyForPacketsWithVectors) {
  Bytes p = frame(0xB0E3, 120);
  put32(p, 84, kMagic);
  put32(p, 88, 0xC0FD);
  // The sequence sits in the upper 16 bits and the vector count in the lower: 7 and 3 here. With a
  // count of 0, as set below, the sequence is not reported.
  put32(p, 92, (7u << 16) | 3);
  EXPECT_EQ(bx::simcard::motion_sequence_of(p.data(), p.size()), 7);
  put32(p, 92, 7u << 16);
  EXPECT_EQ(bx::simcard::motion_sequence_of(p.data(), p.size()), -1);
  Bytes v0 = frame(0xB0E2, 200);
  put32(v0, 172, (9u << 16) | 1);
  EXPECT_EQ(bx::simcard::motion_sequence_of(v0.data(), v0.size()), 9);
  EXPECT_EQ(bx::simcard::motion_sequence_of(p.data(), 90), -1);
}

// The same through the card's sockets: a delayed reply comes late, a lost one never.
TEST_F(CardTest, LinkRulesActOnTheCardsTraffic) {
  start();
  ASSERT_TRUE(client->open_session());
  LinkRule lose;
  lose.id = 0xC0D4;
  lose.remaining = 1;
  card->add_link_rule(lose);
  ASSERT_TRUE(client->send(enable_drive(true, 0x1235, 1)));
  EXPECT_FALSE(client->await(0xC0D4, 300));
  // The drive being still off shows that the request was lost, not merely its answer.
  card->inspect([](const auto& core) { EXPECT_FALSE(core.state().drive_on); });
  EXPECT_EQ(refusal_code(*client->request(enable_drive(true, 0x1235, 1))), -1);
  EXPECT_EQ(card->link_counters().dropped[0], 1u);
}

// A delay long enough to outlast the test holds the datagram until the test
// lets it go: towards the card the arm takes effect then, towards the host
// only its answer comes then.
TEST_F(CardTest, ADelayedDatagramGoesOnWhenReleased) {
  for (const Direction direction : {Direction::kToCard, Direction::kFromCard}) {
    const bool towardsCard = direction == Direction::kToCard;
    SCOPED_TRACE(towardsCard ? "towards the card" : "towards the host");
    start();
    ASSERT_TRUE(client->open_session());
    LinkRule late;
    late.kind = LinkRule::Kind::kDelay;
    late.direction = direction;
    // One hour in milliseconds, so the datagram cannot go on by itself while the test runs.
    late.delay_ms = 3'600'000;
    late.id = 0xC0D4;
    card->add_link_rule(late);
    ASSERT_TRUE(client->send(enable_drive(true, 0x1235, 1)));
    // The counter shows that the rule has caught the datagram. Reading the drive state sooner
    // could find it off simply because the request had not yet been handled.
    ASSERT_TRUE(bxtest::eventually([&] { return card->link_counters().delayed[towardsCard ? 0 : 1] == 1; }));
    card->inspect([&](const auto& core) { EXPECT_EQ(core.state().drive_on, !towardsCard); });
    EXPECT_FALSE(client->await(0xC0D4, 100));
    card->release_delayed();
    EXPECT_TRUE(client->await(0xC0D4));
    card->inspect([](const auto& core) { EXPECT_TRUE(core.state().drive_on); });
  }
}

}  // namespace
}  // namespace simtest
