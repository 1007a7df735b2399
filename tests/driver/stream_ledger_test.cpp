// The stream's ledger of what was sent and executed, and the pacing rule
// that reads it: a table of card states and what one period sends.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream/fifo_pacing.h"
#include "stream/resend_ring.h"
#include "stream/round_trip.h"
#include "stream/stream_ledger.h"

namespace {

using bxtarvik::PacingFigures;
using bxtarvik::ResendRing;
using bxtarvik::RoundTrip;
using bxtarvik::StreamLedger;

PacingFigures figuresAt(double servoHz, double pollMs) {
  const bxtarvik::FifoPacing p = bxtarvik::fifoPacing(1.0 / servoHz, pollMs);
  PacingFigures f;
  f.runPerPeriod = p.runPerPeriod;
  f.floor = p.floor;
  f.periodCap = p.periodCap;
  f.targetVectors = 100;
  f.fifoVectors = bxtarvik::kCardFifoVectors;
  return f;
}

struct Step {
  enum Kind { kPeriod, kSend, kStatus, kReset } kind;
  uint32_t a = 0;  // send: last number; status: executed number
  int b = 1;       // send: count; status: level; period: how many
  bool numbered = true;
};

struct Case {
  const char* what;
  double servoHz;
  double pollMs;
  std::vector<Step> steps;
  int expected;          // vectors the next period sends
  int roundTripRun = 0;  // vectors the card runs in the link's round trip
};

Step period(int n = 1) { return {Step::kPeriod, 0, n}; }
Step sent(uint32_t last, int count) { return {Step::kSend, last, count}; }
Step status(uint32_t executed, int level, bool numbered = true) {
  return {Step::kStatus, executed, level, numbered};
}
Step reset() { return {Step::kReset}; }

void play(StreamLedger& ledger, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::kPeriod:
        for (int i = 0; i < s.b; ++i) ledger.onPeriod();
        break;
      case Step::kSend:
        ledger.onSent(s.a, s.b);
        break;
      case Step::kStatus:
        ledger.onStatus(s.b, true, s.a, s.numbered);
        break;
      case Step::kReset:
        ledger.reset();
        break;
    }
  }
}

TEST(StreamPacing, APeriodSendsWhatTheLedgerLeavesRoomFor) {
  const Case cases[] = {
      // 1 kHz, 10 ms: run 10 a period, floor 50, cap 128, target 100.
      {"an empty card after the arm", 1000, 10, {period()}, 128},
      {"the card at the target", 1000, 10, {sent(110, 110), period(), status(0, 110)}, 0},
      {"the card ran 40 of 110", 1000, 10, {sent(110, 110), period(), status(40, 70)}, 40},
      {"below half the target: raised by half",
       1000,
       10,
       {sent(100, 100), period(), status(60, 40)},
       150 - 30},
      // Item 2 of the fault: a status the card sent before the first packets
      // came reports an empty FIFO; what went out is still on its way.
      {"an early status after the arm", 1000, 10, {sent(128, 128), period(), status(0, 0)}, 0},
      {"the old stream's number after a re-arm",
       1000,
       10,
       {status(5000, 0), reset(), sent(128, 128), period(), status(5000, 0)},
       0},
      // The card ran on after the status read last, until the disarm reached
      // it: its statuses keep that number until it runs the new stream.
      {"100 Hz: the old stream ran on after the status read last",
       100,
       10,
       {sent(90, 90), status(88, 2), reset(), status(90, 0), sent(128, 128), period(), status(90, 0)},
       0},
      // Item 1: packets lost on the way. The card ran what it had and reports
      // an empty FIFO; the lost vectors are still outstanding, and the FIFO
      // bound keeps room for all of them coming again.
      {"packets lost, the card ran dry",
       1000,
       10,
       {sent(128, 128), status(0, 128), sent(256, 128), period(), status(128, 0)},
       0},
      // A card silent for 2 s: the pacing takes it to have run on, the FIFO
      // bound does not.
      {"the bound beside what is outstanding",
       1000,
       10,
       {sent(1950, 1950), status(10, 1940), period(200)},
       60},
      {"a status older than one taken takes nothing back",
       1000,
       10,
       {sent(200, 200), period(), status(150, 50), status(60, 40)},
       100 + 50 - 40},
      {"a card that reports more than it was sent", 1000, 10, {sent(20, 20), period(), status(0, 800)}, 0},
      {"numbers the stream never sent", 1000, 10, {sent(100, 100), period(), status(900, 0)}, 10},
      {"silent card: it ran on meanwhile", 1000, 10, {sent(100, 100), status(10, 90), period(2)}, 40},
      // Without numbers (older firmware) the reported level paces.
      {"no number: the level paces", 1000, 10, {sent(110, 110), period(), status(0, 90, false)}, 20},
      // 20 kHz at 14.3 ms: run 286, floor 1430, cap 1716.
      {"20 kHz: an empty card", 20000, 14.3, {period()}, 1430},
      {"20 kHz: the early status after the arm",
       20000,
       14.3,
       {sent(1430, 1430), period(), status(0, 0)},
       286},
      // Lost vectors fewer than the floor: new packets go, and bring the
      // card's request; what it then gets again still fits.
      {"20 kHz: lost packets, the card ran dry",
       20000,
       14.3,
       {sent(1430, 1430), status(0, 1430), sent(1716, 286), period(), status(1430, 0)},
       1430 - 286},
      {"16 kHz: the early status after the arm",
       16000,
       14.3,
       {sent(1140, 1140), period(), status(0, 0)},
       228},
      // 100 Hz at 10 ms: run 1, floor 5, target 100 raised to 150 on an empty card.
      {"100 Hz: an empty card", 100, 10, {period()}, 128},
      {"100 Hz: the early status after the arm", 100, 10, {sent(128, 128), period(), status(0, 0)}, 0},
      // A long link: the status is a round trip old by the time this
      // period's packet reaches the card, which ran on meanwhile. 8 kHz at
      // 10 ms: run 80, floor 400, cap 480; 50 ms each way, 720 run in the
      // round trip. Counted as still queued, the card would starve.
      {"8 kHz, 50 ms each way: the card ran on while its status came",
       8000,
       10,
       {sent(1200, 1200), period(), status(400, 400)},
       400 - 80,
       720},
      // 1 kHz, 200 ms each way: 390 run in the round trip.
      {"1 kHz, 200 ms each way: the card ran on while its status came",
       1000,
       10,
       {sent(600, 600), period(), status(200, 100)},
       128,
       390},
      // A card that has run none of this stream may not have begun.
      {"8 kHz, 50 ms each way: the early status after the arm",
       8000,
       10,
       {sent(480, 480), period(), status(0, 0)},
       0,
       720},
      {"a round trip beyond the FIFO: the bound beside what is outstanding",
       8000,
       10,
       {sent(1900, 1900), period(), status(100, 300)},
       2000 - 1800,
       2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A card that has run nothing before, as the host read it.
    StreamLedger ledger;
    ledger.onStatus(0, true, 0, true);
    play(ledger, c.steps);
    PacingFigures f = figuresAt(c.servoHz, c.pollMs);
    f.roundTripRun = c.roundTripRun;
    const int n = bxtarvik::vectorsToSend(ledger, f);
    EXPECT_EQ(n, c.expected);
    EXPECT_LE(ledger.outstanding() + n, f.fifoVectors) << "sent and not run, with this period's";
  }
}

// What the card runs in the link's round trip, from the shortest measured:
// a status waits up to a period to be read, which the pacing's floor covers
// as on any link; the rest is the link's.
TEST(StreamPacing, TheCardRunsOnForTheLinksRoundTrip) {
  const struct {
    const char* what;
    int64_t roundTripNs;
    double servoHz;
    int expected;
  } cases[] = {
      {"nothing measured", 0, 8000, 0},
      {"a quiet link: read a period after the packet went", 10'000'000, 8000, 0},
      {"the arm's answer on a quiet link", 200'000, 8000, 0},
      {"20 ms each way at 8 kHz", 50'000'000, 8000, 320},
      {"50 ms each way at 8 kHz", 110'000'000, 8000, 800},
      {"200 ms each way at 1 kHz", 410'000'000, 1000, 400},
      {"beyond what the FIFO holds", 1'000'000'000, 20000, bxtarvik::kCardFifoVectors},
      {"a link slower than anything", INT64_MAX, 20000, bxtarvik::kCardFifoVectors},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bxtarvik::roundTripRun(c.roundTripNs, 1.0 / c.servoHz, 10.0), c.expected);
  }
}

TEST(StreamPacing, AFullCommandQueueSendsNothing) {
  StreamLedger ledger;
  PacingFigures f = figuresAt(1000, 10);
  f.queueRoom = false;
  EXPECT_EQ(bxtarvik::vectorsToSend(ledger, f), 0);
}

// A reset is the new stream's start: nothing sent, nothing executed, and the
// number the card still reports of the old stream means none run.
TEST(StreamLedger, AResetStartsTheStreamAgain) {
  StreamLedger ledger;
  ledger.onStatus(0, true, 0, true);  // read before the first stream
  ledger.onSent(700, 700);
  ledger.onStatus(20, true, 680, true);
  ledger.onResent(64);
  EXPECT_EQ(ledger.outstanding(), 20);
  ledger.reset();
  EXPECT_EQ(ledger.sent(), 0u);
  EXPECT_EQ(ledger.executed(), 0u);
  EXPECT_EQ(ledger.resent(), 0u);
  EXPECT_EQ(ledger.reportedLevel(), 0);
  ledger.onSent(50, 50);
  ledger.onStatus(0, true, 680, true);
  EXPECT_EQ(ledger.outstanding(), 50) << "the old stream's number is none of this stream's";
  EXPECT_FALSE(ledger.ranThisStream());
  ledger.onStatus(30, true, 20, true);
  EXPECT_EQ(ledger.outstanding(), 30);
  EXPECT_TRUE(ledger.ranThisStream());
}

// After a reset the card reports the old stream's last number until it runs
// a vector of the new one. That number is the one it stopped at, which the
// host may never have read: every number the old stream can have ended at
// is taken as none of this stream's until the card's number moves.
TEST(StreamLedger, TheOldStreamsLastNumberIsNoneOfTheNew) {
  // Rows begin where the host read the card's number before the first
  // stream (0: it has run nothing), unless they say otherwise.
  const struct {
    const char* what;
    std::vector<Step> steps;
    uint32_t executed;
    int64_t outstanding;
  } cases[] = {
      {"the card ran on after the status read last; its number read before the fill",
       {status(0, 0), sent(90, 90), status(88, 2), reset(), status(90, 0), sent(151, 151), status(90, 0)},
       0,
       151},
      {"the same number read only after the fill went",
       {status(0, 0), sent(90, 90), status(88, 2), reset(), sent(151, 151), status(90, 0)},
       0,
       151},
      {"then the card runs the new stream",
       {status(0, 0), sent(90, 90), status(88, 2), reset(), sent(151, 151), status(90, 0), status(20, 131)},
       20,
       131},
      {"a new number among those the old stream can have ended at: taken once it moves",
       {status(0, 0), sent(400, 400), status(300, 100), reset(), sent(500, 500), status(350, 150)},
       0,
       500},
      {"a new number among those the old stream can have ended at, and the next",
       {status(0, 0), sent(400, 400), status(300, 100), reset(), sent(500, 500), status(350, 150),
        status(360, 140)},
       360,
       140},
      {"a new number the old stream cannot have ended at is taken at once",
       {status(0, 0), sent(400, 400), status(300, 100), reset(), sent(151, 151), status(20, 131)},
       20,
       131},
      {"a card that ran dry beyond the old stream's numbers",
       {status(0, 0), sent(1500, 1500), status(1400, 100), reset(), sent(128, 128), status(128, 0)},
       128,
       0},
      {"an old stream the card was never seen to run",
       {status(700, 0), reset(), sent(128, 128), reset(), sent(128, 128), status(100, 0)},
       0,
       128},
      {"an old stream the card was never seen to run, then the new one runs",
       {status(700, 0), reset(), sent(128, 128), reset(), sent(128, 128), status(100, 0), status(30, 98)},
       30,
       98},
      {"a card whose number was never read before the stream",
       {reset(), sent(128, 128), status(77, 0)},
       0,
       128},
      {"a card whose number was never read, then the stream runs",
       {reset(), sent(128, 128), status(77, 0), status(5, 123)},
       5,
       123},
      {"numbers that wrapped at the old stream's end",
       {status(0, 0), sent(0xFFFFFFF0u, 1000), status(0xFFFFFFE0u, 16), sent(0x10, 32), reset(),
        sent(151, 151), status(8, 0)},
       0,
       151},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamLedger ledger;
    play(ledger, c.steps);
    EXPECT_EQ(ledger.executed(), c.executed);
    EXPECT_EQ(ledger.ranThisStream(), c.executed != 0);
    EXPECT_EQ(ledger.outstanding(), c.outstanding);
  }
}

// The ring keeps every packet whose vectors the card has not run: a new one
// finds room only where the oldest ran.
TEST(ResendRing, KeepsEveryPacketTheCardMayStillAskFor) {
  ResendRing ring;
  const uint8_t bytes[4] = {1, 2, 3, 4};
  for (int i = 0; i < ResendRing::kEntries; ++i)
    ring.push(static_cast<uint16_t>(i), bytes, 4, static_cast<uint32_t>(10 * i + 1), 10, 0);
  EXPECT_EQ(ring.size(), ResendRing::kEntries);
  EXPECT_FALSE(ring.roomBeside(9)) << "the oldest packet's last vector (10) has not run";
  EXPECT_TRUE(ring.roomBeside(10));
  ring.push(static_cast<uint16_t>(ResendRing::kEntries), bytes, 4, 10 * ResendRing::kEntries + 1, 10, 0);
  EXPECT_EQ(ring.find(0), -1);
  EXPECT_TRUE(ring.pushedOut(0));
  EXPECT_FALSE(ring.pushedOut(1));
  EXPECT_EQ(ring.lastVectorPushedOut(), 10u);
  ring.clear();
  EXPECT_FALSE(ring.pushedOut(0));
}

// The link's round trip, timed on the stream's own packets: one at a time,
// from its send to the first status that holds its last vector.
TEST(RoundTrip, TimesOnePacketAtATimeToTheStatusThatHoldsIt) {
  constexpr int64_t kMs = 1'000'000;
  RoundTrip link;
  EXPECT_FALSE(link.measured());
  EXPECT_EQ(link.shortestNs(), 0);
  EXPECT_EQ(link.longNs(), 0);
  link.onSent(100, 0);
  link.onSent(200, 10 * kMs);  // one packet is timed already
  link.onHeld(99, 300 * kMs);
  EXPECT_FALSE(link.measured()) << "a status that does not hold the packet's last vector";
  link.onHeld(150, 400 * kMs);
  ASSERT_TRUE(link.measured());
  EXPECT_EQ(link.shortestNs(), 400 * kMs);
  link.onHeld(250, 420 * kMs);
  EXPECT_EQ(link.shortestNs(), 400 * kMs) << "the packet sent while one was timed is not";
  // Vector numbers wrap.
  link.onSent(0xFFFFFFF0u, 500 * kMs);
  link.onHeld(5, 890 * kMs);
  EXPECT_EQ(link.shortestNs(), 390 * kMs);
}

// A packet that went again, or one of the stream before a reset, is not
// timed; a new link forgets what was measured.
TEST(RoundTrip, TimesNoPacketWhoseStatusMayShowAnotherCopy) {
  constexpr int64_t kMs = 1'000'000;
  RoundTrip link;
  link.onSent(100, 0);
  link.onResent();
  link.onHeld(100, 30 * kMs);
  EXPECT_FALSE(link.measured()) << "the copy sent again may be the one the status shows";
  link.addSample(400 * kMs);
  link.onSent(100, 100 * kMs);
  link.forgetTimedPacket();  // the stream starts again at vector 1
  link.onHeld(100, 110 * kMs);
  EXPECT_EQ(link.shortestNs(), 400 * kMs);
  link.reset();
  EXPECT_FALSE(link.measured());
  EXPECT_EQ(link.longNs(), 0);
}

// The pacing reads the shortest of the recent round trips, the resend wait
// one few exceed.
TEST(RoundTrip, TheShortestOfTheRecentAndALongOne) {
  constexpr int64_t kMs = 1'000'000;
  RoundTrip link;
  link.addSample(100 * kMs);
  EXPECT_GE(link.longNs(), 200 * kMs) << "one measure says little yet";
  for (int i = 0; i < 7; ++i) link.addSample((i % 2 == 0 ? 420 : 400) * kMs);
  EXPECT_EQ(link.shortestNs(), 100 * kMs);
  link.addSample(410 * kMs);
  EXPECT_EQ(link.shortestNs(), 400 * kMs) << "of the last eight";
  for (int i = 0; i < 40; ++i) link.addSample((i % 2 == 0 ? 420 : 400) * kMs);
  EXPECT_GE(link.longNs(), 420 * kMs) << "the longest of a steady link";
  EXPECT_LT(link.longNs(), 600 * kMs);
  link.addSample(900 * kMs);  // a host held up once
  EXPECT_EQ(link.shortestNs(), 400 * kMs);
  EXPECT_GE(link.longNs(), 420 * kMs);
}

}  // namespace
