// The software E-Stop through libbrennix_sdk.so and the card driver, judged
// on the card's side: it switches every drive off however the host is held
// up, also while the machine closes and while a motor is enabled for tuning,
// and nothing that moves or arms reaches the card after it.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "bx_driver.h"
#include "sdk/machine.h"
#include "sdk/peer/card_machine.h"

namespace sdktest {
namespace {

using SdkEstopOnCard = CardMachineTest;

// What the card has seen of arms and motion, to compare before and after.
struct CardTally {
  uint64_t arms = 0;
  uint64_t vectors_while_disarmed = 0;
  uint64_t tune_moves = 0;
  bool drive_on = false;
  bool operator==(const CardTally&) const = default;
};

CardTally tally(const bx::simcard::SimCard& card) {
  CardTally t;
  card.inspect([&](const bx::simcard::CardCore& c) {
    t.arms = c.counters().arms;
    t.vectors_while_disarmed = c.state().motion.counters.vectors_while_disarmed;
    t.tune_moves = c.state().cycles.tune.moves;
    t.drive_on = c.state().drive_on;
  });
  return t;
}

void PrintTo(const CardTally& t, std::ostream* os) {
  *os << "{arms " << t.arms << ", vectors while disarmed " << t.vectors_while_disarmed << ", tune moves "
      << t.tune_moves << ", drive " << (t.drive_on ? "on" : "off") << "}";
}

bool drive_off(const bx::simcard::SimCard& card) {
  return card.wait_until([](const bx::simcard::CardCore& c) { return !c.state().drive_on; }, 10000);
}

// An on_state callback that keeps the thread it runs on until the test lets
// it go, as a program's dialog would; only the change to JOGGING is held.
struct HeldCallback {
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  bool holding = false;
  bool released = false;

  static void on_state(void* user, int, int to) {
    if (to != BX_SDK_STATE_JOGGING) return;
    auto* self = static_cast<HeldCallback*>(user);
    std::unique_lock<std::mutex> lock(self->mutex);
    self->holding = true;
    self->changed.notify_all();
    self->changed.wait(lock, [&] { return self->released; });
  }
  bool wait_holding() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return holding; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

// A jog's on_state callback holds the thread that started it; another
// thread closes the machine meanwhile, and while the close waits for that
// call a third E-Stops. The drives go off as the close begins, the E-Stop
// acts (as the header says, 0 while the close is under way), and after the
// disarm the card takes no vector and no arm.
TEST_F(SdkEstopOnCard, WhileACloseWaitsForACallbackTheDrivesAreOff) {
  open();
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }));
  enable_and_arm();
  HeldCallback held;
  BxSdkCallbacks callbacks{};
  callbacks.size = sizeof callbacks;
  callbacks.on_state = &HeldCallback::on_state;
  ASSERT_EQ(bx_sdk_set_callbacks(m_, &callbacks, &held), 0);
  // Let go whatever happens below: the close and the jog wait for it.
  struct ReleaseAtEnd {
    HeldCallback& h;
    ~ReleaseAtEnd() { h.release(); }
  } release_at_end{held};

  BxSdkMachine* const m = m_;
  auto jog = std::async(std::launch::async, [m] { return bx_sdk_jog_start(m, 0, 1, 100.0); });
  ASSERT_TRUE(held.wait_holding()) << "the jog reported no state change";
  ASSERT_TRUE(card_moving());
  const CardTally before = tally(*card_);
  ASSERT_TRUE(before.drive_on);

  m_ = nullptr;  // the close below takes it
  auto closing = std::async(std::launch::async, [m] { bx_sdk_close(m); });
  BxSdkStatus s{};
  s.size = sizeof s;
  // The close is under way once it refuses other calls.
  ASSERT_TRUE(wait_for([&] { return bx_sdk_get_status(m, &s) == BX_SDK_E_STATE; }));
  const bool off_by_close = drive_off(*card_);
  auto estop = std::async(std::launch::async, [m] { return bx_sdk_estop(m); });
  const bool returned = estop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool off = drive_off(*card_);
  const CardTally while_held = tally(*card_);

  held.release();
  EXPECT_EQ(jog.get(), BX_SDK_OK);
  closing.get();
  ASSERT_TRUE(returned) << "bx_sdk_estop waited for the close";
  EXPECT_EQ(estop.get(), BX_SDK_OK);
  EXPECT_TRUE(off_by_close) << "the close waited with the card armed";
  EXPECT_TRUE(off) << "the card stayed armed after the E-Stop";
  EXPECT_EQ(while_held, (CardTally{before.arms, before.vectors_while_disarmed, before.tune_moves, false}));
  EXPECT_EQ(tally(*card_), while_held) << "an arm or a vector reached the card after the disarm";
}

// The tuning exports of the card driver the machine loaded.
struct TuneExports {
  explicit TuneExports() {
    module =
        dlopen((std::string(BX_SDK_LIB_DIR) + "/drivers/tarvik_driver.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return;
    enable = reinterpret_cast<decltype(enable)>(dlsym(module, "bx_tarvik_tune_enable"));
    move = reinterpret_cast<decltype(move)>(dlsym(module, "bx_tarvik_tune_move"));
    status = reinterpret_cast<decltype(status)>(dlsym(module, "bx_tarvik_tune_status"));
  }
  ~TuneExports() {
    if (module != nullptr) dlclose(module);
  }
  bool loaded() const { return enable != nullptr && move != nullptr && status != nullptr; }

  void* module = nullptr;
  int (*enable)(BxTP*, int, int) = nullptr;
  int (*move)(BxTP*, int, double, double, double, int) = nullptr;
  int (*status)(BxTP*, int, PidTuneStatus*) = nullptr;
};

bool motor_enabled_on_card(const bx::simcard::SimCard& card, int motor) {
  return card.wait_until(
      [motor](const bx::simcard::CardCore& c) {
        return c.state().drive_on && ((c.state().enabled_mask >> motor) & 1u) != 0;
      },
      20000);
}

// With the machine disabled, motor 0 is enabled for tuning through the
// driver's own export. The E-Stop switches it off on the card, a test move
// after it is refused (the motor is no longer tuned), and only a new start
// of tuning enables it again.
TEST_F(SdkEstopOnCard, EndsTuningAndNoTestMoveFollows) {
  open();
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.state == BX_SDK_STATE_IDLE; }));
  TuneExports tune;
  ASSERT_TRUE(tune.loaded()) << dlerror();
  BxTP* const planner = m_->planner;
  uint64_t idle_outputs = 0;
  card_->inspect([&](const bx::simcard::CardCore& c) { idle_outputs = c.state().outputs; });
  // The tuner learns the card's motors in the first periods online.
  int rc = 0;
  ASSERT_TRUE(wait_for([&] { return (rc = tune.enable(planner, 0, 1)) != -2; })) << rc;
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(motor_enabled_on_card(*card_, 0)) << "tuning did not enable motor 0";
  const CardTally tuning = tally(*card_);
  ASSERT_TRUE(card_->wait_until(
      [&](const bx::simcard::CardCore& c) { return c.state().outputs != idle_outputs; }, 20000))
      << "no Enable output for the tuned motor";

  ASSERT_EQ(bx_sdk_estop(m_), 0) << machine_error(m_);
  EXPECT_TRUE(drive_off(*card_)) << "the E-Stop left motor 0 enabled for tuning";
  EXPECT_TRUE(card_->wait_until(
      [&](const bx::simcard::CardCore& c) { return c.state().outputs == idle_outputs; }, 20000))
      << "the Enable output stayed on";
  EXPECT_EQ(tune.move(planner, 0, 20.0, 10.0, 100.0, 0), -5);
  PidTuneStatus st{};
  ASSERT_EQ(tune.status(planner, 0, &st), 0);
  EXPECT_EQ(st.isTuned, 0);
  EXPECT_STREQ(st.text, "motor 0 disabled: the machine was disabled");
  EXPECT_EQ(tally(*card_), (CardTally{tuning.arms, tuning.vectors_while_disarmed, tuning.tune_moves, false}));

  ASSERT_EQ(tune.enable(planner, 0, 1), 0);
  EXPECT_TRUE(motor_enabled_on_card(*card_, 0)) << "tuning could not start again after the E-Stop";
  ASSERT_EQ(tune.enable(planner, 0, 0), 0);
  EXPECT_TRUE(drive_off(*card_));
}

}  // namespace
}  // namespace sdktest
