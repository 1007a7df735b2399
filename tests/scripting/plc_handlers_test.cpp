// PLC signal handlers: registration, sampling, debounce and edges.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "plc_fixture.h"
#include "scripting/plc_runtime.h"

namespace {

using bxtest::contains;
using bxtest::eventually;
using bxtest::PlcTest;
using bxtest::TraceLog;

// Tests signal handlers at two levels. The HandlerEdges tests feed samples and made-up nanosecond
// times straight to bx_accept_handler_sample, so edge and debounce results don't depend on real
// scans. The PlcTest ones load Lua source, start the runtime and watch registers that the script
// writes; since scans run asynchronously, they wait for a count to arrive before checking anything
// else. Handlers registered in PLC_Script_Init take effect at start, not at load.
constexpr int64_t kMs = 1'000'000;

BxSignalHandler handler(int kind, int debounce_ms = 0) {
  BxSignalHandler h;
  h.kind = kind;
  h.debounce_ms = debounce_ms;
  return h;
}

// A rising handler fires at once if the input is already on, and a falling one if it is already
// off. A change handler has nothing to compare with yet, so it stays quiet in either state.
TEST(HandlerEdges, FirstSampleFiresOnlyEdgeHandlersInTheirState) {
  struct Case {
    int kind;
    bool first;
    bool fires;
  };
  const Case cases[] = {
      {BxSignalHandler::rising, true, true},   {BxSignalHandler::rising, false, false},
      {BxSignalHandler::falling, false, true}, {BxSignalHandler::falling, true, false},
      {BxSignalHandler::change, true, false},  {BxSignalHandler::change, false, false},
  };
  for (const Case& c : cases) {
    BxSignalHandler h = handler(c.kind);
    EXPECT_EQ(bx_accept_handler_sample(h, c.first, 1 * kMs), c.fires) << c.kind << " " << c.first;
    // The same handler object is sampled again because it carries the accepted state from one call
    // to the next.
    EXPECT_FALSE(bx_accept_handler_sample(h, c.first, 2 * kMs)) << "no edge without a change";
  }
}

TEST(HandlerEdges, EachKindFiresOnItsEdge) {
  BxSignalHandler change = handler(BxSignalHandler::change);
  BxSignalHandler rising = handler(BxSignalHandler::rising);
  BxSignalHandler falling = handler(BxSignalHandler::falling);
  // Gives a first low sample, a rise, a steady high, a fall and a second rise, so each kind meets
  // both its own edge and the ones it must ignore.
  const bool samples[] = {false, true, true, false, true};
  std::string fired;
  int64_t t = kMs;
  for (bool s : samples) {
    fired += bx_accept_handler_sample(change, s, t) ? 'c' : '.';
    fired += bx_accept_handler_sample(rising, s, t) ? 'r' : '.';
    fired += bx_accept_handler_sample(falling, s, t) ? 'f' : '.';
    fired += ' ';
    t += 20 * kMs;
  }
  // One group per sample, in the order change, rising, falling. The first group has only f, from
  // the first-sample rule; the third is empty because the input stayed high; the fourth is c.f for
  // the fall.
  EXPECT_EQ(fired, "..f cr. ... c.f cr. ");
}

TEST(HandlerEdges, DebounceIgnoresShortPulsesAndWaitsForStability) {
  // 20 ms scans, 50 ms debounce; the input starts false.
  BxSignalHandler h = handler(BxSignalHandler::rising, 50);
  int64_t t = 1000 * kMs;
  EXPECT_FALSE(bx_accept_handler_sample(h, false, t));  // unstable yet
  // The last of these samples comes 60 ms after the first, past the 50 ms debounce, so low is the
  // settled state before the pulse begins.
  for (int i = 0; i < 3; ++i) bx_accept_handler_sample(h, false, t += 20 * kMs);
  // A 30 ms pulse (two scans high) never fires.
  EXPECT_FALSE(bx_accept_handler_sample(h, true, t += 20 * kMs));
  EXPECT_FALSE(bx_accept_handler_sample(h, true, t += 20 * kMs));
  EXPECT_FALSE(bx_accept_handler_sample(h, false, t += 20 * kMs));
  // Low returned at 1120 ms and the last of these samples is at 1180 ms, so low has settled again
  // and the next rise is timed from its own start.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(bx_accept_handler_sample(h, false, t += 20 * kMs));
  // Held: fires on the first scan at or after 50 ms of stability.
  const int64_t rose = t += 20 * kMs;
  EXPECT_FALSE(bx_accept_handler_sample(h, true, rose));
  EXPECT_FALSE(bx_accept_handler_sample(h, true, rose + 20 * kMs));
  EXPECT_FALSE(bx_accept_handler_sample(h, true, rose + 40 * kMs));
  // At 40 ms the input is still short of the 50 ms debounce, and the next scan comes at 60 ms, so
  // the debounce is in effect rounded up to a whole scan.
  EXPECT_TRUE(bx_accept_handler_sample(h, true, rose + 60 * kMs));
  EXPECT_FALSE(bx_accept_handler_sample(h, true, rose + 80 * kMs));
}

// Counts each handler's calls into registers test/<name>. The state goes
// first: a test that has seen the count may read the state at once.
const std::string kCounting = R"(
local function counter(name)
  local id = bx.reg_create("test/" .. name)
  return function(state)
    if state ~= nil then bx.reg_set(bx.reg_create("test/" .. name .. "State"), state) end
    bx.reg_set(id, bx.reg_get(id) + 1)
  end
end
)";

TEST_F(PlcTest, HandlersFireOnEdgesOfPointsAndSignals) {
  // Set before the start, so the rising handler finds the input on at its first sample and fires
  // without a transition.
  set_point("pendant/EStopIn", 1);
  ASSERT_EQ(load(kCounting + R"(
function PLC_Script_Init()
  bx.on_rising(bx.ISIG_ESTOP, counter("EstopRise"))
  bx.on_falling("pendant/CycleStart", counter("StartFall"))
  bx.on_change("pendant/CycleStart", counter("StartChange"))
  bx.on_change("pendant/CycleStart", counter("StartChange2"))
  bx.on_rising("shop/Count", counter("CountRise"), {debounce_ms = 0})
end
function PLC_Script_Scan() bx.reg_set(bx.reg_create("test/Scans"), 1) end
)"),
            1)
      << bx_plc_last_error();
  ASSERT_EQ(bx_plc_start(), 1) << bx_plc_last_error();
  ASSERT_TRUE(reg_reaches("test/EstopRise", 1));
  ASSERT_TRUE(reg_reaches("test/StartFall", 1));
  // The scan function runs after every handler of its scan has sampled: only
  // then may the point change, or the change handler's first sample sees it.
  ASSERT_TRUE(reg_reaches("test/Scans", 1));
  EXPECT_EQ(reg("test/StartChange"), 0.0) << "a change handler waits for a change";

  set_point("pendant/CycleStart", 1);
  // Wait for the count before reading StartChangeState: the script writes the state first, so a
  // count of 1 means the state is there.
  ASSERT_TRUE(reg_reaches("test/StartChange", 1));
  ASSERT_TRUE(reg_reaches("test/StartChange2", 1));
  EXPECT_EQ(reg("test/StartChangeState"), 1.0);
  set_point("shop/Count", std::nan(""));
  ASSERT_TRUE(reg_reaches("test/CountRise", 1)) << "NaN samples as on";
  set_point("pendant/CycleStart", 0);
  ASSERT_TRUE(reg_reaches("test/StartFall", 2));
  // The change handler runs after the falling one in the same scan.
  ASSERT_TRUE(reg_reaches("test/StartChange", 2));
  EXPECT_EQ(reg("test/StartChangeState"), 0.0);
  // The input stayed on throughout, so the one firing from the first sample is never repeated.
  EXPECT_EQ(reg("test/EstopRise"), 1.0);
}

TEST_F(PlcTest, RegistrationErrors) {
  struct Case {
    std::string init;
    std::string error;
  };
  const Case cases[] = {
      {"bx.on_change('Coolant Pump', print)", "unknown signal 'Coolant Pump'"},
      {"bx.on_change('pendant/Nope', print)", "Nope"},
      {"bx.on_rising('pendant/CycleStart', 5)", "bad argument #2 to 'on_rising'"},
      {"bx.on_falling('pendant/CycleStart', print, {debounce_ms = 2.5})",
       "number has no integer representation"},
      {"coroutine.wrap(function() bx.on_change('pendant/CycleStart', print) end)()",
       "bx.on_change: not the PLC's script"},
  };
  for (const Case& c : cases) {
    // Loading succeeds in every row because it only defines the functions; the bad registration
    // runs inside PLC_Script_Init, so the error appears at start.
    ASSERT_EQ(load("function PLC_Script_Init() " + c.init + " end function PLC_Script_Scan() end"), 1);
    EXPECT_EQ(bx_plc_start(), 0) << c.init;
    EXPECT_TRUE(contains(bx_plc_last_error(), c.error)) << c.init << ": " << bx_plc_last_error();
  }
}

// An unbound canonical signal is no error, unlike the unknown names in RegistrationErrors: the
// start succeeds and the note goes to the trace log.
TEST_F(PlcTest, ACanonicalSignalNotBoundIsAcceptedWithANote) {
  TraceLog log;
  ASSERT_EQ(
      load(
          "function PLC_Script_Init() bx.on_rising(bx.ISIG_PROBE, print) end function PLC_Script_Scan() end"),
      1);
  ASSERT_EQ(bx_plc_start(), 1) << bx_plc_last_error();
  EXPECT_TRUE(
      log.has("plc I bx.on_rising('Probe'): not bound in Config > I/O, so it will not fire until it is"));
}

// Each scan registers one more handler and then counts it. The 129th registration raises an error
// before the count is written, so Added stays at 128.
TEST_F(PlcTest, TheHandlerListHoldsAtMost128) {
  TraceLog log;
  ASSERT_EQ(load(R"(
local added = bx.reg_create("test/Added")
function PLC_Script_Scan()
  bx.on_change("pendant/CycleStart", function() end)
  bx.reg_set(added, bx.reg_get(added) + 1)
end)"),
            1);
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(eventually([] { return bx_plc_running() == 0; }));
  EXPECT_EQ(reg("test/Added"), 128.0);
  // Every scan past the limit fails the same way, and the PLC has stopped by the time ten errors
  // are counted.
  EXPECT_EQ(bx_plc_error_count(), 10);
  EXPECT_TRUE(contains(bx_plc_last_error(), "bx.on_change: too many signal handlers (128 at most)"));
}

// Both handlers watch the same point, and the failing one is registered first, so a count in
// Second shows that the error did not cut the scan's remaining handlers short.
TEST_F(PlcTest, AFailingHandlerDoesNotStopTheOthers) {
  TraceLog log;
  ASSERT_EQ(load(kCounting + R"(
function PLC_Script_Init()
  bx.on_rising("pendant/CycleStart", function() error("jammed") end)
  bx.on_rising("pendant/CycleStart", counter("Second"))
end
function PLC_Script_Scan() end
)"),
            1);
  set_point("pendant/CycleStart", 1);
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(reg_reaches("test/Second", 1));
  // Waited for separately, as the second handler's count alone does not say that the first one's
  // error has been recorded.
  ASSERT_TRUE(eventually([] { return bx_plc_error_count() >= 1; }));
  EXPECT_TRUE(contains(bx_plc_last_error(), "jammed"));
  bool warned = false;
  for (const auto& line : log.lines()) {
    warned |=
        line.rfind("plc W handler for 'pendant/CycleStart' failed: ", 0) == 0 && contains(line, "jammed");
  }
  EXPECT_TRUE(warned);
}

}  // namespace
