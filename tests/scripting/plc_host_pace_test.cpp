// PLC scans paced by the host's clock (a host running its machine in
// simulated time): a scan at the start and one each period of the host's
// time, every scan due having run when the host's call returns, handlers
// debounced on that clock, and no host call held for ever by a scan.

#include <gtest/gtest.h>

#include <string>

#include "plc_fixture.h"
#include "support/returns_within.h"

namespace plc_host_pace {

using bxtest::PlcTest;

constexpr int64_t kMs = 1'000'000;

class PlcHostPaceTest : public PlcTest {
 protected:
  PlcHostPaceTest() { bxAPI_plc_pace_by_host(true); }
  ~PlcHostPaceTest() override {
    bx_plc_unload();
    bxAPI_plc_pace_by_host(false);
  }
  // The host's clock only goes forward across the tests of the process.
  static int64_t origin() {
    static int64_t next = 0;
    next += 3600'000 * kMs;
    return next;
  }
};

// Counts scans; a debounced rising handler on the cycle-start button counts
// its firings and notes the scan it fired in.
const std::string kScript = R"(
local scans, fired, fired_at
function PLC_Script_Init()
  scans = bx.reg_create("test/Scans")
  fired = bx.reg_create("test/Fired")
  fired_at = bx.reg_create("test/FiredAtScan")
  bx.on_rising("pendant/CycleStart", function()
    bx.reg_set(fired, bx.reg_get(fired) + 1)
    bx.reg_set(fired_at, bx.reg_get(scans) + 1)
  end, { debounce_ms = 30 })
end
function PLC_Script_Scan()
  bx.reg_set(scans, bx.reg_get(scans) + 1)
end
)";

TEST_F(PlcHostPaceTest, ScansFollowTheHostsClock) {
  const int64_t t0 = origin();
  bxAPI_plc_host_time(t0);
  ASSERT_EQ(load(kScript, 20), 1) << bx_plc_last_error();
  ASSERT_EQ(bx_plc_start(), 1) << bx_plc_last_error();
  bxAPI_plc_host_time(t0);
  EXPECT_EQ(reg("test/Scans"), 1) << "one scan at the start";
  // The host's clock in steps of 1 ms: a scan at every 20 ms of it, each
  // done before the call returns, none before its time.
  for (int ms = 1; ms <= 200; ++ms) {
    bxAPI_plc_host_time(t0 + ms * kMs);
    ASSERT_EQ(reg("test/Scans"), 1 + ms / 20) << "at " << ms << " ms";
  }
  EXPECT_EQ(bxAPI_plc_scan_count(), 11u);
  // The button pressed after the scan at 200 ms: the scan at 220 ms sees it
  // first, and the debounce's 30 ms have passed on the host's clock by the
  // scan at 260 ms, the 14th.
  set_point("pendant/CycleStart", 1);
  for (int ms = 201; ms <= 300; ++ms) bxAPI_plc_host_time(t0 + ms * kMs);
  EXPECT_EQ(reg("test/Fired"), 1);
  EXPECT_EQ(reg("test/FiredAtScan"), 14);
  EXPECT_EQ(reg("test/Scans"), 16);
  EXPECT_EQ(bx_plc_running(), 1);
  EXPECT_EQ(bx_plc_error_count(), 0) << bx_plc_last_error();

  // Stopped, the PLC no longer scans, and the host's clock moves freely.
  bx_plc_stop();
  EXPECT_TRUE(bxtest::returns_within(30, [&] { bxAPI_plc_host_time(t0 + 400 * kMs); }));
  EXPECT_EQ(reg("test/Scans"), 16);
}

// A scan that never ends holds the host's call only until the late-scan rule
// (on this computer's clock) ends the PLC: the host is never held for ever.
TEST_F(PlcHostPaceTest, AScanThatNeverEndsDoesNotHoldTheHost) {
  const int64_t t0 = origin();
  bxAPI_plc_host_time(t0);
  ASSERT_EQ(load("n = 0\nfunction PLC_Script_Scan() n = n + 1 if n == 3 then while true do end end end", 5),
            1)
      << bx_plc_last_error();
  ASSERT_EQ(bx_plc_start(), 1) << bx_plc_last_error();
  EXPECT_TRUE(bxtest::returns_within(60, [&] {
    for (int ms = 0; ms <= 20; ++ms) bxAPI_plc_host_time(t0 + ms * kMs);
  }));
  EXPECT_EQ(bx_plc_running(), 0);
  EXPECT_EQ(bxAPI_plc_scan_count(), 3u) << "the runaway third scan ended the PLC";
}

}  // namespace plc_host_pace
