// M-code scripts called from G-code lines through the interpreter's hooks.

#include <gtest/gtest.h>

#include <string>

#include "bxcore/scripting_api.h"
#include "script_fixture.h"
#include "scripting/machine_lifetime.h"

namespace {

class McodeFromGcode : public ::testing::Test {
 protected:
  void SetUp() override {
    bxAPI_init_lua_mcodes(&machine.interp, &machine.tp, folder.macros().c_str(), false);
  }
  void TearDown() override { bx_scripting_forget_machine(&machine.tp, &machine.interp); }

  bxtest::ScriptFolder folder;
  bxtest::ScriptMachine machine;
  bxtest::CycleDriver driver{machine.tp};
};

TEST_F(McodeFromGcode, AScriptGetsTheBlocksWords) {
  const auto result = machine.interp.run_line("M109 P1.5 R3");
  ASSERT_TRUE(result.ok()) << result.error().message;
  BxIO& io = *machine.tp.io();
  EXPECT_EQ(io.find_point_path("test/P")->read(), 1.5);
  EXPECT_EQ(io.find_point_path("test/Q")->read(), 0.0) << "an absent word is 0";
  EXPECT_EQ(io.find_point_path("test/R")->read(), 3.0);
  EXPECT_EQ(io.read_text(io.find_point_path("test/Given")), "PR");
}

TEST_F(McodeFromGcode, AFailingScriptFailsTheBlockWithItsError) {
  const auto result = machine.interp.run_line("M102 P0");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message.rfind("M102 macro failed: ", 0), 0u) << result.error().message;
  EXPECT_TRUE(bxtest::contains(result.error().message, "m102.lua:3: P must be at least 1"));
}

TEST_F(McodeFromGcode, AnMCodeWithoutAScriptIsUnhandled) {
  const auto result = machine.interp.run_line("M150");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(bxtest::contains(result.error().message, "Unhandled M-code M150")) << result.error().message;
}

}  // namespace
