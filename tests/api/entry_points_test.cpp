// Entry points exported by number that take a planner or an interpreter: the
// process block and cut charts (1, 64-70), the core registers (91), the
// interpreter's kinematics and TCP switch (46, 95) and the callable move (49).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "bxcore/cutchart_api.h"
#include "bxcore/interp_api.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "bxcore/plasma_api.h"
#include "interp/interp.h"
#include "planner/planner.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// GoogleTest builds a new fixture for each test, so registers, libraries and overrides put into
// tp_ by one test do not reach the next.
class PlannerEntryPoints : public ::testing::Test {
 protected:
  BxTP tp_{BxTPConfig{}};
  bxtest::TempDir dir_;
};

TEST_F(PlannerEntryPoints, CoreRegistersKeepWhatTheHostChanged) {
  EXPECT_EQ(bx_create_core_registers(nullptr), 0u);
  const uint32_t rpm_id = bx_create_core_registers(&tp_);
  BxIO* io = bxAPI_tp_io(&tp_);
  void* rpm = bxAPI_io_find_point_path(io, "core/spindle/ActualRPM", nullptr);
  ASSERT_NE(rpm, nullptr);
  EXPECT_EQ(rpm_id, bxAPI_io_reg_id(io, rpm));
  // The measured speed is not marked as persisting, unlike the probe settings checked below.
  EXPECT_EQ(bxAPI_io_reg_persists(io, rpm), 0);

  struct Expected {
    const char* path;
    double value;
  };
  for (const Expected& e : {Expected{"core/probe/Distance", 25.0}, Expected{"core/probe/Feed", 100.0},
                            Expected{"core/probe/Retract", 5.0}}) {
    void* p = bxAPI_io_find_point_path(io, e.path, nullptr);
    ASSERT_NE(p, nullptr) << e.path;
    EXPECT_EQ(bxAPI_io_read(p), e.value) << e.path;
    EXPECT_EQ(bxAPI_io_reg_persists(io, p), 1) << e.path;
  }
  // Feed goes from its initial 100 to 250 before the registers are created again. The second call
  // must return the same id and leave 250 in place, so creation can be repeated without undoing a
  // host's change.
  bxAPI_io_write(bxAPI_io_find_point_path(io, "core/probe/Feed", nullptr), 250.0);
  EXPECT_EQ(bx_create_core_registers(&tp_), rpm_id);
  EXPECT_EQ(bxAPI_io_read(bxAPI_io_find_point_path(io, "core/probe/Feed", nullptr)), 250.0);

  // The driver's spindle feedback lands in the register.
  bx_tp_set_spindle_actual_rpm(&tp_, 0, 4200.0);
  // rpm was looked up before the second creation, so this also shows that the earlier pointer
  // still reaches the live register.
  EXPECT_EQ(bxAPI_io_read(rpm), 4200.0);
}

TEST_F(PlannerEntryPoints, ProcessBlockAndCutChartLibraries) {
  EXPECT_EQ(bx_tp_plasma_block(nullptr), nullptr);
  BxPlasmaState* block = bx_tp_plasma_block(&tp_);
  // The block is the planner's own state, not a copy, which is why the counts read through it
  // below follow loads and clears made through tp_.
  ASSERT_EQ(block, tp_.plasma());

  // A starting text that no call would produce shows that error is written even for a null
  // planner. It is empty there and after a success, and filled only for the text that does not
  // parse.
  const char* error = "untouched";
  EXPECT_EQ(bx_cutchart_load_text(nullptr, "{}", &error), 0);
  EXPECT_STREQ(error, "");
  EXPECT_EQ(bx_cutchart_load_text(&tp_, "not json", &error), 0);
  EXPECT_STRNE(error, "");
  const std::string library = bxtest::read_file(bxtest::fixture("plasma/mm_library.json"));
  ASSERT_FALSE(library.empty());
  EXPECT_EQ(bx_cutchart_load_text(&tp_, library.c_str(), &error), 1);
  EXPECT_STREQ(error, "");
  EXPECT_EQ(bx_cutchart_library_count(block), 1);

  // The count is compared before and after, not with a fixed number, because only its growth on a
  // clear matters here.
  const int64_t before = bx_process_change_count(block);
  bx_cutchart_clear(&tp_);
  EXPECT_EQ(bx_cutchart_library_count(block), 0);
  EXPECT_GT(bx_process_change_count(block), before);
  bx_cutchart_clear(nullptr);

  // Only the libraries of a folder are loaded.
  dir_.write("a.json", library);
  // All four files hold the same valid library text, so the contents cannot tell them apart; the
  // expected 1 stands for a.json.
  dir_.write("b.schema.json", library);
  dir_.write("machine-overrides.json", library);
  dir_.write("c.txt", library);
  EXPECT_EQ(bx_cutchart_load_dir(&tp_, dir_.path().c_str()), 1);
  EXPECT_EQ(bx_cutchart_load_dir(&tp_, ""), 0);
  EXPECT_EQ(bx_cutchart_load_dir(nullptr, dir_.path().c_str()), 0);
}

TEST_F(PlannerEntryPoints, MachineOverridesRoundTrip) {
  const std::string saved = (dir_.path() / "saved-overrides.json").string();
  EXPECT_EQ(bx_cutchart_load_overrides(&tp_, bxtest::fixture("plasma/machine-overrides.json").c_str()), 1);
  // The failed load must leave the entries loaded just above in place, since their text is looked
  // for in the saved file.
  EXPECT_EQ(bx_cutchart_load_overrides(&tp_, (dir_.path() / "missing.json").c_str()), 0);
  EXPECT_EQ(bx_cutchart_load_overrides(nullptr, saved.c_str()), 0);

  // Nothing overridden but the reason is kept.
  bx_cutchart_set_override(&tp_, 12, "Stainless", 2.0, kNaN, kNaN, kNaN, kNaN, "checked, chart is fine");
  // Real values but no material: the entry is dropped, and its reason serves as the marker that
  // must be absent from the saved text.
  bx_cutchart_set_override(&tp_, 12, nullptr, 2.0, 1.0, 1.0, 1.0, 1.0, "no material");
  bx_cutchart_set_override(nullptr, 12, "Stainless", 2.0, 1.0, 1.0, 1.0, 1.0, nullptr);
  EXPECT_EQ(bx_cutchart_save_overrides(&tp_, saved.c_str()), 1);
  const std::string text = bxtest::read_file(saved);
  EXPECT_NE(text.find("checked, chart is fine"), std::string::npos) << text;
  // Neither call above passes this reason, so it can only come from the overrides fixture: a save
  // writes loaded entries together with new ones.
  EXPECT_NE(text.find("dross at chart speed"), std::string::npos) << text;
  EXPECT_EQ(text.find("no material"), std::string::npos) << text;
  // Saving does not create missing parent folders; it returns 0.
  EXPECT_EQ(bx_cutchart_save_overrides(&tp_, (dir_.path() / "no" / "such" / "dir.json").c_str()), 0);
  EXPECT_EQ(bx_cutchart_save_overrides(nullptr, saved.c_str()), 0);
}

TEST(InterpEntryPoints, KinematicsAndTheTcpSwitch) {
  bxtest::RecordingSink sink;
  BxInterp interp(BxInterpConfig(), &sink);
  BxKinematics kin;
  kin.type = kBxKinTableTable;
  kin.table_pivot[2] = -120.0;
  bx_interp_set_kinematics(&interp, &kin);
  EXPECT_EQ(interp.kinematics.type, kBxKinTableTable);
  EXPECT_EQ(interp.kinematics.table_pivot[2], -120.0);
  // A null on either side is ignored: null kinematics do not reset the interpreter to a default,
  // so the type set above is still there.
  bx_interp_set_kinematics(&interp, nullptr);
  bx_interp_set_kinematics(nullptr, &kin);
  EXPECT_EQ(interp.kinematics.type, kBxKinTableTable);

  // Checking the initial false first makes the later true a result of the call.
  EXPECT_FALSE(interp.config().tcp_in_tp);
  bx_interp_set_tcp_in_tp(&interp, true);
  EXPECT_TRUE(interp.config().tcp_in_tp);
  bx_interp_set_tcp_in_tp(nullptr, false);
}

TEST(FunctionMove, MovesTheCallableAndEmptiesTheSource) {
  int calls = 0;
  // The counter is captured by reference, so calling target below proves that the original
  // callable arrived, not merely that target is non-empty.
  std::function<void()> source = [&calls] { ++calls; };
  std::function<void()> target;
  bx_function_move(&target, &source);
  ASSERT_TRUE(static_cast<bool>(target));
  // The standard leaves a moved-from std::function in an unspecified state, so an empty source is
  // something bx_function_move has to ensure itself.
  EXPECT_FALSE(static_cast<bool>(source));
  target();
  EXPECT_EQ(calls, 1);
  // With both pointers equal, emptying the source after the move would lose the callable.
  bx_function_move(&target, &target);  // itself: kept
  EXPECT_TRUE(static_cast<bool>(target));
  // With no target to receive it, the source must keep its callable; the last check covers this
  // call and the null source after it.
  bx_function_move(nullptr, &target);
  bx_function_move(&target, nullptr);
  EXPECT_TRUE(static_cast<bool>(target));
}

}  // namespace
