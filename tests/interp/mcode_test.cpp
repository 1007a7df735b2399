// Output, input-wait, orient and stop codes, the program-end reset, and M
// codes handed to scripts through the interpreter's two hooks (stand-in
// hooks here; the scripting host's own tests run the real engine).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "bxcore/scripting_api.h"
#include "interp_fixture.h"

namespace {
std::string g_macro_error;  // what the stand-in scripting host reports
}  // namespace

// The scripting host's error text, as this suite's stand-in host gives it.
const char* bxAPI_last_macro_error() { return g_macro_error.c_str(); }

namespace {

using Numbers = std::vector<double>;

class McodeTest : public bxtest::InterpTest {
 protected:
  // Clears the error text before a test runs: it is a global that outlives the fixture, so text
  // left by one test would change the message the next one gets.
  void SetUp() override { g_macro_error.clear(); }
  BxMaybeError run(const std::string& text) { return interp_.execute_block(parse(text)); }
  // ASSERT_FALSE returns from this helper, not from the test. A failing line marks the test as
  // failed, but the statements after the call still run.
  void ok(const std::string& text) {
    auto err = run(text);
    ASSERT_FALSE(err) << text << ": " << err->message;
  }
  // Collects the numbers of each recorded call of one operation, in call order. Comparing the
  // whole list checks count, order and values together, and an empty list means the operation was
  // not called.
  std::vector<Numbers> numbers_of(const std::string& op) const {
    std::vector<Numbers> out;
    for (const auto& c : sink_.calls_of(op)) out.push_back(c.numbers);
    return out;
  }
  void expect_error(const std::string& text, int code, const std::string& message) {
    auto err = run(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err->code, code) << text;
    EXPECT_EQ(err->message, message) << text;
    // The error must carry the line of the block that raised it, which is the interpreter's
    // counter right after the run.
    EXPECT_EQ(err->line, interp_.line_counter) << text;
  }
};

// ---- outputs, inputs, orient ----

TEST_F(McodeTest, OutputCodes) {
  // The expected pairs are output and state. From M200 on, each output takes two codes, the even
  // one for on and the odd one for off: 221 - 200 = 21, which is output 10, off. M65 without P
  // falls back to output 0.
  ok("M200");
  ok("M201");
  ok("M221");
  ok("M64 P4");
  ok("M65");
  EXPECT_EQ(numbers_of("set_output"), (std::vector<Numbers>{{0, 1}, {0, 0}, {10, 0}, {4, 1}, {0, 0}}));
  // A fractional P is cut, not rounded: 3.7 addresses output 3.
  ok("M62 P3.7");
  ok("M63");
  EXPECT_EQ(numbers_of("set_output_synced"), (std::vector<Numbers>{{3, 1}, {0, 0}}));
}

TEST_F(McodeTest, WaitForInput) {
  // The numbers are P, L and Q. Left out, they become 0, 1 and 0, so the written L0 also shows
  // that an explicit zero is not mistaken for a missing word.
  ok("M66 P2 L0 Q5");
  ok("M66");
  EXPECT_EQ(numbers_of("wait_input"), (std::vector<Numbers>{{2, 0, 5}, {0, 1, 0}}));
  // The sink now answers that the input never came, which the interpreter must turn into an error
  // of the block.
  sink_.set_wait_input_result(false);
  expect_error("M66 P1 Q0.5", -3, "M66 wait-for-input timed out");
}

TEST_F(McodeTest, SpindleOrientTakesRThenP) {
  // R wins when both words are present, P counts when it stands alone, and with neither the angle
  // is 0.
  ok("M19 R90 P45");
  ok("M19 P45");
  ok("M19");
  EXPECT_EQ(numbers_of("spindle_orient"), (std::vector<Numbers>{{0, 90}, {0, 45}, {0, 0}}));
}

// ---- stops and the program end ----

TEST_F(McodeTest, ProgramStops) {
  struct Case {
    const char* line;
    bool optional_stop;
    // The kind is 0 for M0 and M1000, 1 for M1 and M1001. An M1 with the optional stop off is
    // still reported to the sink, but does not request a stop.
    double kind;
    bool stop_requested;
  } cases[] = {{"M0", false, 0, true},
               {"M1000", false, 0, true},
               {"M1", false, 1, false},
               {"M1", true, 1, true},
               {"M1001", true, 1, true}};
  for (const Case& c : cases) {
    sink_.clear();
    // The flag stays set once a stop was requested. Without this reset the third case, which
    // expects false, would see the second one's true.
    interp_.stop_requested = false;
    interp_.set_optional_stop(c.optional_stop);
    ok(c.line);
    EXPECT_EQ(numbers_of("program_stop"), (std::vector<Numbers>{{c.kind}})) << c.line;
    EXPECT_EQ(interp_.stop_requested, c.stop_requested) << c.line;
  }
  sink_.clear();
  // In a replay the stop is still requested, but nothing is sent to the sink.
  interp_.replaying = true;
  ok("M0");
  EXPECT_EQ(sink_.count("program_stop"), 0u);
  EXPECT_TRUE(interp_.stop_requested);
}

TEST_F(McodeTest, PalletStopSwitchesOffAndStops) {
  ok("M60");
  EXPECT_TRUE(interp_.stop_requested);
  // The last number is the direction, and 2 means stopped.
  EXPECT_EQ(numbers_of("set_spindle"), (std::vector<Numbers>{{0, 0, 2}}));
  EXPECT_EQ(numbers_of("set_coolant"), (std::vector<Numbers>{{0, 0}}));
  EXPECT_EQ(numbers_of("program_stop"), (std::vector<Numbers>{{0}}));
}

TEST_F(McodeTest, ProgramEndResetsTheModesAndKeepsOffsetsAndUnits) {
  BxInterpState& s = state();
  // The modes that the end resets first get a value other than the one checked below, so a check
  // cannot pass just because nothing happened.
  s.units = Inches;
  s.g92_active = true;
  s.g92_offset.x = 3;
  s.tlo_mode = 1;
  s.tlo_offset.z = 12;
  s.active_wcs = 3;
  s.plane = 1;
  s.distance_mode = 1;
  s.motion_mode = kBxMotionFeed;
  s.spindle_dir = 0;
  s.flood = true;
  s.css_active = 1;
  s.scaling_active = true;
  s.feed_override_enabled = false;
  s.spindle_speed = 1200;
  // Rotation is not simply cleared by the end: it comes back switched on, with this angle.
  interp_.last_plate_angle = 2.5;
  interp_.noted_g_codes.push_back(123);
  ok("M30");
  EXPECT_TRUE(interp_.program_ended);
  EXPECT_EQ(sink_.ops().size() >= 4, true);
  EXPECT_EQ(numbers_of("set_spindle"), (std::vector<Numbers>{{0, 0, 2}}));
  EXPECT_EQ(numbers_of("set_coolant"), (std::vector<Numbers>{{0, 0}}));
  EXPECT_EQ(numbers_of("program_stop"), (std::vector<Numbers>{{0}}));
  EXPECT_EQ(s.motion_mode, kBxMotionNone);
  EXPECT_EQ(s.active_wcs, 0);
  EXPECT_EQ(s.plane, 0);
  EXPECT_EQ(s.distance_mode, 0);
  EXPECT_EQ(s.spindle_dir, 2);
  EXPECT_EQ(s.css_active, 0);
  EXPECT_FALSE(s.flood || s.scaling_active);
  EXPECT_TRUE(s.feed_override_enabled);
  EXPECT_TRUE(s.rotation_active);
  EXPECT_EQ(s.rotation_angle, 2.5);
  EXPECT_TRUE(interp_.noted_g_codes.empty());
  // What a program end keeps.
  EXPECT_EQ(s.units, Inches);
  EXPECT_TRUE(s.g92_active);
  EXPECT_EQ(s.g92_offset.x, 3);
  EXPECT_EQ(s.tlo_mode, 1);
  EXPECT_EQ(s.tlo_offset.z, 12);
  // The sink was sent speed 0, yet the programmed speed stays in the state.
  EXPECT_EQ(s.spindle_speed, 1200);
}

TEST_F(McodeTest, ProgramEndWhileReplayingOnlyEnds) {
  interp_.replaying = true;
  // Plane 2 must survive, since a replayed end sets program_ended but skips the reset.
  state().plane = 2;
  ok("M2");
  EXPECT_TRUE(interp_.program_ended);
  EXPECT_EQ(state().plane, 2);
  EXPECT_EQ(sink_.count("program_stop"), 0u);
}

// ---- scripts ----

struct ScriptCall {
  int code;
  double p, q, r, l;
  int block_line;
};

// Installs both hooks: one answers from a fixed list whether a script exists, the other records
// the call and returns the outcome the test chose.
class McodeScripts : public McodeTest {
 protected:
  void install(std::vector<int> existing) {
    // The list is captured by copy because the hook outlives install() and its argument.
    interp_.mcode_exists = [existing](int code) {
      return std::find(existing.begin(), existing.end(), code) != existing.end();
    };
    interp_.mcode_run = [this](int code, double p, double q, double r, double l) {
      // The block has to be read during the call, as the interpreter clears macro_block once the
      // script returns. A line of -1 records that no block was set.
      calls.push_back({code, p, q, r, l, interp_.macro_block ? interp_.macro_block->line : -1});
      if (on_run) return on_run(code);
      return result;
    };
  }
  std::vector<ScriptCall> calls;
  bool result = true;
  // When set, this decides the outcome in place of result, and can act on the interpreter from
  // inside the script.
  std::function<bool(int)> on_run;
};

TEST_F(McodeScripts, WithoutHooksOtherCodesAreIgnored) {
  ok("M101 P1");
  EXPECT_EQ(sink_.count("program_stop"), 0u);
}

TEST_F(McodeScripts, OtherCodesRunTheirScriptWithTheBlocksWords) {
  // The list of existing scripts is empty, yet M101 still reaches mcode_run.
  install({});
  ok("M101 P1.5 R3 L2");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, 101);
  EXPECT_EQ((Numbers{calls[0].p, calls[0].q, calls[0].r, calls[0].l}), (Numbers{1.5, 0, 3, 2}));
  EXPECT_EQ(calls[0].block_line, interp_.line_counter) << "the script sees its block";
  EXPECT_EQ(interp_.macro_block, nullptr);
  calls.clear();
  ok("M98 M99 M3 M30");  // codes with a meaning of their own never run as scripts
  EXPECT_TRUE(calls.empty());
}

TEST_F(McodeScripts, FailingScripts) {
  install({8});
  result = false;
  g_macro_error = "m101.lua:3: P must be at least 1";
  expect_error("M101", -7, "M101 macro failed: m101.lua:3: P must be at least 1");
  g_macro_error.clear();
  // A script that returns false without error text makes M101 an unhandled code with -3, while the
  // same failure with text gives -7.
  expect_error("M101", -3, "Unhandled M-code M101");
  // A built-in code's script that fails without a reason still fails.
  expect_error("M8", -7, "M8 macro failed: the script stopped without giving a reason");
  EXPECT_FALSE(state().flood);
}

TEST_F(McodeScripts, BuiltInCodesGoToAnExistingScriptFirst) {
  install({8, 64});
  ok("M8 M7 M64 P3");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, 8);
  EXPECT_EQ(calls[1].code, 64);
  // M8 went to its script, so its built-in action did not run and the first number, flood, is
  // still 0 when M7 switches on the second.
  EXPECT_EQ(numbers_of("set_coolant"), (std::vector<Numbers>{{0, 1}})) << "only M7 built in";
  EXPECT_EQ(sink_.count("set_output"), 0u);
  EXPECT_FALSE(state().flood);
}

TEST_F(McodeScripts, AScriptIssuingItsOwnCodeGetsTheBuiltInAction) {
  install({8});
  on_run = [this](int) {
    // The inner M8 runs while script 8 is still active. It must take the built-in action, or the
    // script would call itself without end; mcode_running must be empty again afterwards.
    auto r = interp_.run_macro_line("M8");
    return r.ok();
  };
  ok("M8");
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(state().flood);
  EXPECT_TRUE(interp_.mcode_running.empty());
}

TEST_F(McodeScripts, ReplayRunsNoScripts) {
  install({8});
  interp_.replaying = true;
  ok("M8 M101");
  EXPECT_TRUE(calls.empty());
  // With the script skipped, the built-in M8 still updates the state.
  EXPECT_TRUE(state().flood);
}

TEST_F(McodeScripts, ToolChangeScript) {
  install({});
  // Tool 9 sits in pocket 3, so after the change spindle_pocket is 3 and entry 0 of the table
  // holds tool 9.
  interp_.tools()[3].number = 9;
  ok("T9 M6");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, 6);
  EXPECT_EQ(state().current_tool, 9);

  // A failed change leaves the tool in the spindle as it was.
  result = false;
  g_macro_error = "tool change to T4 cancelled by the operator";
  expect_error("T4 M6", -7, "M6 tool change failed: tool change to T4 cancelled by the operator");
  EXPECT_EQ(state().current_tool, 9);
  EXPECT_EQ(interp_.spindle_pocket, 3);
  EXPECT_EQ(interp_.tools()[0].number, 9);
  g_macro_error.clear();
  expect_error("T4 M6", -7, "M6 tool change failed: the script stopped without giving a reason");
  EXPECT_EQ(state().current_tool, 9);

  // A script ended by a stop counts as ended, but the change did not finish:
  // the tool stays as it was, and the message says which one is recorded.
  result = true;
  on_run = [this](int) {
    // The script returns true here, so the interpreter cannot rely on the result alone and must
    // also notice the abort before it records T4.
    interp_.request_abort();
    return true;
  };
  expect_error("T4 M6", -7,
               "M6 tool change to T4 stopped part-way: T9 stays recorded as the tool in the spindle - check "
               "which tool the spindle holds before going on");
  EXPECT_EQ(state().current_tool, 9);
  EXPECT_EQ(interp_.spindle_pocket, 3);
  EXPECT_EQ(interp_.tools()[0].number, 9);
  on_run = nullptr;
  interp_.stop();  // clears the stop for what follows

  // Replayed, the change is not made at all.
  interp_.replaying = true;
  ok("T4 M6");
  EXPECT_EQ(state().current_tool, 9);
}

}  // namespace
