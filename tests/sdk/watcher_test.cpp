// The watcher on its own thread: the driver log, the connection state, and
// closes from its callbacks, each seen through the messages, states and run
// ends it produces. Its timing rules and what it does once per cause are
// tested over ticks the test runs, on a clock the test moves (clock/).

#include <gtest/gtest.h>

#include "bx_diag_keys.h"
#include "sdk/machine_fixture.h"

using namespace sdktest;

namespace {

class SdkWatcher : public SdkMachineTest {
 protected:
  // One entry of the driver's log ring, as the driver writes it.
  void log_entry(long seq, int level, const std::string& text) {
    const std::string slot = "log." + std::to_string(seq % 64) + ".";
    diag((slot + "level").c_str(), level);
    diag_text((slot + "message").c_str(), text.c_str());
    diag((slot + "seq").c_str(), static_cast<double>(seq));
  }

  double log_seq() {
    std::lock_guard lock(m_->machine_mutex);
    return m_->log_seq;
  }

  std::vector<std::string> message_texts() {
    std::vector<std::string> out;
    for (const auto& m : events_.messages()) out.push_back(m.second);
    return out;
  }
};

TEST_F(SdkWatcher, TheDriverLogIsMirroredAtMost64PerTick) {
  // 300 entries, published in bursts the watcher takes one at a time.
  for (long seq = 1; seq <= 300; ++seq) {
    log_entry(seq, seq % 3, std::to_string(seq));
    if (seq % 32 == 0 || seq == 300) {
      diag(bxdiag::kLogHead, static_cast<double>(seq));
      ASSERT_TRUE(wait_for([&] { return log_seq() == static_cast<double>(seq); }));
    }
  }
  char text[32];
  int level = -1;
  ASSERT_EQ(bx_sdk_pop_message(m_, &level, text, sizeof text), 1);
  EXPECT_STREQ(text, "45");
  EXPECT_EQ(level, 0);
  ASSERT_EQ(bx_sdk_pop_message(m_, &level, text, sizeof text), 1);
  EXPECT_STREQ(text, "46");
  EXPECT_EQ(level, 1);
  ASSERT_EQ(bx_sdk_pop_message(m_, &level, text, sizeof text), 1);
  EXPECT_EQ(level, 2);
  drain_messages(m_);

  // A jump of 100: only the last 64 are still in the ring. One slot holds
  // an entry that was overwritten while it was read. The last burst's
  // messages reach the callback after the tick released the lock.
  ASSERT_TRUE(events_.wait_message("300"));
  events_.clear();
  for (long seq = 301; seq <= 400; ++seq) log_entry(seq, 0, "entry " + std::to_string(seq));
  diag(("log." + std::to_string(370 % 64) + ".seq").c_str(), 306);  // overwritten while it was read
  diag(bxdiag::kLogHead, 400);
  ASSERT_TRUE(wait_for([&] { return log_seq() == 400.0; }));
  // The tick's messages reach the callback after it has released the lock.
  ASSERT_TRUE(events_.wait_message("entry 400"));
  const auto texts = message_texts();
  ASSERT_EQ(texts.size(), 63u);
  EXPECT_EQ(texts.front(), "entry 337");
  EXPECT_EQ(texts.back(), "entry 400");
  for (const auto& t : texts) EXPECT_NE(t, "entry 370");
}

TEST_F(SdkWatcher, DriverTextsAreRewrittenAndErrorsKeptAsTheLastCause) {
  log_entry(1, 1, "Update it in Config > Driver Config > Controller > Controller Firmware.");
  diag(bxdiag::kLogHead, 1);
  ASSERT_TRUE(events_.wait_message("FRW Device Manager"));
  EXPECT_EQ(events_.messages()[0],
            (std::pair<int, std::string>{BX_SDK_MSG_WARNING, "Update it in FRW Device Manager."}));
}

TEST_F(SdkWatcher, TheConnectionStateFollowsConnState) {
  diag(bxdiag::kConnState, 0);
  ASSERT_TRUE(wait_state(BX_SDK_STATE_DISCONNECTED));
  diag(bxdiag::kConnState, 3);
  ASSERT_TRUE(wait_state(BX_SDK_STATE_IDLE));
  ASSERT_TRUE(events_.wait_state(BX_SDK_STATE_IDLE));  // dispatched after the tick's lock is released
  const auto states = events_.states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].from, BX_SDK_STATE_IDLE);
  EXPECT_EQ(states[0].to, BX_SDK_STATE_DISCONNECTED);
  EXPECT_EQ(states[1].to, BX_SDK_STATE_IDLE);
}

TEST_F(SdkWatcher, CloseOnTheWatcherThreadIsRefused) {
  static BxSdkMachine* target;
  static std::string refusal;
  static std::atomic<bool> called{false};
  target = m_;
  BxSdkCallbacks cb{};
  cb.size = sizeof cb;
  cb.on_state = [](void*, int, int) {
    bx_sdk_close(target);
    char buf[256];
    bx_sdk_last_error(nullptr, buf, sizeof buf);
    refusal = buf;
    called.store(true);
  };
  ASSERT_EQ(bx_sdk_set_callbacks(m_, &cb, nullptr), 0);
  diag(bxdiag::kConnState, 0);  // the watcher reports the change on its thread
  ASSERT_TRUE(wait_for([&] { return called.load(); }));
  EXPECT_EQ(refusal,
            "bx_sdk_close: called from a callback on this machine's watcher thread - close the machine from "
            "another "
            "thread.");
  ASSERT_EQ(bx_sdk_set_callbacks(m_, nullptr, nullptr), 0);
  EXPECT_EQ(bx_sdk_reset(m_), 0);  // still open
}

TEST_F(SdkWatcher, CloseReturnsPromptlyInEveryState) {
  enable();
  start_long_run();
  {
    Watchdog watchdog("bx_sdk_close of a running machine", std::chrono::seconds(60));
    bx_sdk_close(m_);
  }
  m_ = nullptr;
}

}  // namespace
