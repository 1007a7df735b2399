// Closing a machine while its scripts run: the interpreter's macro sits in a
// loop at the top level of its file, and the PLC script loops in
// PLC_Script_Init on another host thread. Both closing calls return, ending
// the scripts first.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "bxcore/bxcore.h"
#include "planner/planner.h"
#include "support/eventually.h"
#include "support/returns_within.h"
#include "support/temp_dir.h"

namespace {

bool register_reads(BxTP* tp, const char* path, double value) {
  return bxtest::eventually(
      [&] { return bxAPI_io_read(bxAPI_io_find_point_path(bxAPI_tp_io(tp), path, nullptr)) == value; });
}

TEST(MachineClose, ClosingTheMachineEndsItsScripts) {
  bxtest::TempDir dir;
  dir.write("macros/m120.lua",
            "bx.reg_set(bx.reg_create('test/Macro'), 1)\nwhile true do end\nfunction m120() end\n");
  const std::string plc = R"(
function PLC_Script_Init()
  bx.reg_set(bx.reg_create("test/Plc"), 1)
  while true do end
end
function PLC_Script_Scan() end
)";
  BxTP* tp = bxAPI_tp_create(BxTPConfig{});
  ASSERT_NE(tp, nullptr);
  // The motion driver's cycle, so that queued motion runs out.
  std::atomic<bool> cycling{true};
  std::thread driver([&] {
    BxMotorOutput out;
    while (cycling.load()) {
      tp->cycle_update(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto made = bxAPI_create(BxInterpConfig(), bx_tp_as_sink(tp));
  ASSERT_TRUE(made.ok());
  BxInterp* interp = made.value();
  bxAPI_init_lua_mcodes(interp, tp, (dir.path() / "macros").c_str(), false);
  bxAPI_interp_start(interp, tp);
  bxAPI_submit_line(interp, "M120");
  ASSERT_EQ(bx_plc_load_source(interp, tp, plc.data(), plc.size(), "plc.lua", 10), 1) << bx_plc_last_error();
  auto host = std::async(std::launch::async, [] { return bx_plc_start(); });
  ASSERT_TRUE(register_reads(tp, "test/Macro", 1));
  ASSERT_TRUE(register_reads(tp, "test/Plc", 1));

  EXPECT_TRUE(bxtest::returns_within(60, [&] { bxAPI_destroy(interp); }));
  ASSERT_EQ(host.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(host.get(), 0) << "PLC_Script_Init was ended";
  EXPECT_EQ(bx_plc_running(), 0);
  cycling.store(false);
  driver.join();
  EXPECT_TRUE(bxtest::returns_within(60, [&] { bxAPI_tp_destroy(tp); }));
}

}  // namespace
