/*
 * Runs small G-code programs through the exported preview calls and checks the points, kinds,
 * tools and lines they report. A test writes its program to a temporary file and passes a callback
 * with a user pointer, through which the callback collects what the test reads after the call.
 * Many tests are about stopping: stop_reason is 0 for a full run, 1 at the point limit and 2 on
 * cancel, while the return code is 0 in all three cases. The cancel value is passed by address, so
 * it must outlive the run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "bxcore/ordinals.h"
#include "bxcore/preview.h"
#include "support/temp_dir.h"

namespace {

struct XyzPoint {
  double x, y, z;
  int kind;
};

// The user pointer must be a vector of XyzPoint, since the cast cannot check it. A PreviewRun
// belongs with collect_pose instead.
void collect_xyz(double x, double y, double z, int kind, void* user) {
  static_cast<std::vector<XyzPoint>*>(user)->push_back({x, y, z, kind});
}

// Points, kinds and tools grow together, one entry a point. Lines come from a separate callback,
// so their number is unrelated to that of the points.
struct PreviewRun {
  std::vector<BxPose> points;
  std::vector<int> kinds;
  std::vector<int> tools;
  std::vector<int> lines;
};

void collect_pose(const BxPose* p, int kind, int tool, void* user) {
  auto* run = static_cast<PreviewRun*>(user);
  // Copies the pose, so nothing here depends on how long the pointer stays valid after the
  // callback.
  run->points.push_back(*p);
  run->kinds.push_back(kind);
  run->tools.push_back(tool);
}

// Used where a run may make very many points, so that the test does not store them.
void collect_nothing(const BxPose*, int, int, void*) {}

void collect_line(int line, void* user) { static_cast<PreviewRun*>(user)->lines.push_back(line); }

class PreviewExports : public ::testing::Test {
 protected:
  // The file name is fixed, so a test should keep to one program at a time.
  std::string program(const std::string& text) { return dir_.write("p.ngc", text).string(); }
  bxtest::TempDir dir_;
};

TEST_F(PreviewExports, RefusesAnEmptyPathOrANullCallback) {
  std::vector<XyzPoint> pts;
  const std::string path = program("G1 X1 F100\n");
  EXPECT_EQ(bxAPI_run_preview("", "", collect_xyz, &pts, 0), -1);
  EXPECT_EQ(bxAPI_run_preview("", path, nullptr, &pts, 0), -1);

  BxPreviewResult result;
  // A marker: a refused bx_run_preview_ex leaves the result alone.
  result.skipped_lines = 77;
  EXPECT_EQ(bx_run_preview_ex("", nullptr, collect_pose, nullptr, 0, nullptr, nullptr, nullptr, &result), -1);
  EXPECT_EQ(bx_run_preview_ex("", path.c_str(), nullptr, nullptr, 0, nullptr, nullptr, nullptr, &result), -1);
  EXPECT_EQ(result.skipped_lines, 77);  // untouched

  int skipped = 5, first = 5;
  // Unlike the call above, this one resets its outputs on refusal, to 0 skipped lines and -1 for
  // the first.
  EXPECT_EQ(bx_run_preview_counts("", "", collect_pose, nullptr, 0, nullptr, nullptr, &skipped, &first), -1);
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(first, -1);
}

TEST_F(PreviewExports, PointsInWorkCoordinatesWithKinds) {
  std::vector<XyzPoint> pts;
  // The G10 line moves the G54 origin to 100, 50. The points must still read 10, 0 as programmed,
  // not 110, 50.
  const std::string path = program(
      "G10 L2 P1 X100 Y50\n"
      "G54 G0 X10 Y0\n"
      "G1 X20 F500\n"
      "G3 X10 Y10 I-10 J0\n");
  ASSERT_EQ(bxAPI_run_preview("", path, collect_xyz, &pts, 0), 0);
  // One rapid, one feed and 18 points for the arc. It runs from 20, 0 to 10, 10 about 10, 0, a
  // quarter turn, which comes to 5 degrees a point if they are evenly spaced.
  ASSERT_EQ(pts.size(), 2u + 18u);
  EXPECT_EQ(pts[0].kind, 0);
  EXPECT_DOUBLE_EQ(pts[0].x, 10);
  EXPECT_DOUBLE_EQ(pts[0].y, 0);
  EXPECT_EQ(pts[1].kind, 1);
  EXPECT_DOUBLE_EQ(pts[1].x, 20);
  EXPECT_EQ(pts.back().kind, 2);
  EXPECT_NEAR(pts.back().x, 10, 1e-9);
  EXPECT_NEAR(pts.back().y, 10, 1e-9);
}

TEST_F(PreviewExports, FailingBlocksAreSkippedAndCounted) {
  const std::string path = program(
      "G0 X1\n"
      "#1=[1/0]\n"
      "G1 X2 F100\n"
      "G1 X3 Y[1/0]\n"
      "G0 X4\n");
  std::vector<XyzPoint> pts;
  EXPECT_EQ(bxAPI_run_preview("", path, collect_xyz, &pts, 0), 0);
  PreviewRun run;
  int skipped = 0, first = 0;
  EXPECT_EQ(
      bx_run_preview_counts("", path.c_str(), collect_pose, &run, 0, collect_line, &run, &skipped, &first),
      0);
  EXPECT_EQ(skipped, 2);
  EXPECT_EQ(first, 2);
  ASSERT_EQ(run.points.size(), 3u);
  EXPECT_DOUBLE_EQ(run.points.back().x, 4);
  EXPECT_FALSE(run.lines.empty());
}

TEST_F(PreviewExports, MissingProgramGivesTheErrorCode) {
  std::vector<XyzPoint> pts;
  EXPECT_EQ(bxAPI_run_preview("", (dir_.path() / "none.ngc").string(), collect_xyz, &pts, 0), -1);
}

TEST_F(PreviewExports, PointsCarryTheToolInTheSpindle) {
  // T5 alone only selects a tool; M6 puts it in the spindle. The point at X2 therefore still
  // carries tool 2, and the one at X3 carries 5.
  const std::string path = program(
      "T2 M6\n"
      "G0 X1\n"
      "T5\n"
      "G0 X2\n"
      "M6\n"
      "G0 X3\n");
  PreviewRun run;
  ASSERT_EQ(bx_run_preview_ex("", path.c_str(), collect_pose, &run, 0, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(run.tools, (std::vector<int>{2, 2, 5}));
}

// Sets the cancel value when its first point arrives.
struct CancellingRun : PreviewRun {
  int cancel = 0;
};

void cancel_at_first_point(const BxPose* p, int kind, int tool, void* user) {
  // Records the point before setting the cancel value, so the run keeps the point at which it was
  // cancelled.
  collect_pose(p, kind, tool, user);
  static_cast<CancellingRun*>(user)->cancel = 1;
}

TEST_F(PreviewExports, CancelStopsTheRunAfterTheLineItIsSeenAt) {
  const std::string path = program("G0 X1\nG0 X2\n");
  CancellingRun run;
  BxPreviewOptions options;
  // The address is taken before the run starts, and the callback changes the value while the run
  // is under way.
  options.cancel = &run.cancel;
  BxPreviewResult result;
  EXPECT_EQ(bx_run_preview_ex("", path.c_str(), cancel_at_first_point, &run, 0, collect_line, &run, &options,
                              &result),
            0);
  EXPECT_EQ(result.stop_reason, 2);
  // The line where the cancel was set still completes; nothing after it runs.
  EXPECT_EQ(run.points.size(), 1u);
  EXPECT_EQ(run.lines, std::vector<int>{1});

  PreviewRun before;
  int cancel = 1;
  options.cancel = &cancel;
  EXPECT_EQ(
      bx_run_preview_ex("", path.c_str(), collect_pose, &before, 0, collect_line, &before, &options, &result),
      0);
  EXPECT_EQ(result.stop_reason, 2);
  EXPECT_TRUE(before.points.empty() && before.lines.empty()) << "a cancel set before the run runs nothing";
}

// Programs that once kept the preview busy for a minute or for hours: loops
// of lines that draw nothing, and single cycle blocks of huge repeats.
struct Runaway {
  const char* name;
  const char* program;
};

class PreviewRunaways : public PreviewExports, public ::testing::WithParamInterface<Runaway> {};

TEST_P(PreviewRunaways, CancelledBeforeTheRunNothingRuns) {
  const std::string path = program(GetParam().program);
  int cancel = 1;
  BxPreviewOptions options;
  options.cancel = &cancel;
  BxPreviewResult result;
  PreviewRun run;
  EXPECT_EQ(bx_run_preview_ex("", path.c_str(), collect_pose, &run, 0, nullptr, nullptr, &options, &result),
            0);
  EXPECT_EQ(result.stop_reason, 2);
  EXPECT_EQ(result.points_processed, 0);
}

TEST_P(PreviewRunaways, CancelFromAnotherThreadEndsTheRun) {
  const std::string path = program(GetParam().program);
  int cancel = 0;
  BxPreviewOptions options;
  options.cancel = &cancel;
  BxPreviewResult result;
  int code = -99;
  // The lambda writes code and result by reference, so both may be read only after the join.
  std::thread preview([&] {
    code =
        bx_run_preview_ex("", path.c_str(), collect_nothing, nullptr, 0, nullptr, nullptr, &options, &result);
  });
  // Whether the run has begun or not, the value set now must end it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // An atomic store, because the other thread may be reading the value at this moment. Relaxed
  // order is enough: no other data is handed over with it, and the join orders the results.
  __atomic_store_n(&cancel, 1, __ATOMIC_RELAXED);
  preview.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(result.stop_reason, 2);
}

// Loops inside one cycle block, which the point limit ends as well.
class PreviewCycleRunaways : public PreviewRunaways {};

TEST_P(PreviewCycleRunaways, StopAtThePointLimit) {
  const std::string path = program(GetParam().program);
  BxPreviewOptions options;
  options.max_points = 1000;
  BxPreviewResult result;
  EXPECT_EQ(
      bx_run_preview_ex("", path.c_str(), collect_nothing, nullptr, 0, nullptr, nullptr, &options, &result),
      0);
  EXPECT_EQ(result.stop_reason, 1);
  // The block repeats within itself and nothing jumps back in the program, so there is no line to
  // report.
  EXPECT_EQ(result.loop_line, 0) << "no backward jump";
  EXPECT_GE(result.points_processed, 1000);
  // The limit is not applied at every single point inside a cycle, so the count may pass 1000 by a
  // few.
  EXPECT_LE(result.points_processed, 1004) << "stopped within one repeat or peck";
}

// The first repeats one hole 2000000000 times. The second pecks 1e9 deep in steps of 1e-3, about
// 1e12 pecks.
const Runaway kCycleRunaways[] = {{"DrillRepeats", "G81 Z-1 F1 L2000000000\n"},
                                  {"TinyPecks", "G83 Z-1e9 Q1e-3 F1\n"}};
// These loops draw no points, so the point limit has nothing to count and they are used only with
// the cancel tests. In the last one, G1 X lacks its number, so the line fails on every pass.
const Runaway kLineRunaways[] = {{"GotoLoop", "N1 GOTO 1\n"},
                                 {"WhileLoop", "o1 while [1]\no1 endwhile\n"},
                                 {"FailingLineLoop", "o1 while [1]\nG1 X\no1 endwhile\n"}};
// Test names must be unique and made of letters and digits, which the names in the tables are.
auto runaway_name = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Lines, PreviewRunaways, ::testing::ValuesIn(kLineRunaways), runaway_name);
INSTANTIATE_TEST_SUITE_P(Cycles, PreviewRunaways, ::testing::ValuesIn(kCycleRunaways), runaway_name);
// The cycle programs serve both suites. The prefix may repeat because the suite names differ.
INSTANTIATE_TEST_SUITE_P(Cycles, PreviewCycleRunaways, ::testing::ValuesIn(kCycleRunaways), runaway_name);

TEST_F(PreviewExports, AStraightProgramIsNotStoppedByThePointLimit) {
  std::string text;
  for (int i = 1; i <= 50; ++i) text += "G1 X" + std::to_string(i) + " F100\n";
  text += "G81 X0 Z-1 R1 F1\n";
  BxPreviewOptions options;
  options.max_points = 10;
  BxPreviewResult result;
  EXPECT_EQ(bx_run_preview_ex("", program(text).c_str(), collect_nothing, nullptr, 0, nullptr, nullptr,
                              &options, &result),
            0);
  EXPECT_EQ(result.stop_reason, 0) << "a cycle of one hole and one feed is no loop";
  // 50 feeds and 5 points from the drilling block. That is far past the limit of 10, which ends
  // loops and not long programs.
  EXPECT_EQ(result.points_processed, 55);
}

TEST_F(PreviewExports, EndlessLoopStopsAtThePointLimit) {
  const std::string path = program(
      "G0 X0 Y0\n"
      "o100 while [1]\n"
      "G1 X10 F100\n"
      "G1 X0\n"
      "o100 endwhile\n");
  PreviewRun run;
  BxPreviewOptions options;
  options.max_points = 1000;
  BxPreviewResult result;
  EXPECT_EQ(bx_run_preview_ex("", path.c_str(), collect_pose, &run, 0, collect_line, &run, &options, &result),
            0);
  EXPECT_EQ(result.stop_reason, 1);
  EXPECT_GT(result.loop_line, 0);
  // One rapid and 499 full passes of two points make 999, and the first move of the next pass
  // makes 1000. The run thus stops within the loop body, without waiting for endwhile.
  EXPECT_EQ(result.points_processed, 1000);
}

TEST_F(PreviewExports, ConfigurationGivesUnitsAndKinematics) {
  const std::string config = dir_.write("machine.json",
                                        R"({ "config_version": 2, "metric_units": false,
  "kinematics": { "type": "head_head", "rot1_axis": "B", "rot2_axis": "C", "preview_tool_length": 2 } })")
                                 .string();
  // With metric_units false, X1 means one inch, reported as 25.4. B90 is an angle and stays 90.
  const std::string path = program("G0 X1 B90\n");
  PreviewRun run;
  ASSERT_EQ(bx_run_preview_ex(config.c_str(), path.c_str(), collect_pose, &run, 0, nullptr, nullptr, nullptr,
                              nullptr),
            0);
  ASSERT_EQ(run.points.size(), 1u);
  // One inch along X, and the 2 mm tool swung through 90 degrees about Y.
  EXPECT_NEAR(std::fabs(run.points[0].x - 25.4), 2.0, 1e-9);
  EXPECT_NEAR(run.points[0].b, 90, 1e-9);
}

TEST_F(PreviewExports, ReachableByOrdinal) {
  // Other programs find these calls by number, so 118 and 50 must lead to exactly these functions.
  EXPECT_EQ(bxcore_proc_by_ordinal(118), reinterpret_cast<void*>(&bx_run_preview_ex));
  EXPECT_EQ(bxcore_proc_by_ordinal(50), reinterpret_cast<void*>(&bx_run_preview_counts));
}

}  // namespace
