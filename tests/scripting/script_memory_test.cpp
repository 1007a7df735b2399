// Every script state has a memory limit: a script that runs away fails with
// its name and line like any other Lua error, and what it held is released.
// The limit is set low here; each runaway is bounded so that it ends even
// where no limit holds it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bxcore/scripting_api.h"
#include "plc_fixture.h"
#include "scripting/macro_engine.h"
#include "scripting/plc_runtime.h"
#include "scripting/script_memory.h"

namespace {

using bxtest::contains;
using bxtest::eventually;
using bxtest::PlcTest;
using bxtest::TraceLog;

constexpr size_t kLimit = size_t{8} << 20;

struct Runaway {
  const char* what;
  int m;
  std::string script;
  std::string at;  // the script position in front of the error
};

TEST(ScriptMemory, ARunawayMacroFailsWithItsNameAndLineAndLetsGo) {
  const std::vector<Runaway> cases = {
      {"a table that grows in the call", 130,
       "t = {}\nfunction m130()\n  for i = 1, 4e6 do t[i] = i end\nend\n", "m130.lua:3: "},
      {"a text doubled at the top level", 131,
       "local s = 'x'\nfor i = 1, 26 do s = s .. s end\nfunction m131() end\n", "m131.lua:2: "},
      {"one request far past the limit", 132,
       "function m132()\n  big = string.rep('x', 64 * 1024 * 1024)\nend\n", "m132.lua:2: "},
  };
  bxtest::ScriptFolder folder;
  bxtest::ScriptMachine machine;
  bxtest::CycleDriver driver(machine.tp);
  auto engine = BxMacroEngine::create(&machine.interp, &machine.tp, folder.macros().c_str(), false, kLimit);
  for (const Runaway& c : cases) {
    SCOPED_TRACE(c.what);
    folder.dir().write("macros/m" + std::to_string(c.m) + ".lua", c.script);
    TraceLog log;
    EXPECT_FALSE(engine->run_mcode(c.m, 0, 0, 0, 0));
    const std::string error = bxAPI_last_macro_error();
    EXPECT_TRUE(contains(error, c.at + "not enough memory: a script may hold at most 8 MB")) << error;
    EXPECT_TRUE(log.has("macro W " + error) ||
                log.has("macro W m" + std::to_string(c.m) + " failed: " + error))
        << (log.lines().empty() ? "" : log.lines().back());
    EXPECT_LT(script_memory_used(engine->lua()), kLimit / 2) << "what the script held is released";
    // The engine goes on: a good script still runs.
    EXPECT_TRUE(engine->run_mcode(100, 0, 0, 0, 0)) << bxAPI_last_macro_error();
  }
}

class PlcMemory : public PlcTest {
 protected:
  PlcMemory() { BxPlcRuntime::instance().set_memory_limit(kLimit); }
  ~PlcMemory() override { BxPlcRuntime::instance().set_memory_limit(kBxScriptMemoryLimit); }
};

TEST_F(PlcMemory, ARunawayScriptFailsWithItsNameAndLineAndIsUnloaded) {
  struct Case {
    const char* where;
    std::string script;
    std::string at;
  };
  const Case cases[] = {
      {"the top level", "local t = {}\nfor i = 1, 4e6 do t[i] = i end\nfunction PLC_Script_Scan() end\n",
       "cell.lua:2: "},
      {"PLC_Script_Init",
       "function PLC_Script_Init()\n  local t = {}\n  for i = 1, 4e6 do t[i] = i end\nend\n"
       "function PLC_Script_Scan() end\n",
       "cell.lua:3: "},
      {"PLC_Script_Scan",
       "local t = {}\nfunction PLC_Script_Scan()\n"
       "  if #t < 4e6 then for i = 1, 1e5 do t[#t + 1] = i end end\nend\n",
       "cell.lua:3: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    TraceLog log;
    // A long period: the runaway scan must run out of memory before the
    // late-scan rule could end it, however slowly it runs.
    const int loaded = load(c.script, 1000);
    if (loaded == 1) {
      const int started = bx_plc_start();
      if (started == 1) {
        EXPECT_TRUE(eventually([] { return bx_plc_running() == 0; }));
      }
    }
    const std::string error = bx_plc_last_error();
    EXPECT_TRUE(contains(error, c.at + "not enough memory: a script may hold at most 8 MB")) << error;
    EXPECT_TRUE(contains(reg_text("core/plc/LastError"), c.at)) << reg_text("core/plc/LastError");
    EXPECT_EQ(bx_plc_running(), 0);
    // Released: the script's state is gone, nothing is left to start.
    EXPECT_EQ(bx_plc_start(), 0);
    EXPECT_STREQ(bx_plc_last_error(), "no PLC script loaded");
    bx_plc_unload();
  }
}

}  // namespace
