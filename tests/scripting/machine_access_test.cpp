// The member checks pick up the interpreter's hooks and macro block and the
// planner's mailbox and driver position once those classes carry them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interp/block.h"
#include "scripting/machine_access_members.h"

namespace {

struct InterpWithHooks {
  BxMcodeExistsHook mcode_exists;
  BxMcodeRunHook mcode_run;
  const BxBlock* macro_block = nullptr;
  int locked_calls = 0;
  template <typename F>
  decltype(auto) with_state_locked(F&& f) {
    ++locked_calls;
    return f();
  }
};

struct PlannerWithMailbox {
  std::vector<std::pair<int, std::string>> posted;
  BxPose driver;
  bool post_host_cmd(int code, const char* text) {
    if (posted.size() >= 16) return false;
    posted.emplace_back(code, text);
    return true;
  }
  BxPose driver_position() const { return driver; }
};

struct PlannerWithout {};

TEST(MachineAccess, HooksGoIntoTheInterpretersOwnMembers) {
  InterpWithHooks interp;
  bx::scripting::install_hooks(
      &interp, [](int m) { return m == 6; },
      [](int m, double p, double, double, double) { return m == 6 && p == 1.0; });
  ASSERT_TRUE(interp.mcode_exists && interp.mcode_run);
  EXPECT_TRUE(interp.mcode_exists(6));
  EXPECT_TRUE(interp.mcode_run(6, 1, 0, 0, 0));
  EXPECT_GE(interp.locked_calls, 1) << "replaced between program lines";
  BxMcodeExistsHook exists;
  BxMcodeRunHook run;
  bx::scripting::installed_hooks(&interp, &exists, &run);
  EXPECT_TRUE(exists && exists(6));
}

TEST(MachineAccess, MacroBlockWordsAreReadWhileAScriptRuns) {
  InterpWithHooks interp;
  EXPECT_FALSE(bx::scripting::block_has_word(&interp, 'P')) << "outside a script call";
  BxBlock block;
  block.words.push_back(BxWord{'M', 101.0, true});
  block.words.push_back(BxWord{'P', 2.0, true});
  interp.macro_block = &block;
  EXPECT_TRUE(bx::scripting::block_has_word(&interp, 'P'));
  EXPECT_FALSE(bx::scripting::block_has_word(&interp, 'Q'));
}

TEST(MachineAccess, MailboxAndDriverPositionWhenThePlannerHasThem) {
  PlannerWithMailbox tp;
  tp.driver.y = 3.5;
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(bx::scripting::post_host_command(&tp, 1, ""));
  EXPECT_FALSE(bx::scripting::post_host_command(&tp, 1, "")) << "the seventeenth is refused";
  EXPECT_EQ(bx::scripting::driver_position(&tp).y, 3.5);
  PlannerWithout bare;
  EXPECT_FALSE(bx::scripting::post_host_command(&bare, 5, "G0 X0"));
  EXPECT_EQ(bx::scripting::driver_position(&bare).y, 0.0);
}

}  // namespace
