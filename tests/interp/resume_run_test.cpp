/*
 * Starts programs part way through and checks which state the start line finds and which moves
 * reach the sink. Without a planner, run_resume either replays the lines before the start line, to
 * rebuild modal state and open branches or calls, or takes the state as it is. With a planner,
 * submit_resume gets a BxResumeAt and first brings the machine back on to the path, by a retract
 * or by a pierce and lead-in, then sets the program position and runs on. These tests place the
 * machine and clear the sink first, so the recorded moves are those of the resume.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "card_cycle_fixture.h"
#include "interp_fixture.h"
#include "support/temp_dir.h"

namespace {

// X of every straight move the sink got.
std::vector<double> xs(const bxtest::RecordingSink& sink) {
  std::vector<double> out;
  for (const auto& c : sink.calls_of("straight_move")) out.push_back(c.pose().x);
  return out;
}

class Resume : public bxtest::InterpTest {
 protected:
  // The line counts from 0, while errors report it from 1: resuming at 4 starts with the fifth
  // line.
  BxMaybeError resume(const std::string& text, int32_t line, bool replay = true) {
    return interp_.run_resume(dir_.write("p.ngc", text).string(), line, replay, nullptr, nullptr);
  }
  bxtest::TempDir dir_;
};

TEST_F(Resume, LineZeroRunsTheWholeProgram) {
  ASSERT_FALSE(resume("G0 X1\nG0 X2\n", 0));
  EXPECT_EQ(xs(sink_), (std::vector<double>{1, 2}));
}

TEST_F(Resume, ReplayBuildsTheStateWithoutMoving) {
  const auto err = resume(
      "G10 L2 P2 X100\n"
      "G55\n"
      "G1 X10 F200\n"
      "G0 X5\n"
      "G1 X20\n",
      4);
  ASSERT_FALSE(err) << err->message;
  const auto moves = sink_.calls_of("straight_move");
  ASSERT_EQ(moves.size(), 1u);
  // The replayed G10 puts the G55 origin at X100 and the replayed G55 selects it, so X20 lands on
  // 120. The replayed moves G1 X10 and G0 X5 are not sent.
  EXPECT_EQ(moves[0].pose().x, 120);
  EXPECT_EQ(moves[0].numbers[9], 200);  // the replayed F, modal G1
  EXPECT_EQ(moves[0].numbers[10], 0);
}

TEST_F(Resume, WithoutReplayTheLineRunsOnTheStateAsItIs) {
  ASSERT_FALSE(resume("F300\nG0 X1\nG0 X2\n", 2, false));
  EXPECT_EQ(xs(sink_), std::vector<double>{2});
  EXPECT_EQ(state().feed_rate, 0);
  // Past the end without replay: nothing runs, and that is no error.
  EXPECT_FALSE(resume("G0 X1\n", 5, false));
}

struct UnreachedCase {
  const char* name;
  const char* program;
  int32_t line;
};

class ResumeUnreached : public Resume, public ::testing::WithParamInterface<UnreachedCase> {};

TEST_P(ResumeUnreached, FailsAndLeavesStateAndToolsAlone) {
  const UnreachedCase& c = GetParam();
  // Marks the state with values the programs would change. Each sets F100 on its way, so 7
  // afterwards shows that the failed replay was undone.
  state().feed_rate = 7;
  interp_.tools()[3].diameter = 2.5;
  const auto err = resume(c.program, c.line);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, -3);
  const std::string n = std::to_string(c.line + 1);
  EXPECT_EQ(err->message,
            "Line " + n +
                " is not reached by the program: a jump or the program end passes over it. Choose a "
                "line the program runs");
  EXPECT_EQ(err->line, c.line + 1);
  EXPECT_EQ(state().feed_rate, 7);
  EXPECT_EQ(interp_.tools()[3].diameter, 2.5);
  EXPECT_EQ(sink_.count("straight_move"), 0u);
}

// The start lines lie behind M30, past the end of a two-line file, and between GOTO 5 and its
// target N5. The case names become part of the test names, where gtest allows only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeUnreached,
    ::testing::Values(UnreachedCase{"after_the_end", "F100\nT3 M6\nG0 X1\nM30\nG0 X2\n", 4},
                      UnreachedCase{"beyond_the_last_line", "F100\nG0 X1\n", 9},
                      UnreachedCase{"jumped_over", "F100\nGOTO 5\nG0 X1\nN5 G0 X2\n", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Resume, AReplayErrorFailsTheResumeAndRestoresTheState) {
  state().feed_rate = 7;
  // F100 is replayed before the division fails, so finding 7 again means the state was put back,
  // not merely left alone.
  const auto err = resume("F100\n#1=[1/0]\nG0 X1\n", 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Division by zero");
  EXPECT_EQ(err->line, 2);
  EXPECT_EQ(state().feed_rate, 7);
  EXPECT_EQ(sink_.count("straight_move"), 0u);
}

TEST_F(Resume, ContinuesTheBranchTheReplayTook) {
  const auto err = resume(
      "#1=1\n"
      "o1 if [#1 EQ 1]\n"
      "G0 X1\n"
      "G0 X2\n"
      "o1 else\n"
      "G0 X9\n"
      "o1 endif\n"
      "G0 X3\n",
      3);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(xs(sink_), (std::vector<double>{2, 3}));
}

TEST_F(Resume, ContinuesTheSubroutineCallTheReplayMade) {
  const auto err = resume(
      "o100 sub\n"
      "G0 X1\n"
      "G0 X2\n"
      "o100 endsub\n"
      "o100 call\n"
      "G0 X3\n"
      "M30\n",
      2);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(xs(sink_), (std::vector<double>{2, 3}));
}

class TorchResume : public Resume {
 protected:
  TorchResume() { interp_.set_spindle_is_torch(true); }
  static constexpr const char* kProgram =
      "G0 X1\n"
      "M3\n"
      "G1 X2 F100\n"
      "M5\n"
      "G0 X3\n";
};

TEST_F(TorchResume, InsideACutIsRefusedEvenWithoutReplayAsked) {
  const auto err = resume(kProgram, 2, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, -3);
  EXPECT_EQ(
      err->message,
      "Line 3 is inside a cut, with the torch off. Use Cycle Start after a stop, Run From Line, or Return "
      "on Path: they pierce first");
  EXPECT_EQ(err->line, 3);
  EXPECT_EQ(sink_.count("straight_move"), 0u);
}

TEST_F(TorchResume, BetweenCutsItRuns) {
  ASSERT_FALSE(resume(kProgram, 4, false));
  EXPECT_EQ(xs(sink_), std::vector<double>{3});
  EXPECT_EQ(sink_.count("set_spindle"), 0u);  // the replay switched nothing
}

TEST_F(Resume, StartPoseSetsThePosition) {
  BxPose start;
  start.x = 40;
  // An incremental move makes the start pose visible: 40 + 1 = 41. With an absolute X the result
  // would not depend on it.
  const auto path = dir_.write("p.ngc", "G91 G0 X1\n").string();
  ASSERT_FALSE(interp_.run_resume(path, 0, false, nullptr, std::make_shared<const BxPose>(start)));
  EXPECT_EQ(xs(sink_), std::vector<double>{41});
}

TEST_F(Resume, ReturnOnPathNeedsAPlanner) {
  const auto path = dir_.write("p.ngc", "G0 X1\n").string();
  auto at = std::make_shared<BxResumeAt>();
  const auto err = interp_.run_resume(path, 0, false, at, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, -1);
  EXPECT_EQ(err->message, "Return on Path needs a trajectory planner");
  EXPECT_EQ(err->line, 0);
}

// ---- Return on Path against a planner ----

class ReturnOnPath : public bxtest::CardCycleTest {
 protected:
  // Moves the machine to p and waits until it is there.
  void park(double x, double y, double z) {
    ASSERT_FALSE(run("G90 G0 X" + std::to_string(x) + " Y" + std::to_string(y) + " Z" + std::to_string(z)));
    // The interpreter can be done with a line before the machine has moved, so this waits for the
    // planner's own position.
    ASSERT_TRUE(bxtest::eventually_true([&] {
      const BxPose p = tp_->position();
      return std::fabs(p.x - x) < 1e-6 && std::fabs(p.y - y) < 1e-6 && std::fabs(p.z - z) < 1e-6;
    }));
    // Drops the parking move, so that moves() lists only what the resume sends.
    sink_.clear();
  }
  // Replay is not asked for in these tests. The error is read only after wait_idle, when the run
  // has ended.
  std::optional<BxError> resume(const std::string& text, int32_t line, const BxResumeAt& at) {
    interp_->submit_resume(dir_.write("p.ngc", text).string(), line, false, &at, nullptr);
    interp_->wait_idle();
    if (!interp_->has_error()) return std::nullopt;
    return interp_->last_error();
  }
  // Straight moves as "x y z feed rapid".
  std::vector<std::string> moves() {
    std::vector<std::string> out;
    for (const auto& c : sink_.calls_of("straight_move")) {
      const BxPose p = c.pose();
      char buf[96];
      std::snprintf(buf, sizeof buf, "%g %g %g %g%s", p.x, p.y, p.z, c.numbers[9],
                    c.numbers[10] ? " rapid" : "");
      out.push_back(buf);
    }
    return out;
  }
  bxtest::TempDir dir_;
  static constexpr const char* kProgram =
      "G1 X10 Y0 Z-1 F300\n"
      "G1 X20\n"
      "G1 X30\n";
};

TEST_F(ReturnOnPath, RisesGoesOverAndFeedsDown) {
  park(50, 50, -1);
  BxResumeAt at;
  // The path point X15 is where the machine rejoins, and X20 is where the program believes it
  // stands afterwards. From X50 Y50 it rises to Z5, crosses to X15 Y0, and goes down to Z-1 at
  // F300, the feed set earlier in the program.
  at.path_point.x = 15, at.path_point.z = -1;
  at.program_pos.x = 20, at.program_pos.z = -1;
  at.retract = true;
  at.retract_z = 5;
  const auto err = resume(kProgram, 2, at);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(moves(),
            (std::vector<std::string>{"50 50 5 0 rapid", "15 0 5 0 rapid", "15 0 -1 300", "30 0 -1 300"}));
  // From the first move on: the return under line 3, the move onto the path
  // stopping exactly there, then the program's own path mode.
  std::vector<std::string> seq;
  for (const auto& c : sink_.calls()) {
    // Calls before the first move belong to the setup and would shift the sequence compared below.
    if (seq.empty() && c.op != "straight_move") continue;
    if (c.op == "straight_move") seq.push_back("move");
    if (c.op == "set_path_mode") seq.push_back(c.numbers[0] != 0 ? "exact" : "blend");
    if (c.op == "set_line_number") seq.push_back("N" + std::to_string(int(c.numbers[0])));
  }
  seq.resize(std::min<size_t>(seq.size(), 5));
  EXPECT_EQ(seq, (std::vector<std::string>{"move", "move", "exact", "move", "blend"}));
  // Finds the line number in force when the first move is sent. It is 3, the line resumed at, so
  // the return is shown under that line and not under an earlier one.
  int last_line = 0;
  for (const auto& c : sink_.calls()) {
    if (c.op == "set_line_number") last_line = int(c.numbers[0]);
    if (c.op == "straight_move") break;
  }
  EXPECT_EQ(last_line, 3);
  EXPECT_EQ(state().machine_pos.x, 30);
}

TEST_F(ReturnOnPath, PositionIsTheProgramPositionAfterwards) {
  park(0, 0, 0);
  BxResumeAt at;
  at.path_point.x = 15;
  at.program_pos.x = 20;
  // The program runs only F100 and no move, so the position at the end is the one the re-entry
  // left: X20 from program_pos, while reentry_point keeps the real X15.
  const auto err = resume("G0 X1\nF100\n", 1, at);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(state().machine_pos.x, 20);
  EXPECT_EQ(state().work_pos.x, 20);
  EXPECT_TRUE(interp_->reentry_valid);
  EXPECT_EQ(interp_->reentry_point.x, 15);
}

TEST_F(ReturnOnPath, WithoutAFeedTheLastMoveIsARapid) {
  park(0, 0, 0);
  BxResumeAt at;
  at.path_point.x = 5;
  at.program_pos.x = 5;
  const auto err = resume("G0 X6\n", 0, at);
  ASSERT_FALSE(err) << err->message;
  // No line gives an F, so the last step on to the path cannot be a feed move. Without a retract
  // there is no rise, and the step down repeats the same point because Z is already right.
  EXPECT_EQ(moves(), (std::vector<std::string>{"5 0 0 0 rapid", "5 0 0 0 rapid", "6 0 0 0 rapid"}));
}

TEST_F(ReturnOnPath, RefusedInsideCutterCompensation) {
  park(0, 0, 0);
  state().cutter_comp = 1;
  BxResumeAt at;
  const auto err = resume("G0 X6\n", 0, at);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err->message,
      "Return on Path is not available inside a cutter compensation (G41/G42) section - pick a point outside "
      "it");
  EXPECT_EQ(err->line, 1);
  EXPECT_TRUE(moves().empty());
}

TEST_F(ReturnOnPath, MovesAreHeldToTheSoftLimits) {
  park(0, 0, 0);
  interp_->set_soft_limits(2, -50, 3);
  tp_->set_axis_referenced(2, true);
  BxResumeAt at;
  at.path_point.x = 5;
  at.retract = true;
  // Z10 lies above the limit of 3. The resume fails before any move is sent, so the machine is not
  // left half way through the return.
  at.retract_z = 10;
  const auto err = resume("G0 X6\n", 0, at);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Soft travel limit: Z=10.0000 outside [-50.0000, 3.0000]");
  EXPECT_TRUE(moves().empty());
}

TEST_F(ReturnOnPath, PierceBesideThePathThenLeadIn) {
  park(0, 0, 0);
  BxResumeAt at;
  at.pierce = true;
  at.pierce_point.x = 10, at.pierce_point.y = 5;
  at.path_point.x = 10;
  at.program_pos.x = 20;
  // These lines run at the pierce point, after the rapid to X10 Y5 and before the lead-in to X10
  // Y0. The lead-in uses lead_in_feed, 150, as the program has no feed.
  at.lines = {"G0 Z2", "G0 Z0"};
  at.lead_in_feed = 150;
  const auto err = resume("G1 X30\n", 0, at);
  // The program line has no feed of its own: the run fails after the re-entry.
  ASSERT_TRUE(err);
  EXPECT_EQ(moves(),
            (std::vector<std::string>{"10 5 0 0 rapid", "10 5 2 0 rapid", "10 5 0 0 rapid", "10 0 0 150"}));
  // The position is program_pos, set before the failing line was run, and not the X10 where the
  // lead-in ended.
  EXPECT_EQ(state().machine_pos.x, 20);
}

TEST_F(ReturnOnPath, PierceWithoutAnyFeedIsRefused) {
  // Parked on the pierce point, so the refusal cannot hide behind a first move. Neither
  // lead_in_feed nor the program gives a feed, and a lead-in is never made as a rapid instead.
  park(10, 5, 0);
  BxResumeAt at;
  at.pierce = true;
  at.pierce_point.x = 10, at.pierce_point.y = 5;
  at.path_point.x = 10;
  const auto err = resume("G0 X30\n", 0, at);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "No feed is known for the lead-in on to line 1");
  EXPECT_EQ(err->line, 1);
  EXPECT_TRUE(moves().empty());  // already at the pierce point: no move there either
}

}  // namespace

namespace {

class PierceNearby : public bxtest::CardCycleTest {};

TEST_F(PierceNearby, NoMovesWhenAlreadyThereAndNoLeadInWhenOnThePath) {
  // Y0.005 puts the machine 0.005 from the pierce point X10 Y0, below 0.01, so no move there is
  // made. The path point X10.0005 Y0.005 is then only 0.0005 away, below 0.001, so the lead-in is
  // left out and no feed is needed for it.
  ASSERT_FALSE(run("G90 G0 X10 Y0.005 Z0"));
  ASSERT_TRUE(bxtest::eventually_true([&] { return std::fabs(tp_->position().x - 10) < 1e-6; }));
  sink_.clear();
  BxResumeAt at;
  at.pierce = true;
  at.pierce_point.x = 10;     // within 0.01 of the machine
  at.path_point.x = 10.0005;  // within 0.001 of where the lines leave it
  at.path_point.y = 0.005;
  at.program_pos.x = 12;
  bxtest::TempDir dir;
  interp_->submit_resume(dir.write("p.ngc", "F100\n").string(), 0, false, &at, nullptr);
  interp_->wait_idle();
  ASSERT_FALSE(interp_->has_error()) << interp_->last_error().message;
  EXPECT_EQ(sink_.count("straight_move"), 0u);
  // The program position is taken from program_pos in full, Y0 included, although the machine
  // stands at Y0.005 and no move was sent.
  EXPECT_EQ(state().machine_pos.x, 12);
  EXPECT_EQ(state().machine_pos.y, 0);
  EXPECT_TRUE(interp_->reentry_valid);
  // With a pierce the re-entry point is the pierce point X10, not the path point X10.0005.
  EXPECT_EQ(interp_->reentry_point.x, 10);
}

}  // namespace
