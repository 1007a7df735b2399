// The ladder bridge against the simulated card's ladder on loopback: the
// status and its texts, the request ring, the refusal of firmware without a
// ladder, replies from strangers, the bridge's own register exchange on older
// firmware, and how fast it stops while the card stays silent.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "ladder_area.h"
#include "link/card_io_points.h"
#include "link/card_protocol.h"
#include "link/driver_config.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "service/ladder_bridge.h"
#include "sim_card.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bx::simcard::CardCore;
using bx::simcard::SimCard;
using bx::simcard::SimCardConfig;

// One line the bridge reported. The tests below expect level 0 for notices such as "ladder:
// running" and level 1 for warnings such as a refused request.
struct Message {
  int level;
  std::string text;
};

// Holds one driver context, one simulated card and one bridge. A test changes the card with
// card(), calls seen() so the bridge has handled a status with that change, then checks points,
// diagnostics, messages and the card's journal.
class LadderBridgeTest : public ::testing::Test {
 protected:
  // The points must be registered before a bridge starts or a test calls read() or write(),
  // because those look up "Ladder/..." paths in this context.
  void SetUp() override {
    BxTPConfig config;
    tp_ = bxAPI_tp_create(config);
    ASSERT_NE(tp_, nullptr);
    CardIoPoints points(tp_);  // the default board carries the ladder device
    points.registerCard(defaultBoard(), CardInfo{}, {}, LaserKind::None);
  }
  void TearDown() override {
    // The bridge goes first. Its callback uses mutex_ and messages_, which are declared after
    // bridge_ and would be destroyed before it, and it was built on tp_, which is destroyed last
    // here.
    bridge_.reset();
    // card_ is null in the test that never starts one and in the tests that end each case with
    // card_.reset().
    if (card_) {
      expectNoCardViolations(*card_);
      card_->stop();
    }
    bxAPI_tp_destroy(tp_);
  }

  void startCard(const SimCardConfig& config = ladderCard()) {
    card_ = std::make_unique<SimCard>(config);
    ASSERT_TRUE(card_->start()) << card_->error();
  }
  LadderSettings settings(uint16_t port) {
    LadderSettings s;
    s.cardAddress = "127.0.0.1";
    s.cardPort = port;
    s.pollMs = 20;
    s.mdi = {"G0 X0", "", "", "M5"};
    return s;
  }
  void startBridge(bool streamExchange = false) {
    LadderSettings s = settings(card_->port());
    s.streamExchange = streamExchange;
    startBridge(s);
  }
  void startBridge(const LadderSettings& s) {
    // The object is built once and later calls start it again with new settings. Tests rely on
    // that second start() being a fresh start, with no stop() before it. The callback locks
    // because messages may arrive while the test thread reads the list.
    if (!bridge_) {
      bridge_ = std::make_unique<LadderBridge>(
          tp_,
          [this](int level, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back({level, text});
          },
          bx::platform::systemClock());
    }
    bridge_->start(s);
  }

  void card(const std::function<void(CardCore&)>& f) { card_->modify(f); }
  // Copies a number out of the card's state, so nothing of the state is used after inspect()
  // returns.
  uint64_t cardCount(const std::function<uint64_t(const CardCore&)>& f) {
    uint64_t n = 0;
    card_->inspect([&](const CardCore& c) { n = f(c); });
    return n;
  }
  uint64_t statusReplies() {
    return cardCount([](const CardCore& c) { return c.state().ladder.counters.status_replies; });
  }
  // The bridge has finished with every status the card sent before now: it
  // asks for the next one only after it handled the last.
  void seen() {
    // Two more replies, not one. With 7 replies sent so far the target is 9: reply 8 is made after
    // this call and so carries what the test just changed, and the request for reply 9 shows that
    // reply 8 has been handled. Stopping at 8 could return before the bridge has acted on it.
    const uint64_t target = statusReplies() + 2;
    ASSERT_TRUE(waitFor([&] { return statusReplies() >= target; })) << "the bridge stopped polling";
  }
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  void clearMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }
  // Compares the whole text, so "ladder: stopped (the program ended)" does not count as "ladder:
  // stopped". A test below depends on this.
  bool hasMessage(int level, const std::string& text) {
    for (const Message& m : messages())
      if (m.level == level && m.text == text) return true;
    return false;
  }
  // Empties the queue as it reads: a second call returns just the commands that came in since.
  std::vector<std::pair<int, std::string>> hostCommands() {
    std::vector<std::pair<int, std::string>> out;
    int code = 0;
    char text[256];
    while (bxAPI_tp_take_host_cmd(tp_, &code, text, sizeof text) == 1) out.emplace_back(code, text);
    return out;
  }
  BxIO* io() { return bxAPI_tp_io(tp_); }
  double diag(const char* key) { return bxAPI_io_diag_get(io(), key); }
  std::string diagText(const char* key) {
    char text[256] = {};
    bxAPI_io_diag_get_text(io(), key, text, sizeof text);
    return text;
  }
  void* point(const std::string& path) { return bxAPI_io_find_point_path(io(), path.c_str(), nullptr); }
  double read(const std::string& path) { return bxAPI_io_read(point(path)); }
  void write(const std::string& path, double v) { bxAPI_io_write(point(path), v); }
  // Picks the journal entries whose low 16 bits of the id word match, in journal order, and copies
  // their bytes so that the caller can look at them outside inspect().
  std::vector<std::vector<uint8_t>> journal(uint16_t id) {
    std::vector<std::vector<uint8_t>> out;
    card_->inspect([&](const CardCore& c) {
      for (const auto& e : c.journal())
        if ((e.id_word & 0xFFFF) == id) out.push_back(e.bytes);
    });
    return out;
  }

  BxTP* tp_ = nullptr;
  std::unique_ptr<SimCard> card_;
  std::unique_ptr<LadderBridge> bridge_;
  std::mutex mutex_;  // guards messages_
  std::vector<Message> messages_;
};

// The bridge learns of requests from a running counter and reads their contents from a ring of
// eight slots. Each case sets a starting count, lets the bridge see it, moves the count and checks
// which slots were read and in what order.
TEST_F(LadderBridgeTest, RequestCountersAndTheSlotsTheyRead) {
  startCard();
  struct Case {
    uint32_t from, to;
    std::vector<int> slots;  // in the order handled
    std::string warning;
  };
  // Request n lies in slot n % 8, counting from 0. From 10 to 13 these are requests 10, 11 and 12
  // in slots 2, 3 and 4. From 10 to 25 there are 15 requests but room for 8, so 17 to 24 survive
  // in slots 1 to 7 and 0, and 15 - 8 = 7 are lost. A count that falls from 40 to 3 is read as
  // requests 0, 1 and 2.
  const Case cases[] = {
      {10, 13, {2, 3, 4}, ""},
      {10,
       25,
       {1, 2, 3, 4, 5, 6, 7, 0},
       "The ladder sent 15 CNC requests faster than Brennix reads them; the oldest 7 were lost."},
      {40, 3, {0, 1, 2}, ""},  // the ladder restarted its count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    // Every slot holds an Aux request naming its slot.
    card([&](CardCore& k) {
      auto& l = k.state().ladder;
      l.request_counter = c.from;
      for (uint32_t s = 0; s < 8; ++s) l.ring[s] = {6, s};
    });
    // The restart makes the bridge take c.from as its starting count. The checks after seen()
    // prove that requests already counted at the start are not carried out.
    startBridge();
    clearMessages();  // what the previous run handled
    seen();
    for (const Message& m : messages())
      EXPECT_EQ(m.text.rfind("ladder: Aux", 0), std::string::npos) << m.text;
    clearMessages();
    card([&](CardCore& k) { k.state().ladder.request_counter = c.to; });
    seen();
    std::vector<int> slots;
    bool warned = false;
    for (const Message& m : messages()) {
      int slot = -1;
      if (std::sscanf(m.text.c_str(), "ladder: Aux %d request", &slot) == 1) slots.push_back(slot);
      warned |= m.level == 1 && m.text == c.warning;
    }
    EXPECT_EQ(slots, c.slots);
    EXPECT_EQ(warned, !c.warning.empty());
    clearMessages();
  }
  EXPECT_TRUE(hostCommands().empty());
}

// One request of each outcome. The seven go in together and fit the eight slots, so none is lost
// to overflow and each refusal has its own reason.
TEST_F(LadderBridgeTest, RequestsBecomeHostCommandsAuxPointsOrRefusals) {
  startCard();
  startBridge();
  // The bridge must have its starting count before the requests are posted. Otherwise they would
  // be part of the first status and be taken as old.
  seen();
  card([](CardCore& k) {
    bx::simcard::ladder_post_request(k, 1, 0);
    bx::simcard::ladder_post_request(k, 5, 2);  // MDI line 2 is empty
    bx::simcard::ladder_post_request(k, 5, 4);
    bx::simcard::ladder_post_request(k, 6, 16);
    bx::simcard::ladder_post_request(k, 9, 0);
    bx::simcard::ladder_post_request(k, 6, 3);
    bx::simcard::ladder_post_request(k, 5, 3);
  });
  seen();
  const std::vector<std::pair<int, std::string>> expected{{1, ""}, {5, "M5"}};
  EXPECT_EQ(hostCommands(), expected);
  EXPECT_TRUE(hasMessage(0, "ladder: Cycle Start request"));
  EXPECT_TRUE(hasMessage(0, "ladder: MDI 3 (M5) request"));
  EXPECT_TRUE(hasMessage(
      1, "The ladder's MDI 2 request was refused: MDI line 2 is empty - set it in Driver Config."));
  EXPECT_TRUE(hasMessage(1, "The ladder's MDI 4 request was refused: there are MDI lines 0 to 3 only."));
  EXPECT_TRUE(hasMessage(1, "The ladder's Aux 16 request was refused: Aux requests are numbered 0 to 15."));
  EXPECT_TRUE(
      hasMessage(1, "The ladder's request 9 request was refused: this version of Brennix does not know it."));
  EXPECT_TRUE(hasMessage(0, "ladder: Aux 3 request"));
  EXPECT_EQ(read("Ladder/AuxRequest"), 3);
  // The refused Aux 16 changes neither point: the count is 1 and the number is 3, from the one
  // valid Aux request.
  EXPECT_EQ(read("Ladder/AuxCount"), 1);
}

TEST_F(LadderBridgeTest, StateTextsScanFiguresAndMessages) {
  startCard();
  startBridge();
  ASSERT_TRUE(waitFor([&] { return diag(bxdiag::kLadderScanHz) > 0; }));
  seen();  // the bridge is done publishing that status
  EXPECT_EQ(diag(bxdiag::kLadderState), 2);
  EXPECT_EQ(diagText(bxdiag::kLadderStateText), "running");
  EXPECT_EQ(read("Ladder/Running"), 1);
  // Two statuses without a scan of the card's between them give a rate of 0.
  EXPECT_TRUE(waitFor([&] { return read("Ladder/ScanHz") > 0; }));
  EXPECT_GE(diag(bxdiag::kLadderMaxScanUs), diag(bxdiag::kLadderLastScanUs));
  EXPECT_GE(read("Ladder/ScanUs"), 37);
  EXPECT_TRUE(hasMessage(0, "ladder: running"));

  struct Case {
    bool running, ready;
    int32_t reason;
    const char* text;
  };
  // The order matters for the message checks at the end. The first row still counts as running, so
  // the second row is the one step from running to stopped; the rows after it move between stopped
  // states until the last one runs again.
  const Case cases[] = {
      {true, false, 0, "starting"},
      {false, true, 2, "stopped (the program ended)"},
      {false, true, 1, "stopped"},
      {false, true, 3, "STOPPED - it crashed"},
      {false, true, 4, "stopped (the machine was disabled)"},
      {false, true, 5, "NOT RUN - built by an older Kaltrin; download it again"},
      {false, true, 6, "NOT AUTORUN - it crashed the card last time; check it, then run it from Kaltrin"},
      {false, true, 7,
       "NOT RUN - its C module table does not fit the binary; download it again from Kaltrin"},
      {false, true, 0, "not running"},
      {true, true, 0, "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    card([&](CardCore& k) {
      auto& l = k.state().ladder;
      l.running = c.running;
      l.ready = c.ready;
      l.stop_reason = c.reason;
    });
    seen();
    EXPECT_EQ(diagText(bxdiag::kLadderStateText), c.text);
    // The state follows the running flag alone: "starting" already gives 2, and each stopped
    // reason gives 1, a crash included.
    EXPECT_EQ(diag(bxdiag::kLadderState), c.running ? 2 : 1);
    EXPECT_EQ(diag(bxdiag::kLadderStopReason), c.reason);
    EXPECT_EQ(read("Ladder/Running"), c.running ? 1 : 0);
    if (!c.running) {
      EXPECT_EQ(diag(bxdiag::kLadderScanHz), 0);
    }
  }
  // Only the step from running to stopped speaks: reason 2 after running.
  EXPECT_TRUE(hasMessage(0, "ladder: stopped (the program ended)"));
  EXPECT_FALSE(hasMessage(0, "ladder: stopped")) << "no message between stopped states";
  int running = 0;
  for (const Message& m : messages()) running += m.text == "ladder: running";
  // One message from the first status after the start and one from the last row. The "starting"
  // row adds none.
  EXPECT_EQ(running, 2);
}

// A ladder found stopped at the first status is reported if it crashed, but not if its program
// simply ended. The second half checks that a restart forgets the earlier state, so no step from
// one to the other is announced.
TEST_F(LadderBridgeTest, TheFirstStatusAfterStartSpeaksOnlyOfACrash) {
  startCard();
  card([](CardCore& k) { bx::simcard::ladder_crash(k, 0xBEEF); });
  startBridge();
  seen();
  EXPECT_TRUE(
      hasMessage(1,
                 "The ladder in the controller crashed and stopped (at 0x0000BEEF). Download it again, "
                 "or check it in the ladder editor."));
  EXPECT_EQ(diag(bxdiag::kLadderCrashEpc), 0xBEEF);

  clearMessages();
  card([](CardCore& k) { k.state().ladder.stop_reason = 2; });
  startBridge();  // a restart is a fresh start
  seen();
  // front() is evaluated only when the expectation fails, which is when the list has an element.
  EXPECT_TRUE(messages().empty()) << messages().front().text;
}

TEST_F(LadderBridgeTest, ShortRepliesCarryNoMotorsOrContention) {
  startCard();
  card([](CardCore& k) {
    k.state().ladder.motors = 6;
    k.state().ladder.contention = 3;
  });
  startBridge();
  seen();
  EXPECT_EQ(diag(bxdiag::kLadderMotors), 6);
  EXPECT_EQ(diag(bxdiag::kLadderContention), 3);
  // Both sizes fall short of the 760 bytes that the stranger test below builds, the second by a
  // single byte. The two figures must then read 0 instead of keeping 6 and 3, while the rest of
  // the status is still used: the state stays 2.
  for (uint32_t size : {752u, 759u}) {
    card([&](CardCore& k) { k.state().ladder.status_bytes = size; });
    seen();
    EXPECT_EQ(diag(bxdiag::kLadderMotors), 0) << size;
    EXPECT_EQ(diag(bxdiag::kLadderContention), 0) << size;
    EXPECT_EQ(diag(bxdiag::kLadderState), 2) << size;
  }
}

TEST_F(LadderBridgeTest, FirmwareWithoutALadderIsAskedEveryFiveSeconds) {
  SimCardConfig config;  // a board without a ladder engine
  startCard(config);
  startBridge();
  // The third poll comes about five seconds after the second, so this wait gets a longer limit of
  // its own.
  ASSERT_TRUE(waitFor([&] { return journal(0xB190).size() >= 3; }, 15));
  EXPECT_EQ(diagText(bxdiag::kLadderStateText), "this controller's firmware has no ladder");
  EXPECT_EQ(diag(bxdiag::kLadderState), 0);
  std::vector<int64_t> times;
  // Read directly from the journal because the journal() helper returns the bytes without their
  // times.
  card_->inspect([&](const CardCore& c) {
    for (const auto& e : c.journal())
      if ((e.id_word & 0xFFFF) == 0xB190) times.push_back(e.time_ns);
  });
  ASSERT_GE(times.size(), 3u);
  // The period of the first poll was chosen before its refusal came.
  EXPECT_LT(times[1] - times[0], 4'900'000'000);
  EXPECT_GE(times[2] - times[1], 4'900'000'000) << "polls slow down to one in five seconds";
  int lines = 0;
  for (const Message& m : messages())
    lines += m.text == "ladder: this controller's firmware has no ladder (error 100)";
  // Three refusals came in, yet the line was logged once: a repeated refusal is not a new message.
  EXPECT_EQ(lines, 1);
}

// The bridge is pointed at one socket and gets its answers from another on the same address, so
// just the port tells the stranger from the card. Such replies must count as no answer at all.
TEST_F(LadderBridgeTest, AReplyFromAnotherSenderIsAMiss) {
  // A silent "card", and a stranger on the same host that answers every poll.
  bx::platform::UdpSocket silent, stranger;
  ASSERT_TRUE(silent.open("127.0.0.1", 0));
  ASSERT_TRUE(stranger.open("127.0.0.1", 0));
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  std::thread peer([&] {
    uint8_t request[64];
    while (!done.load()) {
      bx::platform::UdpPeer from;
      // The short time-out lets the loop look at done again, so join() cannot hang once the polls
      // cease.
      if (silent.recv_from(request, sizeof request, 20, &from) <= 0) continue;
      ++polls;
      std::vector<uint8_t> reply(760);
      putHeader(reply.data(), ladder::kStatusReplyWord);
      putU32(reply.data() + 8, 1);
      putU32(reply.data() + 12, 1);
      stranger.send_to(reply.data(), reply.size(), from);
    }
  });
  bridge_ = std::make_unique<LadderBridge>(
      tp_, [](int, const std::string&) {}, bx::platform::systemClock());
  bridge_->start(settings(silent.local().port));
  // From here to join() the checks are EXPECT: an ASSERT would return with the thread still
  // joinable, and destroying it would end the whole test program.
  EXPECT_TRUE(waitFor([&] { return diagText(bxdiag::kLadderStateText) == "no answer from the controller"; }));
  EXPECT_GE(polls.load(), 3);
  EXPECT_NE(diag(bxdiag::kLadderState), 2) << "the stranger's status was taken";
  done = true;
  peer.join();
}

// The card states how it stores its words, and the points must show the value as that type holds
// it. The registers are numbered 0 to 31 for the bits CB0 to CB31 and 32 to 81 for the words CW0
// to CW49.
TEST_F(LadderBridgeTest, RegistersFollowTheCardForEachWordType) {
  struct Case {
    uint32_t type;
    double written, expected;
  };
  // Type 5 keeps 0.1 as a double, type 3 gives the nearest float widened again, and type 2 cuts
  // -7.4 to the integer -7. The three results differ, so a value left in the point by the case
  // before cannot satisfy the wait.
  const Case cases[] = {{5, 0.1, 0.1}, {3, 0.1, static_cast<double>(0.1f)}, {2, -7.4, -7}};
  for (const Case& c : cases) {
    SCOPED_TRACE("word type " + std::to_string(c.type));
    startCard();
    card([&](CardCore& k) {
      auto& l = k.state().ladder;
      l.word_type = c.type;
      // Fifty doubles take 400 bytes, more than one reply of 256 can hold; fifty floats or
      // integers take 200 and fit.
      l.max_read_bytes = 256;  // the double words come in two replies
      // Sets the first and the last bit, so a shifted or cut-off bit word shows in CB0, CB31 or
      // CB1.
      l.bits = 0x80000001u;
      bx::simcard::ladder_set_register(k, 32 + 49, c.written);
      bx::simcard::ladder_set_register(k, 32 + 0, 12);
    });
    startBridge();
    // Waits for the last word. The checks after it do not wait, so the first word and the bits
    // must have arrived by then.
    ASSERT_TRUE(waitFor([&] { return read("Ladder/CW49") == c.expected; })) << read("Ladder/CW49");
    EXPECT_EQ(read("Ladder/CW0"), 12);
    EXPECT_EQ(read("Ladder/CB0"), 1);
    EXPECT_EQ(read("Ladder/CB31"), 1);
    EXPECT_EQ(read("Ladder/CB1"), 0);
    bridge_->stop();
    card_->stop();
    card_.reset();
  }
}

TEST_F(LadderBridgeTest, LocalChangesAreWrittenAndAcknowledged) {
  startCard();
  startBridge();
  // Lets the points take the card's values first, so that what is written next stands out as a
  // local change against them.
  ASSERT_TRUE(waitFor(
      [&] { return cardCount([](const CardCore& c) { return c.state().ladder.counters.reads; }) >= 4; }));
  write("Ladder/CB5", 1);
  write("Ladder/CW3", 2.5);  // an integer word: ties go to the even neighbour
  ASSERT_TRUE(waitFor(
      [&] { return cardCount([](const CardCore& c) { return c.state().ladder.counters.writes; }) >= 2; }));
  seen();
  card_->inspect([](const CardCore& c) {
    EXPECT_EQ(bx::simcard::ladder_register(c, 5), 1);
    EXPECT_EQ(bx::simcard::ladder_register(c, 32 + 3), 2);
  });
  EXPECT_EQ(read("Ladder/CB5"), 1);
  EXPECT_EQ(read("Ladder/CW3"), 2);
  int bitWrites = 0;
  for (const auto& w : journal(0xB18F)) {
    // The word at byte 12 tells the kind of write: 12 for a bit, 13 for an integer word. Byte 16
    // holds the index within that kind, so CB5 is 5 here and CW8 would be 8, not 40. The 1 that
    // was written is at byte 24.
    if (getU32(w.data() + 12) != 12) continue;
    ++bitWrites;
    EXPECT_EQ(getU32(w.data() + 16), 5u);
    EXPECT_EQ(getU32(w.data() + 20), 0u);
    EXPECT_EQ(getU32(w.data() + 24), 1u);
  }
  EXPECT_EQ(bitWrites, 1) << "an acknowledged write is not repeated";

  // And the other way: the ladder's own change reaches the point.
  card([](CardCore& k) { bx::simcard::ladder_set_register(k, 32 + 10, 9); });
  EXPECT_TRUE(waitFor([&] { return read("Ladder/CW10") == 9; }));
}

// The bridge's cycle is "write what changed, then read the card": a point
// written while the card's values are on their way keeps its value and goes
// out on the next cycle instead of being overwritten by the card's old one.
TEST_F(LadderBridgeTest, AChangeMadeWhileTheCardIsReadIsNotLost) {
  startCard();
  startBridge();
  ASSERT_TRUE(waitFor(
      [&] { return cardCount([](const CardCore& c) { return c.state().ladder.counters.reads; }) >= 4; }));
  // Holds each register read for 150 ms on its way to the card, which makes a wide and repeatable
  // window for writing a point in mid-read.
  bx::simcard::LinkRule slowReads;
  slowReads.kind = bx::simcard::LinkRule::Kind::kDelay;
  slowReads.direction = bx::simcard::Direction::kToCard;
  slowReads.delay_ms = 150;
  slowReads.id = 0xB18E;
  card_->add_link_rule(slowReads);
  // The values differ from round to round (bit 1, 0, 1 and word 11, 12, 13), so each round is a
  // real change that has to be sent.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // Write while a read is held on its way to the card.
    const uint64_t held = card_->link_counters().delayed[0];
    // The counter rises when another read is held back, so the two writes below fall within that
    // read's delay and not between two cycles.
    ASSERT_TRUE(waitFor([&] { return card_->link_counters().delayed[0] > held; }));
    write("Ladder/CB7", round % 2);
    write("Ladder/CW5", 10 + round);
    EXPECT_TRUE(waitFor([&] {
      int bit = -1, word = -1;
      card_->inspect([&](const CardCore& c) {
        bit = bx::simcard::ladder_register(c, 7);
        word = bx::simcard::ladder_register(c, 32 + 5);
      });
      return bit == round % 2 && word == 10 + round;
    }));
    // Checked after the card has the new values: the held read must not have put the old ones back
    // into the points.
    EXPECT_EQ(read("Ladder/CB7"), round % 2);
    EXPECT_EQ(read("Ladder/CW5"), 10 + round);
  }
}

// Two ways for a local change to fail: the card does not acknowledge it, or the value cannot be
// written as an integer. Either way the point must return to the card's 0 and not go on showing a
// value the card does not have.
TEST_F(LadderBridgeTest, UnacknowledgedWritesAndNaNWordsGiveTheCardsValueBack) {
  startCard();
  startBridge();
  ASSERT_TRUE(waitFor(
      [&] { return cardCount([](const CardCore& c) { return c.state().ladder.counters.reads; }) >= 4; }));
  card([](CardCore& k) { k.state().ladder.no_ack = true; });
  write("Ladder/CB6", 1);
  write("Ladder/CW8", std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(waitFor([&] {
    return cardCount([](const CardCore& c) { return c.state().ladder.counters.writes_unanswered; }) >= 1;
  }));
  // A NaN compares unequal to 0, so this wait also proves that the NaN has left the point.
  EXPECT_TRUE(waitFor([&] { return read("Ladder/CB6") == 0 && read("Ladder/CW8") == 0; }))
      << read("Ladder/CB6") << " " << read("Ladder/CW8");
  for (const auto& w : journal(0xB18F))
    EXPECT_FALSE(getU32(w.data() + 12) == 13 && getU32(w.data() + 16) == 8) << "a NaN went out as an integer";
}

// With streamExchange set the bridge still polls the status but sends no register read or write,
// neither when idle nor after a point has changed.
TEST_F(LadderBridgeTest, TheStreamExchangeLeavesTheRegistersAlone) {
  startCard(ladderCard(0x1101));
  startBridge(true);
  for (int i = 0; i < 3; ++i) seen();
  write("Ladder/CB1", 1);
  seen();
  EXPECT_TRUE(journal(0xB18E).empty());
  EXPECT_TRUE(journal(0xB18F).empty());
  EXPECT_EQ(diag(bxdiag::kLadderState), 2);
}

// Checks the decision and its effect: ladderSettingsFor() picks streamExchange from the generation
// and the firmware, then the journal shows whether the bridge read registers. 0x1003 is 4099 and
// 0x1101 is 4353; of these cases, just generation 1 with 4353 leaves the registers to the stream.
TEST_F(LadderBridgeTest, TheControllerLeavesTheRegistersToTheBridgeUnlessItsPacketsCarryThem) {
  struct Case {
    const char* what;
    uint8_t generation;
    uint16_t firmware;
    bool bridgeReads;
  };
  // A numbered firmware above 4099 of another generation still gets packets
  // without the exchange block: the bridge must do it.
  const Case cases[] = {{"another generation", 0, 0x1101, true},
                        {"generation 1, firmware 4099", 1, 0x1003, true},
                        {"generation 1, firmware 4353", 1, 0x1101, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimCardConfig config = ladderCard(c.firmware);
    config.generation = c.generation;
    startCard(config);
    uint32_t loopback = 0;
    ASSERT_TRUE(bx::platform::parse_ipv4("127.0.0.1", &loopback));
    // As the controller starts it for the card that answered there.
    const LadderSettings s =
        ladderSettingsFor({loopback, card_->port()}, DriverConfig{}, c.generation, c.firmware);
    EXPECT_EQ(s.streamExchange, !c.bridgeReads);
    startBridge(s);
    // The status is polled in either mode, so four replies show that the bridge had time for a
    // register read before the journal is checked for one.
    ASSERT_TRUE(waitFor([&] { return statusReplies() >= 4; }));
    EXPECT_EQ(journal(0xB18E).empty(), !c.bridgeReads);
    bridge_->stop();
    card_->stop();
    card_.reset();
  }
}

// Changes all 82 registers (32 bits and 50 words) on a card that acknowledges nothing. Waiting out
// 82 x 250 ms would take 20.5 seconds, so a stop that lets the pass finish is easy to tell from
// one that breaks it off.
TEST_F(LadderBridgeTest, StopReturnsQuicklyWhileTheCardIsSilentInAWritePass) {
  startCard();
  startBridge();
  ASSERT_TRUE(waitFor(
      [&] { return cardCount([](const CardCore& c) { return c.state().ladder.counters.reads; }) >= 4; }));
  // Every write goes unanswered: a pass would wait 82 x 250 ms.
  card([](CardCore& k) { k.state().ladder.no_ack = true; });
  for (int j = 0; j < 32; ++j) write("Ladder/CB" + std::to_string(j), 1);
  for (int k = 0; k < 50; ++k) write("Ladder/CW" + std::to_string(k), k + 1);
  // Two unanswered writes show that the pass is under way, so the stop lands in the middle of it.
  ASSERT_TRUE(waitFor([&] {
    return cardCount([](const CardCore& c) { return c.state().ladder.counters.writes_unanswered; }) >= 2;
  }));
  auto unanswered = [&] {
    return cardCount([](const CardCore& c) { return c.state().ladder.counters.writes_unanswered; });
  };
  // Taken just before the stop. One more write is allowed below because one may still be sent or
  // counted between this reading and the end of the pass.
  const uint64_t before = unanswered();
  const auto t0 = std::chrono::steady_clock::now();
  bridge_->stop();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Returning quickly is ending the pass at the write it waits on (250 ms at
  // most): no further write goes. Counted in writes, which a busy machine
  // does not stretch as it stretches the wall time.
  int passes = 0;
  // The condition ignores the card's state and comes true the third time it is evaluated, so this
  // waits for the card to get round to it and not for a fixed time.
  card_->wait_until([&](const CardCore&) { return ++passes > 2; }, 5000);  // what is on its way arrives
  EXPECT_LE(unanswered() - before, 1u) << "the stop returned after " << ms << " ms";
  EXPECT_LT(ms, 5000) << "the stop waited out the pass's 82 x 250 ms";
  EXPECT_FALSE(bridge_->running());
  // These are read right after stop() with no wait: the bridge must have published the offline
  // state by the time it returns.
  EXPECT_EQ(diagText(bxdiag::kLadderStateText), "the controller is offline");
  EXPECT_EQ(diag(bxdiag::kLadderState), 0);
}

}  // namespace
}  // namespace drivertest
