// Installing the engine into interpreters: each interpreter's hooks own
// their engine.

#include <gtest/gtest.h>

#include "bxcore/scripting_api.h"
#include "script_fixture.h"
#include "scripting/machine_access.h"
#include "scripting/machine_lifetime.h"

namespace {

// Installs script engines for two interpreters with different macro folders and checks through
// copied-out hooks that neither sees the other's scripts. It then reinstalls one, which swaps its
// hooks while earlier copies go on working, and lastly forgets each machine. The hook copies are
// declared after the machines, so they are destroyed before them. A second test passes a null
// interpreter to both calls.
TEST(McodeInstall, EachInterpreterKeepsItsOwnEngine) {
  bxtest::TempDir dir_a, dir_b;
  dir_a.write("macros/m200.lua", "function m200(p) who = 'A' .. p end\n");
  dir_b.write("macros/m201.lua", "function m201(p) who = 'B' .. p end\n");
  bxtest::ScriptMachine a, b;
  bxtest::CycleDriver driver_a(a.tp), driver_b(b.tp);
  bxAPI_init_lua_mcodes(&a.interp, &a.tp, (dir_a.path() / "macros").c_str(), false);
  bxAPI_init_lua_mcodes(&b.interp, &b.tp, (dir_b.path() / "macros").c_str(), false);

  BxMcodeExistsHook exists_a, exists_b;
  BxMcodeRunHook run_a, run_b;
  bx_installed_mcode_hooks(&a.interp, &exists_a, &run_a);
  bx_installed_mcode_hooks(&b.interp, &exists_b, &run_b);
  ASSERT_TRUE(exists_a && run_a && exists_b && run_b);
  EXPECT_TRUE(exists_a(200));
  EXPECT_FALSE(exists_a(201)) << "machine A must not see machine B's macro folder";
  EXPECT_TRUE(exists_b(201));
  // The script concatenates p, and Lua raises an error on concatenating nil, so success also shows
  // that the argument arrived.
  EXPECT_TRUE(run_a(200, 1, 0, 0, 0));
  EXPECT_TRUE(run_b(201, 2, 0, 0, 0));

  // Installing again replaces only that interpreter's hooks; a hook copied
  // before keeps its engine alive until it is dropped.
  dir_a.write("other/m202.lua", "function m202() end\n");
  bxAPI_init_lua_mcodes(&a.interp, &a.tp, (dir_a.path() / "other").c_str(), false);
  BxMcodeExistsHook exists_a2;
  BxMcodeRunHook run_a2;
  bx_installed_mcode_hooks(&a.interp, &exists_a2, &run_a2);
  EXPECT_TRUE(exists_a2(202));
  // The new folder replaces the old one rather than adding to it: it holds only m202.lua, so 200
  // is gone.
  EXPECT_FALSE(exists_a2(200));
  EXPECT_TRUE(run_a(200, 3, 0, 0, 0)) << "the old hook still owns the old engine";
  BxMcodeExistsHook exists_b2;
  BxMcodeRunHook run_b2;
  bx_installed_mcode_hooks(&b.interp, &exists_b2, &run_b2);
  EXPECT_TRUE(exists_b2(201));

  // A machine going away releases its engine before its interpreter.
  bx_scripting_forget_machine(&a.tp, &a.interp);
  // Both variables still hold hooks from the reinstall, so this also checks that the query
  // overwrites them with empty ones.
  bx_installed_mcode_hooks(&a.interp, &exists_a2, &run_a2);
  EXPECT_FALSE(exists_a2 || run_a2);
  bx_installed_mcode_hooks(&b.interp, &exists_b2, &run_b2);
  EXPECT_TRUE(exists_b2 && exists_b2(201)) << "the other machine keeps its scripts";
  bx_scripting_forget_machine(&b.tp, &b.interp);
}

TEST(McodeInstall, ANullInterpreterIsIgnored) {
  bxAPI_init_lua_mcodes(nullptr, nullptr, "mcodes", false);
  BxMcodeExistsHook exists;
  BxMcodeRunHook run;
  bx_installed_mcode_hooks(nullptr, &exists, &run);
  EXPECT_FALSE(exists);
  EXPECT_FALSE(run);
}

}  // namespace
