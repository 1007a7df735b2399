// bxrun end to end: the example host loads the example machine, runs a
// program in simulated time and reports what happened.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bxrun_run.h"
#include "support/temp_dir.h"

namespace {

using bxrun_run::notices;
using bxrun_run::run_bxrun;
using bxrun_run::RunResult;
using bxrun_run::summary_number;

// Every number on the summary line that begins with label.
std::vector<double> summary_numbers(const std::string& text, const std::string& label) {
  std::istringstream lines(text);
  std::vector<double> numbers;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(label, 0) != 0) continue;
    std::istringstream words(line.substr(label.size()));
    for (std::string word; words >> word;) {
      std::istringstream one(word);
      double value = 0;
      if (one >> value) numbers.push_back(value);
    }
    break;
  }
  return numbers;
}

// The simulated card's own pace, as a --simcard summary reports it. On a busy
// computer its worker or the host's stream can be held up for longer than
// the card's FIFO lasts: the card then runs dry whatever the driver does, and
// the run takes longer than its machine time by as much.
struct CardPace {
  bool read = false;
  double late_s = 0;          // the latest the card ran a servo tick
  double dry_runs = 0;        // times its FIFO ran dry after a move
  double dry_s = 0;           // time it stood dry
  double dry_while_held = 0;  // dry runs while the card or the host was held up
};

CardPace card_pace(const std::string& out) {
  const std::vector<double> late = summary_numbers(out, "card lateness");
  const std::vector<double> dry = summary_numbers(out, "card ran dry");
  CardPace p;
  if (late.empty() || dry.size() < 3) return p;
  p.read = true;
  p.late_s = late[0] / 1000.0;
  p.dry_runs = dry[0];
  p.dry_s = dry[1];
  p.dry_while_held = dry[2];
  if (p.dry_while_held > 0) {
    ::testing::Test::RecordProperty("dryRunsOfTheBusyMachine", static_cast<int>(p.dry_while_held));
    std::printf(
        "note: the card ran dry %.0f times for %.3f s while it or the host was held up; not judged here\n",
        p.dry_while_held, p.dry_s);
  }
  return p;
}

TEST(Bxrun, RunsAProgramToItsEndAndSummarisesIt) {
  bxtest::TempDir dir;
  const auto program = dir.write("square.ngc",
                                 "G21 G90 G17\n"
                                 "G10 L2 P1 X100 Y100 Z-100\n"
                                 "G54 G0 X0 Y0 Z5\n"
                                 "G1 Z-1 F300\n"
                                 "G1 X40 F1200\n"
                                 "G1 Y30\n"
                                 "G1 X0\n"
                                 "G1 Y0\n"
                                 "G0 Z5\n"
                                 "M30\n");
  const auto svg = dir.path() / "path.svg";
  const auto csv = dir.path() / "trace.csv";
  const RunResult r =
      run_bxrun(dir, "--svg " + svg.string() + " --trace " + csv.string() + " " + program.string());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ran to its end"), std::string::npos) << r.out;
  // From machine zero to the part (170.8 mm), the plunge (6), the square (140) and the
  // retract (6); blended corners cut a little off.
  const double length = summary_number(r.out, "path length");
  EXPECT_GT(length, 315.0) << r.out;
  EXPECT_LT(length, 323.0) << r.out;
  EXPECT_GT(summary_number(r.out, "machine time"), 0.0) << r.out;
  EXPECT_NE(r.out.find("X 0.000 .. 140.000  Y 0.000 .. 130.000  Z -101.000 .. 0.000"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("error "), std::string::npos) << r.out;

  const std::string drawing = bxtest::read_file(svg);
  EXPECT_NE(drawing.find("<svg"), std::string::npos);
  EXPECT_NE(drawing.find("stroke-dasharray"), std::string::npos) << "rapids are drawn dashed";
  const std::string trace = bxtest::read_file(csv);
  EXPECT_EQ(trace.rfind("cycle,time_s,line,motion,motor0", 0), 0u) << trace.substr(0, 80);
  // Progress stays quiet when standard error is not a terminal.
  EXPECT_EQ(r.err.find("\r"), std::string::npos);
}

// Cycles that feed down and feed back out (tapping, reaming) reach their
// bottom: the feed down ends at rest there, not blended into the feed out
// short of it.
TEST(Bxrun, CyclesThatFeedOutReachTheirBottom) {
  bxtest::TempDir dir;
  const struct {
    const char* cycle;
    const char* spindle;
  } cases[] = {{"G84", "M3"}, {"G74", "M4"}, {"G85", "M3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cycle);
    const auto program = dir.write("hole.ngc", std::string("G21 G90 G17\n"
                                                           "G10 L2 P1 X100 Y100 Z-100\n"
                                                           "G54 G0 X0 Y0 Z20\n") +
                                                   c.spindle + " S500\nG98 " + c.cycle +
                                                   " X10 Y10 R2 Z-5 F500\nX20\nG80\nM5\nM30\n");
    const RunResult r = run_bxrun(dir, program.string());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Z -105.000 .. 0.000"), std::string::npos) << r.out;
  }
}

// The summary but what measures this computer rather than the machine: the
// line on the cost of the planner's update, and the PLC's late scans (timed
// on this computer's clock).
std::string machine_summary(const std::string& out) {
  std::istringstream lines(out);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("update cost", 0) == 0) continue;
    kept += (line.rfind("plc ", 0) == 0 ? bxrun_run::without_late_scans(line) : line) + "\n";
  }
  return kept;
}

TEST(Bxrun, TheExamplePartTakesTheSameMachineTimeOnEveryRun) {
  bxtest::TempDir dir;
  // Its tool changes are macros that the host runs while the machine waits.
  const RunResult first = run_bxrun(dir, "");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const RunResult second = run_bxrun(dir, "");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(machine_summary(first.out), machine_summary(second.out));
  EXPECT_GT(summary_number(first.out, "machine time"), 0.0) << first.out;
  EXPECT_EQ(summary_number(first.out, "starved cycles"), 0.0) << first.out;
}

TEST(Bxrun, TheHostsComputingTakesNoMachineTimeAndLeavesThePathAlone) {
  bxtest::TempDir dir;
  // A zigzag of short blended lines; in the second program the interpreter
  // counts to 3000 before each line, so it falls behind the planner's cycles
  // unless the simulation waits for it.
  const auto program = [&](const char* name, const char* work) {
    return dir
        .write(name, std::string("G21 G90 G64 P0.05\n"
                                 "G0 X0 Y0 Z-10\n"
                                 "#1 = 0\n"
                                 "o1 while [#1 LT 40]\n"
                                 "  #2 = 0\n"
                                 "  o2 while [#2 LT ") +
                         work +
                         "]\n"
                         "    #2 = [#2 + 1]\n"
                         "  o2 endwhile\n"
                         "  G1 X[#1 * 2] Y[[#1 MOD 2] * 5] F3000\n"
                         "  #1 = [#1 + 1]\n"
                         "o1 endwhile\n"
                         "M30\n")
        .string();
  };
  const RunResult quick = run_bxrun(dir, program("quick.ngc", "0"));
  ASSERT_EQ(quick.status, 0) << quick.out << quick.err;
  const RunResult slow = run_bxrun(dir, program("slow.ngc", "3000"));
  ASSERT_EQ(slow.status, 0) << slow.out << slow.err;
  for (const char* label : {"machine time", "path length", "peak speed"}) {
    EXPECT_EQ(summary_number(quick.out, label), summary_number(slow.out, label)) << label << "\n"
                                                                                 << quick.out << slow.out;
  }
}

TEST(Bxrun, FaultyProgramReportsItsLineAndFails) {
  bxtest::TempDir dir;
  const auto program = dir.write("bad.ngc", "G21 G90\nG1 X10 F600\nG1 X[1/0]\nM30\n");
  const RunResult r = run_bxrun(dir, program.string());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("stopped with an error"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("error            line 3: "), std::string::npos) << r.out;
}

// A word for an axis the machine file does not configure stops the run at
// its line, naming the axis, with nothing of it moved: Y and a lathe
// programmer's U and W on the X-Z lathe, B on the example mill.
TEST(Bxrun, AWordForAnAxisTheMachineLacksStopsTheRunAtItsLine) {
  struct Case {
    const char* machine;  // fixture, or empty for the example mill
    const char* line;
    const char* names;
  };
  const Case cases[] = {{"machines/lathe.json", "G1 Y20 F100", "Axis word Y: this machine has no Y axis"},
                        {"machines/lathe.json", "G1 U-2 W-5 F100", "U and W are axes of their own here"},
                        {"", "G1 B30 F600", "Axis word B: this machine has no B axis"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    bxtest::TempDir dir;
    const auto program = dir.write("axis.ngc", std::string("G21 G90\n") + c.line + "\nM30\n");
    const std::string config =
        *c.machine != '\0' ? "--config " + bxtest::fixture(c.machine).string() + " " : std::string();
    const RunResult r = run_bxrun(dir, config + program.string());
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("stopped with an error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error            line 2: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.names), std::string::npos) << r.out;
    EXPECT_EQ(summary_number(r.out, "path length"), 0.0) << r.out;
  }
}

TEST(Bxrun, RefusesMissingFilesAndUnknownOptions) {
  bxtest::TempDir dir;
  EXPECT_EQ(run_bxrun(dir, (dir.path() / "none.ngc").string()).status, 2);
  EXPECT_EQ(run_bxrun(dir, "--frobnicate").status, 2);
  const auto program = dir.write("p.ngc", "M30\n");
  const RunResult r =
      run_bxrun(dir, "--config " + (dir.path() / "nothing.json").string() + " " + program.string());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
}

#ifdef BX_HAVE_SIMCARD
TEST(Bxrun, RunsThroughTheDriverOnTheSimulatedCard) {
  bxtest::TempDir dir;
  const auto program = dir.write("short.ngc", "G21 G90\nG0 X10 Y5\nG1 X20 F1200\nG1 Y10\nM30\n");
  // The driver's lock files go to this test's own folder.
  const RunResult r =
      run_bxrun(dir, "--simcard " + program.string(), "ProgramData=" + dir.path().string() + " ");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ran to its end"), std::string::npos) << r.out;
  const double sent = summary_number(r.out, "vectors sent");
  EXPECT_GT(sent, 500) << r.out;  // a second or so at 1 kHz
  EXPECT_EQ(summary_number(r.out, "vectors executed"), sent) << r.out;
  // The card ran dry only where it or the host was held up, and the driver
  // counted no other underrun.
  const CardPace pace = card_pace(r.out);
  ASSERT_TRUE(pace.read) << r.out;
  EXPECT_EQ(pace.dry_runs, pace.dry_while_held)
      << "the card ran dry while it and the host kept the pace: " << r.out;
  EXPECT_LE(summary_number(r.out, "underruns"), pace.dry_while_held) << r.out;
  // The machine's side, as a run in simulated time reports it: 11.18 mm to
  // the first point, then 10 and 5 with the corner rounded.
  EXPECT_GT(summary_number(r.out, "machine time"), 0.5) << r.out;
  EXPECT_NEAR(summary_number(r.out, "path length"), 26.18, 0.5) << r.out;
  EXPECT_NE(r.out.find("machine bounds   X 0.000 .. 20.000  Y 0.000 .. 10.000  Z 0.000 .. 0.000"),
            std::string::npos)
      << r.out;
  EXPECT_GT(summary_number(r.out, "run time"), 0.5) << r.out;
}

// A card that drops vectors (its FIFO is smaller than what the stream keeps
// queued) ran no program to its end, however many still vectors it ran after
// it: the run fails and says why.
TEST(Bxrun, ARunWhoseCardDroppedVectorsFails) {
  bxtest::TempDir dir;
  const auto program = dir.write("short.ngc", "G21 G90\nG1 X20 F1200\nM30\n");
  const RunResult r = run_bxrun(
      dir, "--simcard " + program.string(),
      "ProgramData=" + dir.path().string() + " BXRUN_SIMCARD_CONFIG='{\"fifoCapacity\": 60}' timeout 120 ");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("stopped with an error"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vectors its motion FIFO could not take"), std::string::npos) << r.out;
}

// Motion packets lost on the way: the simulated card reports the vector it
// ran last, so the driver sees what never arrived and sends it again; the run
// ends with every vector the card was sent run, and "ran to its end". A card
// that ran the whole program took its machine time at least: one that
// skipped path is done sooner.
TEST(Bxrun, LostPacketsEndTheRunOnlyWhereTheCardRanItAll) {
  bxtest::TempDir dir;
  const auto program = dir.write("line.ngc", "G21 G90\nG1 X40 F1200\nM30\n");  // 2 s
  for (const char* lost : {"60", "70"}) {
    SCOPED_TRACE(std::string(lost) + " packets lost");
    const RunResult r =
        run_bxrun(dir, "--simcard " + program.string(),
                  "ProgramData=" + dir.path().string() +
                      " BXRUN_SIMCARD_COMMANDS='drop to-card id=0xB0E3 count=" + lost + "' timeout 120 ");
    const double sent = summary_number(r.out, "vectors sent");
    const double executed = summary_number(r.out, "vectors executed");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ran to its end"), std::string::npos) << r.out;
    EXPECT_EQ(executed, sent) << r.out;
    EXPECT_GT(summary_number(r.out, "resends"), 0.0) << "what never arrived went again: " << r.out;
    EXPECT_NEAR(summary_number(r.out, "path length"), 40.0, 0.5) << r.out;
    EXPECT_GE(summary_number(r.out, "run time"), 0.98 * summary_number(r.out, "machine time")) << r.out;
  }
}

// A lathe part: a turned diameter, then a two-line G76 thread whose passes
// the card runs geared to the spindle. The card's run takes the machine time
// of the simulated one (the thread's passes as the card ran them, its waits
// for the spindle's index on top), and the planner taking the card's pose
// after a pass is no move: the peak speed stays within the axes' limits.
// (machines/lathe_part.ngc beside it is a longer part of this kind.)
TEST(Bxrun, ALatheThreadTakesItsMachineTimeOnTheCardToo) {
  bxtest::TempDir dir;
  const auto config = bxtest::fixture("machines/lathe.json");
  const auto program =
      dir.write("thread.ngc", bxtest::read_file(bxtest::fixture("machines/lathe_thread.ngc")) + "M30\n");
  const std::string args = "--config " + config.string() + " " + program.string();
  const RunResult simulated = run_bxrun(dir, args);
  ASSERT_EQ(simulated.status, 0) << simulated.out << simulated.err;
  const RunResult card =
      run_bxrun(dir, "--simcard " + args, "ProgramData=" + dir.path().string() + " timeout 120 ");
  ASSERT_EQ(card.status, 0) << card.out << card.err;
  EXPECT_NE(card.out.find("ran to its end"), std::string::npos) << card.out;
  EXPECT_NE(card.out.find(" run by the card's own cycles)"), std::string::npos) << card.out;
  // The card's machine time (its passes, its waits for the index) is the
  // program's: the cycles the planner starves on a busy host do not lengthen
  // it, so it is compared as it stands.
  const double simulatedTime = summary_number(simulated.out, "machine time");
  const double cardTime = summary_number(card.out, "machine time");
  EXPECT_NEAR(cardTime, simulatedTime, 0.03 * simulatedTime) << simulated.out << card.out;
  // The passes' travel counts in the path as the card ran it.
  const double simulatedPath = summary_number(simulated.out, "path length");
  EXPECT_NEAR(summary_number(card.out, "path length"), simulatedPath, 0.01 * simulatedPath)
      << simulated.out << card.out;
  // Z at 150 mm/s, X at 100 (in radius).
  EXPECT_LE(summary_number(card.out, "peak speed"), 9000.0 * 1.001) << card.out;
  EXPECT_LE(summary_number(simulated.out, "peak speed"), 9000.0 * 1.001) << simulated.out;
}

#endif

// The planner's notices reach the user with the line they name.
TEST(Bxrun, ShowsThePlannersNoticesWithTheirLine) {
  bxtest::TempDir dir;
  const auto program = dir.write("notice.ngc", "G21 G90\nG123 X12\nG1 X20 F1200\nM30\n");
  const RunResult r = run_bxrun(dir, program.string());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("notice           G123 on line 2 is not supported here and was ignored."),
            std::string::npos)
      << r.out;
}

// A machine file that is no JSON document is refused for that, not for a
// layout version it does not have.
TEST(Bxrun, AMachineFileThatIsNoJsonSaysSo) {
  bxtest::TempDir dir;
  const auto config = dir.write("machine.json", "{ \"tarvik\": { \"servoRateHz\": 1000, }\n");
  const auto program = dir.write("p.ngc", "M30\n");
  const RunResult r = run_bxrun(dir, "--config " + config.string() + " " + program.string());
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.err.find("layout version"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bxrun: the machine configuration " + config.string() + " cannot be read"),
            std::string::npos)
      << r.err;
}

// The example machine at a 2 kHz servo rate: the planner steps at 0.5 ms in
// simulated time and through the driver alike, and the simulated card
// executes a vector every 0.5 ms, so the run takes its machine time in real
// time (at 1 kHz it would take twice as long).
TEST(Bxrun, StepsThePlannerAndTheCardAtTheMachinesServoRate) {
  bxtest::TempDir dir;
  std::string machine = bxtest::read_file(std::string(BX_EXAMPLES_DIR) + "/machine.json");
  const std::string rate = "\"servoRateHz\": 1000";
  const size_t at = machine.find(rate);
  ASSERT_NE(at, std::string::npos) << "the example machine names its servo rate";
  machine.replace(at, rate.size(), "\"servoRateHz\": 2000");
  const auto config = dir.write("machine.json", machine);
  const auto program = dir.write("short.ngc", "G21 G90\nG0 X10 Y5\nG1 X40 F1200\nG1 Y35\nM30\n");

  const RunResult simulated = run_bxrun(dir, "--config " + config.string() + " " + program.string());
  ASSERT_EQ(simulated.status, 0) << simulated.out << simulated.err;
  EXPECT_NE(simulated.out.find("cycles of 0.500 ms)"), std::string::npos) << simulated.out;
  const double machine_time = summary_number(simulated.out, "machine time");
  EXPECT_GT(machine_time, 3.0) << simulated.out;
#ifdef BX_HAVE_SIMCARD
  const RunResult card = run_bxrun(dir, "--simcard --config " + config.string() + " " + program.string(),
                                   "ProgramData=" + dir.path().string() + " ");
  ASSERT_EQ(card.status, 0) << card.out << card.err;
  EXPECT_NE(card.out.find("cycles of 0.500 ms)"), std::string::npos) << card.out;
  EXPECT_NEAR(summary_number(card.out, "machine time"), machine_time, 0.01) << card.out << simulated.out;
  const CardPace pace = card_pace(card.out);
  ASSERT_TRUE(pace.read) << card.out;
  EXPECT_EQ(pace.dry_runs, pace.dry_while_held)
      << "the card ran dry while it and the host kept the pace: " << card.out;
  EXPECT_LE(summary_number(card.out, "underruns"), pace.dry_while_held) << card.out;
  // Its machine time in real time, and what the card stood dry or fell
  // behind on a busy computer.
  EXPECT_LT(summary_number(card.out, "run time"), 1.5 * machine_time + pace.dry_s + pace.late_s) << card.out;
#endif
}

// text with every from replaced by to; the test fails when from is not in it.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  EXPECT_NE(text.find(from), std::string::npos) << from;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A thread the planner cuts as plain feed moves is noticed with what the
// machine file lacks for the card to cut it in step with the spindle; a
// file that lacks nothing (the lathe's encoder spindle) gets no notice in
// simulated time, where every thread is cut so. None sends the user to a
// page this core does not have.
TEST(Bxrun, AThreadNoticeNamesWhatTheMachineFileLacks) {
  bxtest::TempDir dir;
  const std::string lathe = bxtest::read_file(bxtest::fixture("machines/lathe.json"));
  const std::string lathe_thread = bxtest::read_file(bxtest::fixture("machines/lathe_thread.ngc")) + "M30\n";
  const std::string mill_thread =
      "G21 G90 G18\nG10 L2 P1 X100 Y100 Z-100\nG54\nM3 S500\nG0 X20 Z2\nG33 Z-20 K1.5\nG0 X25\nM5\nM30\n";
  const struct Case {
    const char* name;
    std::string machine;
    std::string program;
    const char* lack;  // null: no notice
  } cases[] = {
      {"the lathe's encoder spindle", lathe, lathe_thread, nullptr},
      {"the lathe without its encoder", replaced(lathe, "\"source\": \"encoder\"", "\"source\": \"none\""),
       lathe_thread,
       "spindle 0 of the machine file has no encoder (tarvik.spindles[0].feedback: {\"source\": \"encoder\""},
      {"the lathe without its spindle",
       replaced(lathe, "\"outputType\": \"+-10V\"", "\"outputType\": \"none\""), lathe_thread,
       "the machine file sets up no spindle 0 (tarvik.spindles"},
      {"the example mill", bxtest::read_file(std::string(BX_EXAMPLES_DIR) + "/machine.json"), mill_thread,
       "spindle 0 of the machine file has no encoder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = dir.write("machine.json", c.machine);
    const auto program = dir.write("thread.ngc", c.program);
    const RunResult r = run_bxrun(dir, "--config " + config.string() + " " + program.string());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string said = notices(r.out);
    EXPECT_EQ(said.find("Spindles page"), std::string::npos) << said;
    if (c.lack == nullptr) {
      EXPECT_EQ(said, "") << "the lathe has an encoder";
      continue;
    }
    EXPECT_NE(said.find(": the card cannot keep the axes in step with the spindle - " + std::string(c.lack)),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("The thread is cut as plain feed moves at lead x S"), std::string::npos) << said;
  }
}

// A machine_type that names what the file does not set up says so: the
// core takes only "lathe" from it, so a copy of the mill with "plasma" is
// still the mill, and "Lathe" is no lathe. The plasma example, which sets up
// its torch, is no such case.
TEST(Bxrun, AMachineTypeThatSetsUpLessThanItNamesSaysSo) {
  bxtest::TempDir dir;
  const std::string mill = bxtest::read_file(std::string(BX_EXAMPLES_DIR) + "/machine.json");
  const auto program = dir.write("line.ngc", "G21 G90\nG1 X10 F600\nM30\n");
  const struct Case {
    const char* name;
    std::string config;
    const char* notice;  // null: none
  } cases[] = {
      {"mill", dir.write("mill.json", mill).string(), nullptr},
      {"plasma copy of the mill",
       dir.write("plasma.json", replaced(mill, "\"machine_type\": \"mill\"", "\"machine_type\": \"plasma\""))
           .string(),
       "notice           machine_type \"plasma\" sets up no plasma table: the core reads only \"lathe\" from "
       "machine_type, and this machine file has no torch height control (tarvik.thc.enabled), no plasma unit "
       "(tarvik.plasmaConsole.enabled) and no cut chart (a cutcharts folder beside it), so it runs as a mill "
       "- "
       "see examples/plasma"},
      {"Lathe",
       dir.write("lathe.json", replaced(mill, "\"machine_type\": \"mill\"", "\"machine_type\": \"Lathe\""))
           .string(),
       "notice           machine_type \"Lathe\" is no kind the core knows: it reads only \"lathe\" from "
       "machine_type, so this machine runs programs as a mill does"},
      {"the plasma example", std::string(BX_EXAMPLES_DIR) + "/plasma/machine.json", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_bxrun(dir, "--config " + c.config + " " + program.string());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (c.notice == nullptr) {
      EXPECT_EQ(notices(r.out), "") << r.out;
    } else {
      EXPECT_EQ(notices(r.out), std::string(c.notice) + "\n") << r.out;
    }
  }
}

// The plasma example pierces, cuts a hole and the outside with the kerf of
// its cut chart's row compensated (half of 1.6 mm outside the 120 x 80 mm
// plate, whose corner lies at 100, 100) and ends, in simulated time and on
// the simulated card alike: the same machine time, and on the card the
// torch height control switched on at the chart's arc voltage for each cut
// and Z given back at the chart's cut height.
TEST(Bxrun, ThePlasmaExampleRunsToItsEndInBothModes) {
  bxtest::TempDir dir;
  const std::string args = "--config " + std::string(BX_EXAMPLES_DIR) + "/plasma/machine.json " +
                           std::string(BX_EXAMPLES_DIR) + "/plasma/bracket.ngc";
  const RunResult simulated = run_bxrun(dir, args);
  ASSERT_EQ(simulated.status, 0) << simulated.out << simulated.err;
  EXPECT_NE(simulated.out.find("ran to its end"), std::string::npos) << simulated.out;
  EXPECT_EQ(notices(simulated.out), "") << simulated.out;
  const char* bounds = "machine bounds   X 0.000 .. 220.800  Y 0.000 .. 180.800  Z 0.000 .. 20.000";
  EXPECT_NE(simulated.out.find(bounds), std::string::npos) << simulated.out;
  const double machine_time = summary_number(simulated.out, "machine time");
  EXPECT_GT(machine_time, 15.0) << simulated.out;
#ifdef BX_HAVE_SIMCARD
  const RunResult card =
      run_bxrun(dir, "--simcard " + args, "ProgramData=" + dir.path().string() + " timeout 300 ");
  ASSERT_EQ(card.status, 0) << card.out << card.err;
  EXPECT_NE(card.out.find("ran to its end"), std::string::npos) << card.out;
  EXPECT_NE(card.out.find(bounds), std::string::npos) << card.out;
  EXPECT_NEAR(summary_number(card.out, "machine time"), machine_time, 0.01 * machine_time)
      << simulated.out << card.out;
  EXPECT_EQ(summary_number(card.out, "vectors executed"), summary_number(card.out, "vectors sent"))
      << card.out;
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = card.err.find(text); at != std::string::npos; at = card.err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("THC ON: target 115.00 V"), 2u) << card.err;
  EXPECT_EQ(count("THC OFF: Z given back at 1.500"), 2u) << card.err;
#endif
}

// A file in the cut-chart folder that is no cut-chart library is refused
// with its name and why, before anything runs: a chart left out would cut
// with the heights and speed of none.
TEST(Bxrun, ACutChartThatIsNoLibraryIsRefused) {
  bxtest::TempDir dir;
  std::filesystem::create_directories(dir.path() / "table" / "cutcharts");
  const auto config = dir.write("table/machine.json",
                                bxtest::read_file(std::string(BX_EXAMPLES_DIR) + "/plasma/machine.json"));
  const auto chart = dir.write("table/cutcharts/old.json", "{ \"schemaVersion\": \"2.0\", \"library\": {} }");
  const auto program = dir.write("line.ngc", "G21 G90\nG1 X10 F600\nM30\n");
  const RunResult r = run_bxrun(dir, "--config " + config.string() + " " + program.string());
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "") << "nothing ran";
  EXPECT_NE(r.err.find("bxrun: the cut chart " + chart.string() +
                       " is no cut-chart library: unsupported schemaVersion '2.0' (this build reads 1.x)"),
            std::string::npos)
      << r.err;
}

// The example machine with its servo rate written as rate (a JSON value).
std::filesystem::path machine_at_rate(const bxtest::TempDir& dir, const std::string& name,
                                      const std::string& rate) {
  std::string machine = bxtest::read_file(std::string(BX_EXAMPLES_DIR) + "/machine.json");
  const std::string example = "\"servoRateHz\": 1000";
  const size_t at = machine.find(example);
  if (at != std::string::npos) machine.replace(at, example.size(), "\"servoRateHz\": " + rate);
  return dir.write(name, machine);
}

// A rate the card does not take is refused in both modes before anything
// runs, with the machine file's key and the card's range named; a missing or
// non-positive rate is the driver's 1000 Hz. The time-out only keeps a
// regression (1e9 Hz ran for ever) from hanging the suite.
TEST(Bxrun, ARateTheCardDoesNotTakeIsRefusedInBothModes) {
  bxtest::TempDir dir;
  const auto program = dir.write("line.ngc", "G21 G90 G1 X1 F600\nM30\n");
  const std::string environment = "ProgramData=" + dir.path().string() + " timeout 120 ";
  struct Case {
    const char* rate;
    const char* shown;  // in the refusal; null: the run goes ahead
    const char* cycles;
  } cases[] = {
      {"50", "50", nullptr},       {"99", "99", nullptr},         {"99.9", "99.9", nullptr},
      {"20001", "20001", nullptr}, {"25000", "25000", nullptr},   {"30000", "30000", nullptr},
      {"1e9", "1e+09", nullptr},   {"100", nullptr, "10.000 ms"}, {"20000", nullptr, "0.050 ms"},
      {"0", nullptr, "1.000 ms"},  {"-5", nullptr, "1.000 ms"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto config = machine_at_rate(dir, "machine" + std::to_string(n++) + ".json", c.rate);
    for (const char* mode : {"", "--simcard "}) {
      const std::string args = std::string(mode) + "--config " + config.string() + " " + program.string();
      SCOPED_TRACE(std::string("servoRateHz ") + c.rate + " " + mode);
      if (c.shown == nullptr) {
        if (*mode != '\0') continue;  // in simulated time only: the rate is all that is checked
        const RunResult r = run_bxrun(dir, args, environment);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("cycles of ") + c.cycles + ")"), std::string::npos) << r.out;
        continue;
      }
#ifndef BX_HAVE_SIMCARD
      if (*mode != '\0') continue;
#endif
      const RunResult r = run_bxrun(dir, args, environment);
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_EQ(r.out, "") << "nothing ran";
      EXPECT_NE(r.err.find("bxrun: the machine file " + config.string() + " sets tarvik.servoRateHz to " +
                           c.shown + " Hz - the card runs at 100 to 20000 Hz"),
                std::string::npos)
          << r.err;
    }
  }
}

// The trace and the drawing go only to regular files: a pipe would hold the
// run until a reader came, a folder cannot take them. Either is refused with
// the path and why (the trace before the run, the drawing after it); the
// time-out only keeps a regression from hanging the suite.
TEST(Bxrun, OutputsThatAreNoRegularFilesAreRefused) {
  bxtest::TempDir dir;
  const auto program = dir.write("line.ngc", "G21 G90 G1 X10 F600\nM30\n");
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* option;
    std::string path;
    const char* why;
    int status;
  } cases[] = {
      {"--trace", fifo.string(), "is not a regular file", 2},
      {"--trace", dir.path().string(), "is a directory", 2},
      {"--svg", fifo.string(), "is not a regular file", 1},
      {"--svg", dir.path().string(), "is a directory", 1},
  };
  for (const Case& c : cases) {
    const RunResult r =
        run_bxrun(dir, std::string(c.option) + " " + c.path + " " + program.string(), "timeout 120 ");
    EXPECT_EQ(r.status, c.status) << c.option << " " << c.path << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("cannot write " + c.path + " (" + c.why + ")"), std::string::npos)
        << c.option << " " << c.path << "\n"
        << r.err;
  }
}

}  // namespace
