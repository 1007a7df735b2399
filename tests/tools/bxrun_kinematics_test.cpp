// bxrun as the host of a five-axis machine: it gives the machine file's
// kinematics to the planner and the interpreter in both modes, says in its
// summary which kinematics it runs, and names what the core passed over in
// the file's "kinematics" section.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "bxcore/bxcore.h"
#include "bxrun_run.h"
#include "support/temp_dir.h"

namespace bxrun_kinematics {

using bxrun_run::notices;
using bxrun_run::run_bxrun;
using bxrun_run::RunResult;
using bxrun_run::summary_lines;
using bxrun_run::summary_number;

// The joints of the last cycle of program line `line` in a --trace file of
// the five-axis fixtures: X, Y, Z on motors 0-2 (1000 counts/mm), the first
// rotary on motor 3 and C on motor 4 (100 counts/degree).
bool joints_at_end_of(const std::string& csv, int line, int rotary1_axis, BxPose* joints) {
  std::istringstream rows(csv);
  std::string row;
  std::getline(rows, row);  // the header
  bool found = false;
  while (std::getline(rows, row)) {
    std::vector<double> cells;
    std::istringstream fields(row);
    for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(std::stod(cell));
    if (cells.size() < 9 || static_cast<int>(cells[2]) != line) continue;
    *joints = BxPose();
    for (int axis = 0; axis < 3; ++axis) pose_axis(*joints, axis) = cells[4 + axis] / 1000.0;
    pose_axis(*joints, rotary1_axis) = cells[7] / 100.0;
    pose_axis(*joints, 5) = cells[8] / 100.0;
    found = true;
  }
  return found;
}

struct Point {
  int line;
  std::array<double, 3> tip;  // programmed, in machine coordinates (no work offset)
};

// A table-table and a head-head machine, tool-centre-point control by the
// interpreter, a 100 mm tool: entered with G43.4 and G43.5, left with G49.
// At the end of each move under it the tool tip, taken from the joints
// through the file's kinematics, is where the program put it; the summary
// names the kinematics, in simulated time and on the simulated card alike.
TEST(BxrunKinematics, RunsTheMachineFilesKinematicsAndNamesIt) {
  const struct Case {
    const char* machine;
    int rotary1_axis;
    const char* said;
    std::vector<Point> points;
  } cases[] = {
      {"table_table",
       3,
       "kinematics       table-table, A about (1, 0, 0) then C about (0, 0, 1), table pivot (300, 300, "
       "-100); "
       "tool-centre point by the interpreter\n",
       {{8, {300, 300, -90}}, {9, {310, 300, -90}}, {10, {310, 310, -95}}}},
      {"head_head",
       4,
       "kinematics       head-head, C about (0, 0, 1) then B about (0, 1, 0), pivot offsets (0, 0, 0) and "
       "(0, 0, -40); tool-centre point by the interpreter\n",
       {{9, {300, 300, -30}}, {10, {310, 300, -30}}, {11, {310, 310, -35}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    bxtest::TempDir dir;
    const std::string config = bxtest::fixture(std::string("bxrun/") + c.machine + ".json").string();
    const std::string program = bxtest::fixture(std::string("bxrun/") + c.machine + ".ngc").string();
    const auto csv = dir.path() / "trace.csv";
    const RunResult simulated =
        run_bxrun(dir, "--trace " + csv.string() + " --config " + config + " " + program);
    ASSERT_EQ(simulated.status, 0) << simulated.out << simulated.err;
    EXPECT_EQ(summary_lines(simulated.out, "kinematics"), c.said) << simulated.out;
    EXPECT_EQ(notices(simulated.out), "") << simulated.out;

    BxKinematics kinematics;
    ASSERT_TRUE(bx_kin_load_json(config, &kinematics));
    const double tool[3] = {0, 0, -100};
    const std::string trace = bxtest::read_file(csv);
    for (const Point& p : c.points) {
      SCOPED_TRACE("line " + std::to_string(p.line));
      BxPose joints, tip;
      ASSERT_TRUE(joints_at_end_of(trace, p.line, c.rotary1_axis, &joints));
      bx_kin_forward(&tip, &joints, tool, &kinematics);
      EXPECT_NEAR(tip.x, p.tip[0], 0.01);
      EXPECT_NEAR(tip.y, p.tip[1], 0.01);
      EXPECT_NEAR(tip.z, p.tip[2], 0.01);
    }
#ifdef BX_HAVE_SIMCARD
    const RunResult card = run_bxrun(dir, "--simcard --config " + config + " " + program,
                                     "ProgramData=" + dir.path().string() + " timeout 120 ");
    ASSERT_EQ(card.status, 0) << card.out << card.err;
    EXPECT_EQ(summary_lines(card.out, "kinematics"), c.said) << card.out;
    EXPECT_EQ(summary_lines(card.out, "machine bounds"), summary_lines(simulated.out, "machine bounds"))
        << card.out << simulated.out;
#endif
  }
}

// text with from replaced by to; the test fails when from is not in it.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A kinematics member the core passes over is a notice naming it, what the
// machine runs instead and how to write it; a layout the core refuses is a
// notice too, and the machine runs without five-axis kinematics. The run
// goes on as the core read the file, and says so.
TEST(BxrunKinematics, WhatTheCorePassesOverInTheKinematicsIsNamed) {
  const std::string machine = bxtest::read_file(bxtest::fixture("bxrun/table_table.json"));
  const struct Case {
    const char* name;
    std::string from, to;
    const char* notice;
    const char* kinematics;
  } cases[] = {
      {"an offset written as an array", R"("table_pivot": { "x": 300, "y": 300, "z": -100 })",
       R"("table_pivot": [300, 300, -100])",
       "notice           kinematics.table_pivot is an array, not an object {\"x\": ..., \"y\": ..., \"z\": "
       "...}: "
       "ignored, so it stays (0, 0, 0) - write it as {\"x\": 300, \"y\": 300, \"z\": -100}\n",
       "kinematics       table-table, A about (1, 0, 0) then C about (0, 0, 1), table pivot (0, 0, 0); "
       "tool-centre point by the interpreter\n"},
      {"a direction written as an object", R"("rot1_dir": [1, 0, 0])",
       R"("rot1_dir": {"x": 1, "y": 0, "z": 0})",
       "notice           kinematics.rot1_dir is an object, not an array [x, y, z]: ignored, so it stays (0, "
       "1, 0) "
       "- write it as [1, 0, 0]\n",
       "kinematics       table-table, A about (0, 1, 0) then C about (0, 0, 1), table pivot (300, 300, "
       "-100); "
       "tool-centre point by the interpreter\n"},
      {"a type the core does not know", R"("type": "table_table")", R"("type": "table-table")",
       "notice           kinematics.type \"table-table\" is none of \"head_head\", \"table_table\", "
       "\"head_table\" "
       "(or \"none\"): read as no five-axis kinematics\n",
       "kinematics       none (trivial: each axis is a joint)\n"},
      {"two rotaries with one letter", R"("rot2_axis": "C")", R"("rot2_axis": "A")", nullptr,
       "kinematics       none (trivial: each axis is a joint)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bxtest::TempDir dir;
    const auto config = dir.write("machine.json", replaced(machine, c.from, c.to));
    const auto program = dir.write("line.ngc", "G21 G90\nG1 X10 F3000\nM30\n");
    const RunResult r = run_bxrun(dir, "--config " + config.string() + " " + program.string());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (c.notice != nullptr) {
      EXPECT_EQ(notices(r.out), c.notice) << r.out;
    } else {
      EXPECT_EQ(notices(r.out), "notice           kinematics refused from '" + config.string() +
                                    "': rot1_axis and rot2_axis must be two different letters of A, B, C and "
                                    "rot1_dir and rot2_dir must be finite and have a length - fix the "
                                    "\"kinematics\" section; no five-axis kinematics is used until then\n")
          << r.out;
    }
    EXPECT_EQ(summary_lines(r.out, "kinematics"), c.kinematics) << r.out;
    EXPECT_EQ(r.err.find("[bxcore] kinematics"), std::string::npos) << "said once, in the summary: " << r.err;
  }
}

// The summary's words for the layouts the fixtures leave out: a head-table
// machine whose second rotary sits in the head, and the planner running
// tool-centre-point control.
TEST(BxrunKinematics, TheSummaryNamesEachLayout) {
  const std::string machine = bxtest::read_file(bxtest::fixture("bxrun/table_table.json"));
  const struct Case {
    const char* name;
    std::string config;
    const char* said;
  } cases[] = {
      {"head-table",
       replaced(replaced(machine, R"("type": "table_table")", R"("type": "head_table", "head_rotary": 2)"),
                R"("rot1_dir": [1, 0, 0])", R"("rot1_dir": [1, 0, 0], "pivot1_offset": {"z": 40})"),
       "kinematics       head-table, head C about (0, 0, 1), table A about (1, 0, 0), head pivot (0, 0, 40), "
       "table pivot (300, 300, -100); tool-centre point by the interpreter\n"},
      {"planner TCP", replaced(machine, R"("tcp_in_tp": false)", R"("tcp_in_tp": true)"),
       "kinematics       table-table, A about (1, 0, 0) then C about (0, 0, 1), table pivot (300, 300, "
       "-100); "
       "tool-centre point by the planner\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bxtest::TempDir dir;
    const auto config = dir.write("machine.json", c.config);
    const auto program = dir.write("line.ngc", "G21 G90\nG1 X10 F3000\nM30\n");
    const RunResult r = run_bxrun(dir, "--config " + config.string() + " " + program.string());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(summary_lines(r.out, "kinematics"), c.said) << r.out;
    EXPECT_EQ(notices(r.out), "") << r.out;
  }
}

}  // namespace bxrun_kinematics
