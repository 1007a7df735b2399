// The ladder bridge's timing on a clock the test moves: how long it waits for
// a status, when the next poll is due (the configured period, five seconds
// once the firmware refused the poll), and the poll thread waiting on that
// clock. The card is scripted in process: each reply arrives a set time
// after its request, on the test's clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bx_diag_keys.h"
#include "bxcore/bxcore.h"
#include "service/ladder_bridge.h"
#include "support/manual_clock.h"
#include "wire/ladder_messages.h"

namespace {

using namespace bxtarvik;

constexpr uint16_t kLadderCardPort = 47001;

class ScriptedLadderCard final : public LadderChannel {
 public:
  enum class Answer { Running, Refusal, Nothing };

  // moveClock: a wait that nothing ends moves the clock by its length (for
  // the test's own thread); otherwise it waits a real moment and returns.
  ScriptedLadderCard(bxtest::ManualClock& clock, bool moveClock) : clock_(clock), moveClock_(moveClock) {}

  bool open() override { return true; }
  void close() override {}
  void drain() override {
    std::lock_guard lock(mutex_);
    if (!pending_.empty() && pendingAtNs_ <= clock_.nowNs()) pending_.clear();
  }
  bool sendTo(const uint8_t* data, size_t size, const bx::platform::UdpPeer&) override {
    std::lock_guard lock(mutex_);
    sentAtNs_.push_back(clock_.nowNs());
    const bool status = size >= 8 && getU32(data + 4) == ladder::STATUS;
    pending_.clear();
    if (!status || answer == Answer::Nothing) return true;
    if (answer == Answer::Refusal) {
      pending_.assign(12, 0);
      putHeader(pending_.data(), ladder::kStatusRefusalWord);
      putU32(pending_.data() + 8, 100);
    } else {
      pending_.assign(ladder::kStatusFullBytes, 0);
      putHeader(pending_.data(), ladder::kStatusReplyWord);
      putU32(pending_.data() + 8, 1);  // running, not ready: no register exchange
    }
    pendingAtNs_ = clock_.nowNs() + static_cast<int64_t>(delayMs) * 1'000'000;
    return true;
  }
  int receive(uint8_t* buffer, size_t size, int timeoutMs, bx::platform::UdpPeer* from) override {
    std::unique_lock lock(mutex_);
    const int64_t until = clock_.nowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
    if (!pending_.empty() && pendingAtNs_ <= until && pending_.size() <= size) {
      if (moveClock_ && pendingAtNs_ > clock_.nowNs()) clock_.setNs(pendingAtNs_);
      if (pendingAtNs_ <= clock_.nowNs()) {
        std::memcpy(buffer, pending_.data(), pending_.size());
        const int n = static_cast<int>(pending_.size());
        pending_.clear();
        bx::platform::parse_ipv4("127.0.0.1", &from->address);
        from->port = kLadderCardPort;
        return n;
      }
    }
    lock.unlock();
    if (moveClock_) {
      clock_.setNs(until);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }

  std::vector<int64_t> sentAtNs() const {
    std::lock_guard lock(mutex_);
    return sentAtNs_;
  }

  Answer answer = Answer::Running;
  int delayMs = 0;

 private:
  bxtest::ManualClock& clock_;
  const bool moveClock_;
  mutable std::mutex mutex_;  // guards the fields below
  std::vector<uint8_t> pending_;
  int64_t pendingAtNs_ = 0;
  std::vector<int64_t> sentAtNs_;
};

// The scripted card handed to the poll thread, which owns its channel.
class ChannelOnCard final : public LadderChannel {
 public:
  explicit ChannelOnCard(ScriptedLadderCard& card) : card_(card) {}
  bool open() override { return card_.open(); }
  void close() override { card_.close(); }
  void drain() override { card_.drain(); }
  bool sendTo(const uint8_t* data, size_t size, const bx::platform::UdpPeer& to) override {
    return card_.sendTo(data, size, to);
  }
  int receive(uint8_t* buffer, size_t size, int timeoutMs, bx::platform::UdpPeer* from) override {
    return card_.receive(buffer, size, timeoutMs, from);
  }

 private:
  ScriptedLadderCard& card_;
};

class LadderBridgeClock : public ::testing::Test {
 protected:
  void SetUp() override {
    BxTPConfig config;
    tp_ = bxAPI_tp_create(config);
    ASSERT_NE(tp_, nullptr);
  }
  void TearDown() override { bxAPI_tp_destroy(tp_); }

  LadderSettings settings() const {
    LadderSettings s;
    s.cardAddress = "127.0.0.1";
    s.cardPort = kLadderCardPort;
    s.pollMs = 100;
    return s;
  }
  std::unique_ptr<LadderBridge> bridge(bx::platform::Clock& clock,
                                       LadderBridge::ChannelFactory channels = {}) {
    return std::make_unique<LadderBridge>(
        tp_,
        [this](int, const std::string& text) {
          std::lock_guard lock(mutex_);
          messages_.push_back(text);
        },
        clock, std::move(channels));
  }
  double diag(const char* key) { return bxAPI_io_diag_get(bxAPI_tp_io(tp_), key); }
  std::string diagText(const char* key) {
    char text[256] = {};
    bxAPI_io_diag_get_text(bxAPI_tp_io(tp_), key, text, sizeof text);
    return text;
  }

  BxTP* tp_ = nullptr;
  std::mutex mutex_;  // guards messages_
  std::vector<std::string> messages_;
};

TEST_F(LadderBridgeClock, AStatusCountsUpTo250MsAfterThePollAndThreeMissesMeanOffline) {
  struct Case {
    int delayMs;
    bool taken;
  };
  for (const Case c : {Case{250, true}, Case{251, false}}) {
    SCOPED_TRACE(std::to_string(c.delayMs) + " ms");
    TearDown();  // a fresh planner: no state published before
    SetUp();
    bxtest::ManualClock clock;
    ScriptedLadderCard card(clock, true);
    card.delayMs = c.delayMs;
    auto b = bridge(clock);
    b->configure(settings());
    for (int poll = 1; poll <= 3; ++poll) {
      clock.setNs(b->runPeriod(card));
      if (c.taken) {
        EXPECT_EQ(diag(bxdiag::kLadderState), static_cast<double>(LadderState::Running)) << poll;
        EXPECT_EQ(diagText(bxdiag::kLadderStateText), "starting");
      } else {
        EXPECT_EQ(diagText(bxdiag::kLadderStateText) == "no answer from the controller", poll == 3) << poll;
        EXPECT_NE(diag(bxdiag::kLadderState), static_cast<double>(LadderState::Running));
      }
    }
  }
}

// The period is chosen as each poll goes out: the poll that meets the first
// refusal still waits the configured period, the ones after it five seconds,
// and the poll that meets a status again waits five seconds once more.
TEST_F(LadderBridgeClock, TheNextPollIsDueAPeriodAfterTheAnswerAndFiveSecondsOnceRefused) {
  using Answer = ScriptedLadderCard::Answer;
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // one per poll
    int delayMs;
    std::vector<int64_t> dueMs;  // after each poll was sent
  };
  const Case cases[] = {
      {"a status at once", {Answer::Running, Answer::Running}, 0, {100, 100}},
      {"a status after 40 ms", {Answer::Running, Answer::Running}, 40, {140, 140}},
      {"no answer", {Answer::Nothing, Answer::Nothing}, 0, {350, 350}},
      {"refusals", {Answer::Refusal, Answer::Refusal, Answer::Refusal}, 0, {100, 5000, 5000}},
      {"refusals after 40 ms", {Answer::Refusal, Answer::Refusal}, 40, {140, 5040}},
      {"a status after refusals",
       {Answer::Refusal, Answer::Refusal, Answer::Running, Answer::Running},
       0,
       {100, 5000, 5000, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bxtest::ManualClock clock;
    ScriptedLadderCard card(clock, true);
    card.delayMs = c.delayMs;
    auto b = bridge(clock);
    b->configure(settings());
    for (size_t poll = 0; poll < c.answers.size(); ++poll) {
      card.answer = c.answers[poll];
      const int64_t due = b->runPeriod(card);
      ASSERT_EQ(card.sentAtNs().size(), poll + 1);
      EXPECT_EQ(due - card.sentAtNs().back(), c.dueMs[poll] * 1'000'000) << "poll " << poll;
      clock.setNs(due);
    }
  }
  std::lock_guard lock(mutex_);
  int refusals = 0;
  for (const std::string& m : messages_)
    refusals += m == "ladder: this controller's firmware has no ladder (error 100)";
  EXPECT_EQ(refusals, 3) << "one line per bridge, not per poll";
}

// The poll thread waits for the period on the clock: once refused, its next
// poll but one comes when the clock is five seconds on, and a stop ends the
// wait.
TEST_F(LadderBridgeClock, ThePollThreadWaitsFiveSecondsOnTheClockOnceRefused) {
  bxtest::ManualClock clock(1'000'000'000, bxtest::ManualClock::Sleep::Block);
  ScriptedLadderCard card(clock, false);
  card.answer = ScriptedLadderCard::Answer::Refusal;
  auto b = bridge(clock, [&card] { return std::make_unique<ChannelOnCard>(card); });
  auto waitFor = [](const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
  };
  const int64_t start = clock.nowNs();
  b->start(settings());
  ASSERT_TRUE(waitFor([&] { return card.sentAtNs().size() == 1 && clock.sleepers() == 1; }));
  clock.advanceMs(100);
  ASSERT_TRUE(waitFor([&] { return card.sentAtNs().size() == 2 && clock.sleepers() == 1; }));
  EXPECT_EQ(card.sentAtNs()[1] - start, 100'000'000);
  clock.advanceMs(4999);
  ASSERT_TRUE(waitFor([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(card.sentAtNs().size(), 2u);
  clock.advanceMs(1);
  ASSERT_TRUE(waitFor([&] { return card.sentAtNs().size() == 3; }));
  EXPECT_EQ(card.sentAtNs()[2] - start, 5'100'000'000);
  b->stop();
  EXPECT_FALSE(b->running());
  EXPECT_EQ(diagText(bxdiag::kLadderStateText), "the controller is offline");
}

}  // namespace
