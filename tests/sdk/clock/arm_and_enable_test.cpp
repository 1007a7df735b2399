// The arm watch and the enable's settle window, at their edges on a clock
// the test moves: the controller has until 3.2 s after an enable to arm, a
// dropped arm is acted on at the next tick and names a driver error under
// 10 s old, a fault only keeps the arm message back, and once the arm was
// seen an enable waits 0.7 s after the last change.

#include <gtest/gtest.h>

#include "bx_diag_keys.h"
#include "sdk/clock/stepped_machine.h"
#include "sdk/watcher.h"

using namespace sdkclock;

namespace {

using Signals = std::vector<std::pair<int, uint64_t>>;

const char kNoArmMessage[] =
    "Machine disabled - the controller did not arm (or dropped the arm). See the earlier messages for the "
    "cause.";

class SdkArmClock : public SdkClockTest {};

TEST_F(SdkArmClock, AControllerThatDoesNotArmIsDisabledJustAfterTheDeadline) {
  machine().driver().clear_signals();
  ASSERT_EQ(bx_sdk_enable(m(), 1), 0) << sdktest::machine_error(m());
  machine().diag(bxdiag::kSysArmed, 0);
  for (int64_t t : {ms(50), ms(3199), ms(3200)}) {
    tick_at(start_ + t);
    EXPECT_TRUE(machine().enabled()) << t / 1'000'000 << " ms";
  }
  EXPECT_TRUE(machine().events().messages().empty());
  tick_at(start_ + ms(3200) + 1);
  EXPECT_FALSE(machine().enabled());
  EXPECT_EQ(machine().driver().signals(), (Signals{{1, 1}, {1, 0}}));
  EXPECT_EQ(machine().events().messages(),
            (std::vector<std::pair<int, std::string>>{{BX_SDK_MSG_ERROR, kNoArmMessage}}));
}

TEST_F(SdkArmClock, AFaultReportsItselfInsteadOfTheArmMessage) {
  ASSERT_EQ(bx_sdk_enable(m(), 1), 0);
  machine().diag(bxdiag::kSysArmed, 0);
  machine().diag_text(bxdiag::kSysFaultCause, "drive X reports an overcurrent");
  machine().diag(bxdiag::kSysFault, 1);
  tick_at(start_ + ms(50));
  EXPECT_FALSE(machine().enabled());
  // Well past the arm deadline: still the fault's message alone.
  for (int64_t t = ms(100); t <= ms(3500); t += ms(50)) tick_at(start_ + t);
  EXPECT_EQ(machine().message_texts(),
            std::vector<std::string>{"Controller safety fault: drive X reports an overcurrent"});
}

// The fault was reported once; a later enable whose arm the card refuses or
// never answers is undone at the deadline all the same, without a word.
TEST_F(SdkArmClock, AfterAFaultAnEnableThatDoesNotArmIsUndoneSilentlyAtTheDeadline) {
  ASSERT_EQ(bx_sdk_enable(m(), 1), 0);
  machine().diag(bxdiag::kSysArmed, 0);
  machine().diag_text(bxdiag::kSysFaultCause, "drive X reports an overcurrent");
  machine().diag(bxdiag::kSysFault, 1);
  tick_at(start_ + ms(50));
  ASSERT_FALSE(machine().enabled());
  machine().driver().clear_signals();

  const int64_t enabled_at = start_ + ms(1000);
  at(enabled_at);
  ASSERT_EQ(bx_sdk_enable(m(), 1), 0) << sdktest::machine_error(m());
  for (int64_t t = ms(50); t <= ms(3200); t += ms(50)) {
    tick_at(enabled_at + t);
    ASSERT_TRUE(machine().enabled()) << t / 1'000'000 << " ms";
  }
  tick_at(enabled_at + ms(3200) + 1);
  EXPECT_FALSE(machine().enabled());
  EXPECT_EQ(bx_sdk_mdi(m(), "G0 X1"), BX_SDK_E_STATE);
  EXPECT_EQ(machine().driver().signals(), (Signals{{1, 1}, {1, 0}}));
  EXPECT_EQ(machine().message_texts(),
            std::vector<std::string>{"Controller safety fault: drive X reports an overcurrent"});
}

// The arm was seen, then dropped long before the deadline: the next tick
// disables, naming the driver's last error while it is under 10 s old.
TEST(SdkArmDropClock, ADroppedArmIsActedOnAtTheNextTickAndNamesAFreshCause) {
  struct Case {
    int64_t error_age;
    const char* arm_message;
  };
  const Case cases[] = {
      {ms(50),
       "Machine disabled - the controller did not arm (or dropped the arm): Drive Y: following error"},
      {ms(10'000) - 1,
       "Machine disabled - the controller did not arm (or dropped the arm): Drive Y: following error"},
      {ms(10'000), kNoArmMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_age);
    bxtest::ManualClock clock;
    SteppedMachine machine(clock);
    const int64_t start = clock.nowNs();
    auto tick_at = [&](int64_t t) {
      clock.setNs(start + t);
      bx::sdk::run_watcher_tick(machine.get());
    };
    ASSERT_EQ(bx_sdk_enable(machine.get(), 1), 0);
    machine.diag(bxdiag::kSysArmed, 1);
    tick_at(ms(50));
    machine.log_entry(1, 2, "Drive Y: following error");
    tick_at(ms(100));
    machine.diag(bxdiag::kSysArmed, 0);
    tick_at(ms(100) + c.error_age);
    EXPECT_FALSE(machine.enabled());
    EXPECT_EQ(machine.message_texts(), (std::vector<std::string>{"Drive Y: following error", c.arm_message}));
  }
}

TEST_F(SdkArmClock, OnceTheArmIsSeenAnEnableWaits700MsAfterTheLastChange) {
  machine().driver().clear_signals();
  ASSERT_EQ(bx_sdk_enable(m(), 1), 0);
  machine().diag(bxdiag::kSysArmed, 1);
  tick_at(start_ + ms(50));
  at(start_ + ms(100));
  ASSERT_EQ(bx_sdk_enable(m(), 0), 0);
  at(start_ + ms(799));
  EXPECT_EQ(bx_sdk_enable(m(), 1), BX_SDK_E_BUSY);
  EXPECT_EQ(sdktest::machine_error(m()), "Enable is still taking effect - try again in a moment.");
  EXPECT_FALSE(machine().enabled());
  at(start_ + ms(800));
  EXPECT_EQ(bx_sdk_enable(m(), 1), 0) << sdktest::machine_error(m());
  EXPECT_TRUE(machine().enabled());
  EXPECT_EQ(machine().driver().signals(), (Signals{{1, 1}, {1, 0}, {1, 1}}));
}

}  // namespace
