// The example scripts shipped with the machine configuration run as written.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bx_diag_keys.h"
#include "bxcore/scripting_api.h"
#include "plc_fixture.h"
#include "scripting/macro_engine.h"

namespace {

using bxtest::eventually;
using bxtest::PlcTest;

std::filesystem::path examples() { return bxtest::fixture("../../examples"); }

// The example PLC counts the time the controller is online, a period a scan,
// and stops the machine when the E-Stop input (bound here) is pressed.
TEST_F(PlcTest, ExamplePlcCountsTheOnlineTimeAndStopsOnTheEstopInput) {
  const auto file = examples() / "plc.lua";
  ASSERT_EQ(bx_plc_load_file(&machine.interp, &machine.tp, file.c_str(), 10), 1) << bx_plc_last_error();
  ASSERT_EQ(bx_plc_start(), 1) << bx_plc_last_error();
  ASSERT_TRUE(reg_reaches("shop/OnlineSeconds", 0.03));
  // Offline, it counts no more: from the first scan that began after.
  machine.tp.io()->diag_set(bxdiag::kConnState, 0);
  const auto scans_after = [](uint64_t n) {
    const uint64_t from = bxAPI_plc_scan_count();
    return eventually([&] { return bxAPI_plc_scan_count() >= from + n; });
  };
  ASSERT_TRUE(scans_after(2));
  const double online = reg("shop/OnlineSeconds");
  ASSERT_TRUE(scans_after(3));
  EXPECT_EQ(reg("shop/OnlineSeconds"), online);

  set_point("pendant/EStopIn", 1);
  ASSERT_TRUE(eventually([&] { return machine.tp.estop_request(nullptr, nullptr, nullptr); }));
  std::string reason;
  machine.tp.estop_request(nullptr, nullptr, &reason);
  EXPECT_EQ(reason, "E-stop input pressed");
  EXPECT_EQ(bx_plc_running(), 1);
  EXPECT_EQ(bx_plc_error_count(), 0) << bx_plc_last_error();
}

TEST(ExampleMacros, ToolChangeTakesTheSelectedToolWhenTheOperatorConfirms) {
  bxtest::ScriptMachine machine;
  bxtest::CycleDriver driver(machine.tp);
  auto engine = BxMacroEngine::create(&machine.interp, &machine.tp, (examples() / "macros").c_str(), false);
  ASSERT_TRUE(engine->has_mcode(6));
  // The tool already in the spindle: nothing to do.
  ASSERT_TRUE(engine->run_mcode(6, 0, 0, 0, 0)) << bxAPI_last_macro_error();
  EXPECT_EQ(bxtest::lua_value(engine->lua(), "bx.reg_get(bx.reg_find('shop/ToolChanges'))"), "0.0");

  machine.interp.with_state_locked([&] { machine.interp.state().selected_tool = 4; });
  if (!machine.interp.run_line("M5").ok() || !machine.interp.run_line("G53 G0 Z0").ok()) {
    GTEST_SKIP() << "the interpreter runs no spindle codes or moves yet";
  }
  bxAPI_set_msgbox_handler([](const std::string&) { return false; });
  EXPECT_FALSE(engine->run_mcode(6, 0, 0, 0, 0));
  EXPECT_NE(std::string(bxAPI_last_macro_error()).find("tool change to T4 cancelled by the operator"),
            std::string::npos);
  bxAPI_set_msgbox_handler([](const std::string&) { return true; });
  EXPECT_TRUE(engine->run_mcode(6, 0, 0, 0, 0)) << bxAPI_last_macro_error();
  EXPECT_EQ(machine.interp.state().current_tool, 4);
  bxAPI_set_msgbox_handler(nullptr);
}

}  // namespace
