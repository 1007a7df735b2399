// The card's hard-limit watch, tick by tick: a limit trips the drive when it
// becomes active on an enabled motor, never for a switch that was already
// active when the card learnt of it, however the datagrams and the ticks fall.

#include <gtest/gtest.h>

#include "card_client.h"
#include "card_core.h"
#include "no_outbox.h"

namespace bx::simcard {
namespace {

using simtest::AxisCfg;
using simtest::Bytes;

constexpr uint32_t kSession = 0x1235;
constexpr int kLimitInput = 9;  // wired active low: a released switch reads 1

// A card driven by hand: datagrams and ticks in exactly the order a test
// gives, as the card's worker may meet them on a busy machine.
class LimitCard {
 public:
  LimitCard() : card_(SimCardConfig{}, &outbox_) {
    register_all_areas(card_);
    deliver(simtest::set_session_id(kSession, 5));
  }

  void deliver(const Bytes& bytes) {
    Datagram d;
    d.data = bytes.data();
    d.size = bytes.size();
    card_.receive(d, 0);
  }
  void configure_motor_with_limit() {
    AxisCfg a;
    a.motor = 1;
    a.output_id = 1;
    a.limit_hi = static_cast<int16_t>(0x8000 | kLimitInput);
    deliver(simtest::axis_cfg(a));
  }
  void arm() { deliver(simtest::enable_drive(true, kSession, 0x3)); }
  void set_switch(bool active) {
    uint32_t& word = card_.state().inputs[0];
    const uint32_t bit = 1u << kLimitInput;
    word = active ? (word & ~bit) : (word | bit);
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) card_.run_tick();
  }
  bool drive_on() const { return card_.state().drive_on; }
  const CardCore& core() const { return card_; }

 private:
  NoOutbox outbox_;
  CardCore card_;
};

TEST(SimCardHardLimit, ASwitchActiveBeforeTheArmDoesNotTripIt) {
  struct Case {
    const char* name;
    int ticks_between;  // card ticks between the axis configuration and the arm
  };
  for (const Case& c : {Case{"arm within the configuration's tick", 0}, Case{"arm ticks later", 3}}) {
    SCOPED_TRACE(c.name);
    LimitCard card;
    card.set_switch(true);
    card.configure_motor_with_limit();
    card.ticks(c.ticks_between);
    card.arm();
    ASSERT_TRUE(card.drive_on());
    card.ticks(5);
    EXPECT_TRUE(card.drive_on());
    EXPECT_EQ(card.core().counters().disarms, 0u);
    EXPECT_TRUE(card.core().violation_texts().empty());
  }
}

TEST(SimCardHardLimit, ASwitchThatBecomesActiveWhileArmedTripsIt) {
  struct Case {
    const char* name;
    bool active_at_configuration;
  };
  for (const Case& c : {Case{"released throughout", false}, Case{"active, then released", true}}) {
    SCOPED_TRACE(c.name);
    LimitCard card;
    card.set_switch(c.active_at_configuration);
    card.configure_motor_with_limit();
    card.set_switch(false);
    card.arm();
    card.ticks(2);
    ASSERT_TRUE(card.drive_on());
    card.set_switch(true);
    card.ticks(1);
    EXPECT_FALSE(card.drive_on());
    EXPECT_EQ(card.core().counters().disarms, 1u);
  }
}

}  // namespace
}  // namespace bx::simcard
