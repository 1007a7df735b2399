// The exported interpreter family: creation, errors, switches, the modal
// text, parameters, the tool table and the null handle.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bxcore/interp_api.h"
#include "bxcore/planner_api.h"
#include "interp/interp.h"
#include "planner/planner.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace {

// Checks the exported interpreter functions by calling them on one handle and comparing the result
// with expected text, numbers or the core object behind it. The fixture makes a new interpreter
// for each test, and several tests write the modal state directly through change_state, under the
// state lock, instead of running G-code. One test starts the worker on a planner, and there a
// result may be read only after the wait for idle. Calls with a null handle need no fixture and
// sit in a test of their own.
class InterpExports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = bxAPI_create(BxInterpConfig(), &sink_);
    // A fatal failure here skips the test body, but TearDown still runs with interp_ null. Stop
    // and destroy accept that, as the null-handle test at the end shows.
    ASSERT_TRUE(made.ok());
    interp_ = made.value();
  }
  void TearDown() override {
    // Stop runs before destroy, also for tests that never started the worker and for the one that
    // stopped it already, so a repeated stop has to do no harm.
    bxAPI_interp_stop(interp_);
    bxAPI_destroy(interp_);
  }

  template <typename F>
  void change_state(F&& f) {
    // f gets the live state by reference, so the reference must not be kept after the lock is
    // released.
    interp_->with_state_locked([&] { f(interp_->state()); });
  }

  // The interpreter receives only the address of this sink. The fixture owns it, and it outlives
  // the interpreter because TearDown destroys that first.
  bxtest::RecordingSink sink_;
  BxInterp* interp_ = nullptr;
};

TEST(InterpExportsCreate, VersionAndANullSink) {
  EXPECT_STREQ(bxAPI_version(), "0.18.0");
  const auto made = bxAPI_create(BxInterpConfig(), nullptr);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().code, -1);
  EXPECT_EQ(made.error().message, "bxAPI_create: sink must not be null");
  EXPECT_EQ(made.error().line, 0);
}

TEST_F(InterpExports, ActiveModalsOfAFreshInterpreter) {
  // The order of the words is fixed: motion, plane, distance, arc distance, feed, units, cutter
  // compensation, tool length, work system, path mode, spindle, coolant.
  EXPECT_EQ(bxAPI_active_modals(interp_), "G0 G17 G90 G91.1 G94 G21 G40 G49 G54 G64 M5 M9");
}

TEST_F(InterpExports, ActiveModalsFollowEachGroup) {
  struct Case {
    const char* name;
    void (*change)(BxInterpState&);
    const char* expected;
  };
  // Motion mode 7 prints the stored canned_code, so 83 gives G83, while mode 11 prints G33. In the
  // last case spindle_dir 7 matches no spindle word, so neither M3, M4 nor M5 appears before M7.
  const Case cases[] = {
      {"canned cycle", [](BxInterpState& s) { s.motion_mode = 7, s.canned_code = 83; },
       "G83 G17 G90 G91.1 G94 G21 G40 G49 G54 G64 M5 M9"},
      {"thread", [](BxInterpState& s) { s.motion_mode = 11; },
       "G33 G17 G90 G91.1 G94 G21 G40 G49 G54 G64 M5 M9"},
      {"unknown motion and plane",
       [](BxInterpState& s) {
         // Values without a word are left out instead of being replaced by a default, so the text
         // begins at G90.
         s.motion_mode = 12;
         s.plane = 3;
       },
       "G90 G91.1 G94 G21 G40 G49 G54 G64 M5 M9"},
      {"second groups",
       [](BxInterpState& s) {
         // Motion mode 0 prints G80, not G0, which is the word of a freshly constructed state.
         s.motion_mode = 0, s.plane = 2, s.distance_mode = 1, s.arc_distance_mode = 1, s.feed_mode = 2;
         // The work system index counts from 0 at G54, so 5 is G59 and 8 is G59.3. The tool length
         // word stays G43 although tcp_active is set as well.
         s.units = Inches, s.cutter_comp = 2, s.tlo_mode = 1, s.tcp_active = true, s.active_wcs = 8;
       },
       "G80 G19 G91 G90.1 G95 G20 G42 G43 G59.3 G64 M5 M9"},
      {"work system out of range",
       [](BxInterpState& s) {
         // Unlike an unknown motion or plane, a work system out of range is not dropped: 12 prints
         // as G54.
         s.active_wcs = 12;
         s.path_mode = 1;
         s.spindle_dir = 1;
       },
       "G0 G17 G90 G91.1 G94 G21 G40 G49 G54 G61.1 M4 M9"},
      {"flood and mist",
       [](BxInterpState& s) {
         // Feed mode 5 and cutter_comp 4 have no word, so G94 and G40 vanish without a substitute.
         // With flood and mist both on, only M8 is printed.
         s.flood = true, s.mist = true, s.spindle_dir = 0, s.feed_mode = 5, s.cutter_comp = 4,
         s.path_mode = 0;
       },
       "G0 G17 G90 G91.1 G21 G49 G54 G61 M3 M8"},
      {"mist only", [](BxInterpState& s) { s.mist = true, s.spindle_dir = 7; },
       "G0 G17 G90 G91.1 G94 G21 G40 G49 G54 G64 M7"},
  };
  for (const Case& c : cases) {
    // The cases share one interpreter, so the state is put back to its defaults first. Without
    // this, the flood flag of one case would show up in the next.
    change_state([](BxInterpState& s) { s = BxInterpState(); });
    change_state(c.change);
    EXPECT_EQ(bxAPI_active_modals(interp_), c.expected) << c.name;
  }
}

TEST_F(InterpExports, SwitchesAndToolNumbersAbsorbBadValues) {
  // Switches run from 0 to 9, and a number on either side of that range changes no bit.
  bxAPI_set_block_delete(interp_, 10, true);
  bxAPI_set_block_delete(interp_, -1, true);
  EXPECT_EQ(interp_->block_delete_mask(), 0u);
  bxAPI_set_block_delete(interp_, 0, true);
  bxAPI_set_block_delete(interp_, 9, true);
  // Switch n is bit n of the mask: 0 and 9 give 1 + 512 = 513, and clearing switch 0 leaves 512.
  EXPECT_EQ(interp_->block_delete_mask(), (1u << 0) | (1u << 9));
  bxAPI_set_block_delete(interp_, 0, false);
  EXPECT_EQ(interp_->block_delete_mask(), 1u << 9);

  bxAPI_set_current_tool(interp_, -3);
  // A negative tool number is stored as 0, not refused.
  EXPECT_EQ(bxAPI_current_tool(interp_), 0);
  bxAPI_set_current_tool(interp_, 12);
  EXPECT_EQ(bxAPI_current_tool(interp_), 12);

  bxAPI_set_spindle_is_torch(interp_, true);
  EXPECT_TRUE(interp_->spindle_is_torch());
  bxAPI_set_soft_limits_enabled(interp_, false);
  EXPECT_FALSE(bxAPI_soft_limits_enabled(interp_));
  // Setting the range of an axis also enables that axis, even though the overall switch was turned
  // off just before. The two flags are independent.
  bxAPI_set_soft_limits(interp_, 1, -10.0, 250.0);
  EXPECT_TRUE(interp_->soft_limit_axis_enabled[1]);
  EXPECT_EQ(interp_->soft_limit_max[1], 250.0);
}

TEST_F(InterpExports, OffsetsAndPositionsFromTheModalState) {
  change_state([](BxInterpState& s) {
    s.wcs_offsets[2] = BxPose(1, 2, 3, 0, 0, 0, 0, 0, 0);
    s.active_wcs = 2;
    s.g92_offset.x = 5.0;
    s.tlo_offset.z = 42.0;
    s.tlo_mode = 1;
    s.machine_pos.x = 7.0;
    s.work_pos.x = 6.0;
    s.feed_rate = 1200.0;
    s.spindle_speed = 9000.0;
    s.selected_tool = 4;
  });
  EXPECT_EQ(bxAPI_get_active_wcs(interp_), 2);
  EXPECT_EQ(bxAPI_get_wcs_offset(interp_, 2).z, 3.0);
  // Index 8 is the last work system, so 9 is the first bad one. A bad index yields a pose that is
  // zero on every axis.
  for (int bad : {9, -1}) {
    const BxPose p = bxAPI_get_wcs_offset(interp_, bad);
    for (int a = 0; a < kBxAxisCount; ++a) EXPECT_EQ(pose_axis(p, a), 0.0) << bad;
  }
  EXPECT_FALSE(bxAPI_get_g92_active(interp_));
  EXPECT_EQ(bxAPI_get_g92_offset(interp_).x, 5.0);  // kept while inactive
  EXPECT_TRUE(bxAPI_get_tlo_active(interp_));
  EXPECT_EQ(bxAPI_get_tlo_offset(interp_).z, 42.0);
  change_state([](BxInterpState& s) { s.tcp_active = true; });
  // tlo_mode is still 1 here. Active tool centre point control alone makes the plain length offset
  // report as inactive.
  EXPECT_FALSE(bxAPI_get_tlo_active(interp_));
  EXPECT_TRUE(bxAPI_get_tcp_active(interp_));
  EXPECT_EQ(bxAPI_position_machine(interp_).x, 7.0);
  EXPECT_EQ(bxAPI_position_work(interp_).x, 6.0);
  EXPECT_EQ(bxAPI_feed_rate(interp_), 1200.0);
  EXPECT_EQ(bxAPI_spindle_rpm(interp_), 9000.0);
  EXPECT_EQ(bxAPI_selected_tool(interp_), 4);
  EXPECT_EQ(bxAPI_units(interp_), Millimetres);
}

TEST_F(InterpExports, ParametersStayInsideTheStore) {
  // Number 0 counts as outside the store, like negative numbers and those from kBxParamCount up.
  // The write is ignored and the read gives 0.
  for (int n : {0, kBxParamCount, kBxParamCount + 5, -4}) {
    bxAPI_param_set(interp_, n, 3.5);
    EXPECT_EQ(bxAPI_param_get(interp_, n), 0.0) << n;
  }
  bxAPI_param_set(interp_, 100, 5.0);
  EXPECT_EQ(bxAPI_param_get(interp_, 100), 5.0);
  bxAPI_param_set(interp_, kBxParamCount - 1, 9.0);
  EXPECT_EQ(bxAPI_param_get(interp_, kBxParamCount - 1), 9.0);

  // Fixture parameters come from the work-offset table: G55 Y is 5221 + 20 + 1.
  change_state([](BxInterpState& s) {
    s.wcs_offsets[1].y = -12.5;
    s.active_wcs = 1;
  });
  EXPECT_EQ(bxAPI_param_get(interp_, 5242), -12.5);
  // Parameter 5220 counts work systems from 1, so active_wcs 1 reads as 2.
  EXPECT_EQ(bxAPI_param_get(interp_, 5220), 2.0);

  // A name that was never set reads as 0, so the value alone does not tell unset from zero.
  EXPECT_EQ(bxAPI_named_param_get(interp_, "_depth"), 0.0);
  bxAPI_named_param_set(interp_, "_depth", 2.25);
  EXPECT_EQ(bxAPI_named_param_get(interp_, "_depth"), 2.25);
  EXPECT_EQ(bxAPI_named_param_get(interp_, "_DEPTH"), 0.0);  // exact bytes
}

TEST_F(InterpExports, ClearingTheErrorLeavesTheClearedSlot) {
  interp_->post_error(BxError(-3, "G-code failed", 4));
  ASSERT_TRUE(bxAPI_interp_has_error(interp_));
  EXPECT_EQ(bxAPI_interp_last_error(interp_).line, 4);
  bxAPI_interp_clear_error(interp_);
  EXPECT_FALSE(bxAPI_interp_has_error(interp_));
  const BxError e = bxAPI_interp_last_error(interp_);
  // The cleared slot still holds code -1, so callers must ask bxAPI_interp_has_error and not
  // compare the code with 0.
  EXPECT_EQ(e.code, -1);
  EXPECT_EQ(e.message, "");
  EXPECT_EQ(e.line, 0);
}

TEST_F(InterpExports, ToolTable) {
  EXPECT_EQ(bxAPI_tool_count(interp_), 1000);
  for (int bad : {-1, 1001}) {
    const auto r = bxAPI_get_tool(interp_, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, -5);
    EXPECT_EQ(r.error().message, "Pocket index out of range");
    EXPECT_EQ(r.error().line, 0);
    EXPECT_FALSE(bxAPI_set_tool(interp_, bad, BxTool()).ok());
  }
  // Pocket 0 can be read, although the walk over the table further down begins at pocket 1.
  ASSERT_TRUE(bxAPI_get_tool(interp_, 0).ok());

  BxTool t;
  t.number = 7;
  t.pocket = 0;  // marks the pocket unused
  t.diameter = 6.0;
  ASSERT_TRUE(bxAPI_set_tool(interp_, 7, t).ok());
  EXPECT_EQ(bxAPI_get_tool(interp_, 7).value().diameter, 6.0);
  // The count covers pockets in use: marking pocket 7 unused takes 1000 down to 999.
  EXPECT_EQ(bxAPI_tool_count(interp_), 999);

  std::vector<int> seen;
  bxAPI_tool_each(interp_, [&](int pocket, const BxTool&) {
    seen.push_back(pocket);
    // Returning false ends the walk after the pocket just visited. So 8 is still recorded, while 7
    // is missing because it is unused.
    return pocket < 8;
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 8}));
}

TEST_F(InterpExports, ToolFilesFillTheTable) {
  bxtest::TempDir dir;
  // P picks the pocket, so T5 P12 lands in pocket 12; without P the tool number is used, so T4
  // lands in pocket 4. Text after a semicolon is ignored, which is why Z9 never reaches the
  // offset.
  const std::string path =
      dir.write("tools.tbl", "T5 P12 D6 Z-30\n; a comment line\n\nT4 X2 ;rest Z9\n").string();
  ASSERT_TRUE(bxAPI_load_tool_file(interp_, path).ok());
  const BxTool twelve = bxAPI_get_tool(interp_, 12).value();
  EXPECT_EQ(twelve.number, 5);
  EXPECT_EQ(twelve.diameter, 6.0);
  EXPECT_EQ(twelve.offset.z, -30.0);
  const BxTool four = bxAPI_get_tool(interp_, 4).value();
  EXPECT_EQ(four.offset.x, 2.0);
  EXPECT_EQ(four.offset.z, 0.0);

  const std::string missing = (dir.path() / "none.tbl").string();
  const auto r = bxAPI_load_tool_file(interp_, missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, -1);
  EXPECT_EQ(r.error().message, "Cannot open tool file: " + missing);
  EXPECT_FALSE(bxAPI_load_tool_file(nullptr, path).ok());
}

TEST_F(InterpExports, LinesRunOnTheWorkerAndReportTheirErrors) {
  BxTP planner{BxTPConfig{}};
  bxAPI_interp_start(interp_, &planner);
  bxAPI_submit_line(interp_, "#100=4.5");
  bxAPI_submit_line(interp_, "#102=[#100*2]");
  // Submitting only queues a line for the worker, so the parameters are read after this wait: #100
  // is 4.5 and #102 is 4.5 * 2 = 9.
  bxAPI_interp_wait_idle(interp_);
  ASSERT_FALSE(bxAPI_interp_has_error(interp_)) << bxAPI_interp_last_error(interp_).message;
  EXPECT_FALSE(bxAPI_interp_busy(interp_));
  EXPECT_EQ(bxAPI_param_get(interp_, 100), 4.5);
  EXPECT_EQ(bxAPI_param_get(interp_, 102), 9.0);

  // The bracket is left open, so evaluating the line fails and the error appears once the worker
  // is idle.
  bxAPI_submit_line(interp_, "#101=[1+");
  bxAPI_interp_wait_idle(interp_);
  EXPECT_TRUE(bxAPI_interp_has_error(interp_));
  EXPECT_EQ(bxAPI_interp_last_error(interp_).code, -2);
  // The planner is local to this body and is gone before TearDown runs, so the worker is stopped
  // here while the planner still exists.
  bxAPI_interp_stop(interp_);
  EXPECT_FALSE(bxAPI_interp_busy(interp_));
}

TEST_F(InterpExports, KeepingSpindleAndCoolantFollowsThePlanner) {
  BxTP planner{BxTPConfig{}};
  change_state([](BxInterpState& s) {
    s.spindle_dir = 0;
    s.spindle_speed = 8000.0;
    s.flood = true;
  });
  bxAPI_interp_stop_keep_spindle_coolant(interp_, nullptr);  // nothing at all
  EXPECT_EQ(bxAPI_active_modals(interp_), "G0 G17 G90 G91.1 G94 G21 G40 G49 G54 G64 M3 M8");
  // The fresh planner's spindle is stopped and its coolant off.
  bxAPI_interp_stop_keep_spindle_coolant(interp_, &planner);
  // With a planner given, the modal state takes over what the planner reports, so M3 M8 turns into
  // M5 M9.
  EXPECT_EQ(bxAPI_active_modals(interp_), "G0 G17 G90 G91.1 G94 G21 G40 G49 G54 G64 M5 M9");
  EXPECT_EQ(bxAPI_spindle_rpm(interp_), 8000.0);  // S is kept while the spindle stands
  bxAPI_interp_stop_keep_spindle_coolant(nullptr, &planner);

  change_state([](BxInterpState& s) { s.spindle_dir = 1, s.mist = true; });
  bxAPI_interp_spindle_off(interp_);
  // Turning off the spindle alone leaves the coolant as it was, hence M7. The combined call below
  // clears both.
  EXPECT_EQ(bxAPI_active_modals(interp_), "G0 G17 G90 G91.1 G94 G21 G40 G49 G54 G64 M5 M7");
  bxAPI_interp_spindle_coolant_off(interp_);
  EXPECT_EQ(bxAPI_active_modals(interp_), "G0 G17 G90 G91.1 G94 G21 G40 G49 G54 G64 M5 M9");
}

// The calls without an expectation are checked simply by returning. The wait for idle in
// particular must not block when there is no interpreter.
TEST(InterpExportsNull, ANullInterpreterGivesNeutralResults) {
  bxAPI_destroy(nullptr);
  bxAPI_interp_start(nullptr, nullptr);
  bxAPI_interp_stop(nullptr);
  bxAPI_submit_line(nullptr, "G0 X1");
  bxAPI_submit_file(nullptr, "x.ngc");
  bxAPI_resume_file(nullptr, "x.ngc", 3, false);
  bxAPI_interp_wait_idle(nullptr);
  bxAPI_interp_spindle_off(nullptr);
  bxAPI_interp_spindle_coolant_off(nullptr);
  EXPECT_FALSE(bxAPI_interp_busy(nullptr));
  EXPECT_FALSE(bxAPI_interp_has_error(nullptr));
  EXPECT_EQ(bxAPI_interp_last_error(nullptr).code, -1);
  EXPECT_FALSE(bxAPI_reset(nullptr).ok());
  EXPECT_EQ(bxAPI_active_modals(nullptr), "");
  EXPECT_EQ(bxAPI_param_get(nullptr, 100), 0.0);
  EXPECT_EQ(bxAPI_tool_count(nullptr), 0);
  EXPECT_FALSE(bxAPI_get_tool(nullptr, 1).ok());
  EXPECT_EQ(bxAPI_position_machine(nullptr).x, 0.0);
  bxAPI_tool_each(nullptr, [](int, const BxTool&) { return true; });
}

}  // namespace
