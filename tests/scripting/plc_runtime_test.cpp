// The PLC runtime: loading, start and stop, the scan thread, its counters,
// disabling rules, reconnects and reloads.

#include <gtest/gtest.h>

#include <string>

#include "plc_fixture.h"
#include "support/returns_within.h"

namespace {

using bxtest::contains;
using bxtest::eventually;
using bxtest::PlcTest;
using bxtest::TraceLog;

// Counts scans into test/Scans; Init counts into test/Inits.
const std::string kCounter = R"(
local scans
function PLC_Script_Init()
  scans = bx.reg_create("test/Scans")
  inits = (inits or 0) + 1
  bx.reg_set(bx.reg_create("test/Inits"), inits)
end
function PLC_Script_Scan()
  bx.reg_set(scans, bx.reg_get(scans) + 1)
end
)";

TEST_F(PlcTest, ThePeriodIsKeptWithinItsBounds) {
  const std::pair<int, int> cases[] = {{0, 20}, {-7, 20}, {3, 5}, {5, 5}, {50, 50}, {5000, 1000}};
  for (const auto& [asked, used] : cases) {
    ASSERT_EQ(load(kCounter, asked), 1) << bx_plc_last_error();
    EXPECT_EQ(reg("core/plc/PeriodMs"), used) << asked;
  }
}

TEST_F(PlcTest, LoadFailuresNameTheCause) {
  struct Case {
    std::string source;
    std::string last_error;
    std::string trace;  // prefix of the warning
  };
  const Case cases[] = {
      {"function PLC_Script_Init() end", "cell.lua defines no PLC_Script_Scan() function",
       "plc W cell.lua defines no PLC_Script_Scan() function"},
      {"function PLC_Script_Scan( end", "cell.lua:1:", "plc W cannot load cell.lua: cell.lua:1:"},
      {"error('no wiring')", "cell.lua:1: no wiring", "plc W cell.lua failed to run: cell.lua:1: no wiring"},
  };
  for (const Case& c : cases) {
    TraceLog log;
    EXPECT_EQ(load(c.source), 0);
    EXPECT_TRUE(contains(bx_plc_last_error(), c.last_error)) << bx_plc_last_error();
    ASSERT_EQ(log.lines().size(), 1u) << c.source;
    EXPECT_EQ(log.lines()[0].rfind(c.trace, 0), 0u) << log.lines()[0];
    EXPECT_EQ(bx_plc_start(), 0) << "a failed load leaves nothing to start";
    EXPECT_STREQ(bx_plc_last_error(), "no PLC script loaded");
  }
  EXPECT_EQ(bx_plc_load_file(&machine.interp, &machine.tp, nullptr, 20), 0);
  EXPECT_STREQ(bx_plc_last_error(), "no PLC script path given");
  EXPECT_EQ(bx_plc_load_file(&machine.interp, &machine.tp, "/no/such/plc.lua", 20), 0);
  EXPECT_STREQ(bx_plc_last_error(), "cannot open /no/such/plc.lua");
  EXPECT_EQ(reg_text("core/plc/LastError"), "cannot open /no/such/plc.lua");
  bxtest::TempDir dir;
  EXPECT_EQ(bx_plc_load_file(&machine.interp, &machine.tp, dir.path().c_str(), 20), 0);
  EXPECT_EQ(bx_plc_last_error(), "cannot open " + dir.path().string() + " (is a directory)");
  // A pipe is refused at once, not waited in with the runtime's lock held.
  const auto pipe = dir.path() / "plc.lua";
  ASSERT_TRUE(bxtest::make_fifo(pipe));
  int loaded = 1;
  EXPECT_TRUE(bxtest::returns_within(
      10, [&] { loaded = bx_plc_load_file(&machine.interp, &machine.tp, pipe.c_str(), 20); },
      bxtest::free_reader_of(pipe)));
  EXPECT_EQ(loaded, 0);
  EXPECT_EQ(bx_plc_last_error(), "cannot open " + pipe.string() + " (is not a regular file)");
  EXPECT_EQ(bx_plc_load_source(&machine.interp, &machine.tp, nullptr, 0, "x", 20), 0);
  EXPECT_STREQ(bx_plc_last_error(), "no PLC script source given");
  EXPECT_EQ(bx_plc_supported(), 1);
}

TEST_F(PlcTest, ScansAtItsRateAndStopsCleanly) {
  ASSERT_EQ(load(kCounter, 5), 1);
  EXPECT_EQ(bx_plc_running(), 0);
  ASSERT_EQ(bx_plc_start(), 1) << bx_plc_last_error();
  EXPECT_EQ(bx_plc_start(), 1) << "starting a running PLC is a no-op";
  EXPECT_EQ(bx_plc_running(), 1);
  EXPECT_EQ(reg("core/plc/Running"), 1.0);
  ASSERT_TRUE(reg_reaches("test/Scans", 10));
  EXPECT_GE(bx_plc_last_scan_ms(), 0.0);
  bx_plc_stop();
  EXPECT_EQ(bx_plc_running(), 0);
  // Read once no scan runs: a scan between the two reads could give a last
  // scan longer than the worst one read before it.
  EXPECT_GE(reg("core/plc/ScanMaxMs"), reg("core/plc/ScanMs"));
  EXPECT_GT(reg("core/plc/ScanMs"), 0.0);
  EXPECT_EQ(reg("core/plc/Running"), 0.0);
  const double after_stop = reg("test/Scans");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(reg("test/Scans"), after_stop) << "no scan after the stop returned";
  // A second start runs Init again and scans on.
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(reg_reaches("test/Inits", 2));
}

TEST_F(PlcTest, AScanThatNeverEndsDoesNotHoldTheStop) {
  // A long period: the late-scan rule must not end the scan before the stop
  // does, however late this thread gets to it.
  ASSERT_EQ(load("function PLC_Script_Scan() started = true while true do end end", 1000), 1);
  ASSERT_EQ(bx_plc_start(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  bx_plc_stop();  // returns: the hook ends the endless scan
  EXPECT_EQ(bx_plc_running(), 0);
  EXPECT_EQ(bx_plc_error_count(), 0) << "a scan ended by a stop is no scan fault";
  EXPECT_STREQ(bx_plc_last_error(), "");
  ASSERT_EQ(bx_plc_start(), 1);
  bx_plc_unload();
  EXPECT_EQ(bx_plc_running(), 0);
}

TEST_F(PlcTest, TenFailedScansInARowDisableIt) {
  TraceLog log;
  ASSERT_EQ(load("function PLC_Script_Scan() error('sensor missing') end"), 1);
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(eventually([] { return bx_plc_running() == 0; }));
  EXPECT_EQ(bx_plc_error_count(), 10);
  EXPECT_EQ(reg("core/plc/Errors"), 10.0);
  EXPECT_EQ(reg("core/plc/Running"), 0.0);
  EXPECT_STREQ(bx_plc_last_error(), "cell.lua:1: sensor missing");
  EXPECT_EQ(log.count("plc W PLC_Script_Scan() failed: cell.lua:1: sensor missing"), 10);
  EXPECT_EQ(log.lines().back(),
            "plc W disabled after 10 consecutive scan errors — fix the script and reload the profile");
}

TEST_F(PlcTest, OneFailingScanBetweenGoodOnesNeverDisablesIt) {
  ASSERT_EQ(load(R"(
local n = 0
local id = bx.reg_create("test/Scans")
function PLC_Script_Scan()
  n = n + 1
  bx.reg_set(id, n)
  if n % 3 == 0 then error("every third") end
end)"),
            1);
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(reg_reaches("test/Scans", 40));
  EXPECT_EQ(bx_plc_running(), 1);
  EXPECT_GE(bx_plc_error_count(), 13);
}

TEST_F(PlcTest, FiftyLateScansInARowDisableIt) {
  TraceLog log;
  // Each scan keeps the processor busy for 8 ms of a 5 ms period.
  ASSERT_EQ(
      load("function PLC_Script_Scan() local t = os.clock() while os.clock() - t < 0.008 do end end", 5), 1);
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(eventually([] { return bx_plc_running() == 0; }));
  // os.clock counts the whole process's processor time, so on a busy machine
  // a scan can end inside its period and restart the run of fifty.
  EXPECT_GE(bx_plc_overrun_count(), 50);
  EXPECT_EQ(reg("core/plc/Overruns"), static_cast<double>(bx_plc_overrun_count()));
  const std::string error = bx_plc_last_error();
  EXPECT_EQ(error.rfind("disabled — 50 consecutive scans overran the 5 ms period (last ", 0), 0u) << error;
  EXPECT_TRUE(contains(error, " ms). The script cannot finish in time; shorten it or raise the period."));
  int notes = 0;
  for (const auto& line : log.lines())
    notes += line.rfind("plc W scan overran its period — ", 0) == 0 ? 1 : 0;
  EXPECT_GE(notes, 1);
  EXPECT_LE(notes, 3) << "at most one note every 5 s";
  EXPECT_TRUE(contains(log.lines().front(), " ms budget (1 in a row). The PLC is now running slower"));
}

// A scan that runs past its period is counted late while it runs; the last
// scan time stays that of the last scan that ended until it ends.
TEST_F(PlcTest, TheLastScanTimeIsThatOfTheLastScanThatEnded) {
  ASSERT_EQ(load(R"(
local hold = bx.reg_create("test/Hold")
local held = bx.reg_create("test/Held")
local seen = bx.reg_create("test/Seen")
local last = bx.reg_find("core/plc/ScanMs")
function PLC_Script_Scan()
  bx.reg_set(seen, bx.reg_get(last))
  bx.reg_set(held, 1)
  while bx.reg_get(hold) ~= 0 do end
  bx.reg_set(held, 0)
end)",
                 1000),
            1);
  set_point("test/Hold", 1);
  ASSERT_EQ(bx_plc_start(), 1);
  // The first scan is held: counted late once its period has passed, and no
  // scan has ended yet.
  ASSERT_TRUE(reg_reaches("core/plc/Overruns", 1));
  EXPECT_EQ(reg("test/Held"), 1.0);
  EXPECT_EQ(bx_plc_last_scan_ms(), 0.0);
  EXPECT_EQ(reg("core/plc/ScanMs"), 0.0);
  EXPECT_GE(reg("core/plc/ScanMaxMs"), 1000.0) << "the worst notes the scan under way";
  set_point("test/Hold", 0);
  // The next scan finds the held one's whole time as the last.
  EXPECT_TRUE(reg_reaches("test/Seen", 1000.0)) << reg("test/Seen");
}

TEST_F(PlcTest, HandlersComeFromInitOnly) {
  ASSERT_EQ(load(R"(
local fired = bx.reg_create("test/Fired")
bx.on_rising("pendant/CycleStart", function() bx.reg_set(fired, bx.reg_get(fired) + 100) end)
function PLC_Script_Init()
  bx.on_rising("pendant/CycleStart", function() bx.reg_set(fired, bx.reg_get(fired) + 1) end)
end
function PLC_Script_Scan() end)"),
            1);
  set_point("pendant/CycleStart", 1);
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(reg_reaches("test/Fired", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reg("test/Fired"), 1.0);
}

TEST_F(PlcTest, AReconnectRunsInitAgainWithFreshHandlers) {
  TraceLog log;
  ASSERT_EQ(load(kCounter + R"(
local base_init = PLC_Script_Init
function PLC_Script_Init()
  base_init()
  local hits = bx.reg_create("test/Hits")
  bx.on_change("pendant/CycleStart", function() bx.reg_set(hits, bx.reg_get(hits) + 1) end)
end)"),
            1);
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(reg_reaches("test/Scans", 3));
  bx_plc_driver_reconnected();
  ASSERT_TRUE(reg_reaches("test/Inits", 2));
  EXPECT_TRUE(log.has("plc I driver reconnected — re-running PLC_Script_Init()"));
  // Let the new handler take its first sample (off) before the input changes.
  ASSERT_TRUE(reg_reaches("test/Scans", reg("test/Scans") + 2));
  set_point("pendant/CycleStart", 1);
  ASSERT_TRUE(reg_reaches("test/Hits", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reg("test/Hits"), 1.0) << "the handler of the first Init is gone";
}

TEST_F(PlcTest, ReloadLoadsTheRememberedFileOrText) {
  const auto file = bxtest::fixture("scripting/plc/counter.lua");
  ASSERT_EQ(bx_plc_load_file(&machine.interp, &machine.tp, file.c_str(), 5), 1) << bx_plc_last_error();
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(reg_reaches("test/Scans", 2));
  bx_plc_unload();
  EXPECT_EQ(bx_plc_start(), 0);
  ASSERT_EQ(bx_plc_reload(), 1) << bx_plc_last_error();
  EXPECT_EQ(bx_plc_running(), 1);
  EXPECT_EQ(reg("test/Inits"), 1.0) << "a reload starts from a fresh state";

  ASSERT_EQ(load("local id = bx.reg_create('test/Text') function PLC_Script_Scan() bx.reg_set(id, 7) end"),
            1);
  EXPECT_EQ(bx_plc_running(), 0) << "loading stops the running script first";
  ASSERT_EQ(bx_plc_reload(), 1);
  ASSERT_TRUE(eventually([&] { return reg("test/Text") == 7.0; }));
}

TEST_F(PlcTest, AForgottenMachineIsNeverReloaded) {
  ASSERT_EQ(load(kCounter), 1);
  ASSERT_EQ(bx_plc_start(), 1);
  bx_scripting_forget_machine(&machine.tp, nullptr);
  EXPECT_EQ(bx_plc_running(), 0);
  EXPECT_EQ(bx_plc_reload(), 0);
  EXPECT_STREQ(bx_plc_last_error(), "the machine of the PLC script was closed — load the script again");
}

TEST_F(PlcTest, CountersAndLastErrorReachTheRegistersWhileItRuns) {
  ASSERT_EQ(load("local n = 0 function PLC_Script_Scan() n = n + 1 if n == 2 then error('once') end end"), 1);
  ASSERT_EQ(bx_plc_start(), 1);
  ASSERT_TRUE(eventually([&] { return reg("core/plc/Errors") == 1.0; }));
  EXPECT_EQ(reg_text("core/plc/LastError"), "cell.lua:1: once");
  // The host reads while the scan thread writes.
  for (int i = 0; i < 200; ++i) {
    (void)bx_plc_last_error();
    (void)bx_plc_last_scan_ms();
    (void)reg_text("core/plc/LastError");
  }
  bx_plc_create_registers(&machine.tp);
  EXPECT_EQ(reg_text("core/plc/LastError"), "");
}

}  // namespace
