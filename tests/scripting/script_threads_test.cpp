// Scripts on several threads at once: a macro changing the interpreter's
// state while the PLC reads it, and host threads driving the PLC together.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plc_fixture.h"
#include "scripting/macro_engine.h"

namespace {

using bxtest::eventually;
using bxtest::PlcTest;

// The macro thread and the PLC scan touch the same interpreter fields: m300 rewrites the current
// tool 50 times per call while the scan reads tool, axis position and units.
TEST_F(PlcTest, AMacroAndThePlcShareTheInterpreterSafely) {
  bxtest::CycleDriver driver(machine.tp);
  bxtest::TempDir dir;
  dir.write("macros/m300.lua", "function m300(p) for i = 1, 50 do bx.tool_set_current(p + i) end end\n");
  auto engine = BxMacroEngine::create(&machine.interp, &machine.tp, (dir.path() / "macros").c_str(), false);
  ASSERT_EQ(load(R"(
local seen = bx.reg_create("test/Seen")
function PLC_Script_Scan()
  bx.reg_set(seen, bx.tool_get_current() + bx.axis_get_pos(0) + bx.units())
end)",
                 5),
            1);
  ASSERT_EQ(bx_plc_start(), 1);
  // Parameter i arrives as p, so each call steps the tool from i + 1 to i + 50.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(engine->run_mcode(300, i, 0, 0, 0)) << bxAPI_last_macro_error();
  // The last call has i = 39, so the loop in m300 ends on tool 39 + 50 = 89.
  EXPECT_EQ(machine.interp.state().current_tool, 39 + 50);
  // The scan publishes its sum in its own time, so the register is polled. Tool 89 plus the 21
  // that position and units add makes 110, which shows that a scan saw the final tool.
  ASSERT_TRUE(eventually([&] { return reg("test/Seen") == 39 + 50 + 21; }));
}

TEST_F(PlcTest, HostThreadsMayDriveThePlcTogether) {
  const std::string source = R"(
local n = bx.reg_create("test/Scans")
function PLC_Script_Init() bx.on_change("pendant/CycleStart", function() end) end
function PLC_Script_Scan() bx.reg_set(n, bx.reg_get(n) + 1) end)";
  ASSERT_EQ(load(source), 1);
  std::atomic<bool> done{false};
  std::vector<std::thread> hosts;
  // Start, reconnect and stop run here while the second thread reloads, so a reload can fall
  // between any two of these calls.
  hosts.emplace_back([&] {
    for (int i = 0; i < 30; ++i) {
      bx_plc_start();
      bx_plc_driver_reconnected();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      bx_plc_stop();
    }
  });
  hosts.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      bx_plc_reload();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The status getters and register creation repeat until done is set, so they overlap the starts,
  // stops and reloads of the other two threads.
  hosts.emplace_back([&] {
    while (!done.load()) {
      (void)bx_plc_running();
      (void)bx_plc_last_error();
      (void)bx_plc_error_count();
      (void)bx_plc_overrun_count();
      (void)bx_plc_last_scan_ms();
      bx_plc_create_registers(&machine.tp);
    }
  });
  hosts[0].join();
  hosts[1].join();
  // Set only after both driving threads have ended; joining the third thread before this would
  // wait forever.
  done.store(true);
  hosts[2].join();
  EXPECT_EQ(bx_plc_error_count(), 0) << bx_plc_last_error();
  // The race may leave the PLC stopped, so a last reload from one thread must succeed, and the
  // counter must then reach 3 to show that scans run.
  ASSERT_EQ(bx_plc_reload(), 1) << bx_plc_last_error();
  ASSERT_TRUE(eventually([&] { return reg("test/Scans") >= 3; }));
}

}  // namespace
