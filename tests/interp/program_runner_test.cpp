/*
 * Runs G-code text through the interpreter's file, line and macro entry points and checks which
 * blocks were carried out, mostly by reading the F words back from the recording sink as feed
 * rates. Programs are written to a temporary directory first, so opening, reading, skipping and
 * line counting are tested together. A paused run blocks its caller, so the pause tests run the
 * program on a second thread, wait for is_paused before they act, and join before they read the
 * result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "interp_fixture.h"
#include "support/bytes_read.h"
#include "support/eventually.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace {

using bxtest::InterpTest;

class ProgramRunner : public InterpTest {
 protected:
  BxResult<void> run_program(const std::string& text) {
    return interp_.run_file(dir_.write("p.ngc", text).string());
  }
  bxtest::TempDir dir_;
};

TEST_F(ProgramRunner, BlockDeleteLevels) {
  // A plain / is level 0 and /3 is level 3, also after leading blanks. With no level set every F
  // runs; level 0 then drops F2, and level 3 drops F4. The lone / leaves an empty block, which is
  // no error.
  const std::string program = "F1\n/F2\nF3\n  /3F4\n/\n";
  ASSERT_TRUE(run_program(program).ok());
  EXPECT_EQ(bxtest::feed_rates(sink_), (std::vector<double>{1, 2, 3, 4}));

  sink_.clear();
  interp_.set_block_delete(0, true);
  ASSERT_TRUE(run_program(program).ok());
  EXPECT_EQ(bxtest::feed_rates(sink_), (std::vector<double>{1, 3, 4}));

  sink_.clear();
  interp_.set_block_delete(0, false);
  interp_.set_block_delete(3, true);
  ASSERT_TRUE(run_program(program).ok());
  EXPECT_EQ(bxtest::feed_rates(sink_), (std::vector<double>{1, 2, 3}));

  // Levels outside the range are ignored rather than shifted into the mask, which keeps only the
  // bit of level 3.
  interp_.set_block_delete(10, true);
  interp_.set_block_delete(-1, true);
  EXPECT_EQ(interp_.block_delete_mask(), 1u << 3);
}

TEST_F(ProgramRunner, BlankAndPercentLinesNeverReachTheExecutor) {
  // F7 stands on the fourth line of the file. Skipped lines still count, so the sink gets 4 and
  // reported lines match the file as an editor shows it.
  ASSERT_TRUE(run_program("%\n  \t\r\n\nF7\r\n%\n").ok());
  EXPECT_EQ(sink_.count("set_line_number"), 1u);
  EXPECT_EQ(sink_.calls_of("set_line_number")[0].numbers[0], 4);
  EXPECT_EQ(sink_.ops().front(), "program_start");
}

TEST_F(ProgramRunner, MissingFile) {
  const std::string path = (dir_.path() / "none.ngc").string();
  auto r = interp_.run_file(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, -1);
  EXPECT_EQ(r.error().message, "Cannot open file: " + path);
  EXPECT_EQ(r.error().line, 0);
  // The file is opened before the sink hears of a program, so a failed open does not even leave a
  // program_start.
  EXPECT_TRUE(sink_.calls().empty());
}

// A path that names no regular file is refused before it is opened: a pipe
// holds its reader until a writer comes, a device reads without end, and a
// directory has no text (its size reads as a 2^63-byte program). Programs,
// M98 subprogram files and resumed programs all go through the same reader.
TEST_F(ProgramRunner, OnlyRegularFilesAreRead) {
  const std::filesystem::path pipe = dir_.path() / "o200.ngc";
  ASSERT_TRUE(bxtest::make_fifo(pipe));
  std::filesystem::create_directory(dir_.path() / "o100.ngc");
  // Frees a reader stuck in the pipe's open, so a failure ends as one.
  struct Rescuer {
    std::atomic<bool> done{false};
    std::thread thread;
    // Also runs when an ASSERT leaves the test early. The thread must be joined here, because
    // destroying a std::thread that is still joinable ends the process.
    ~Rescuer() {
      done.store(true);
      thread.join();
    }
  } rescuer;
  // Does nothing for ten seconds, which a passing test does not need. After that it frees the
  // pipe's reader again and again, because several of the calls below open the same pipe and each
  // could get stuck.
  rescuer.thread = std::thread([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!rescuer.done.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (!rescuer.done.load()) {
      bxtest::release_fifo_reader(pipe);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  struct Case {
    std::string path;
    const char* why;
  };
  const Case cases[] = {{pipe.string(), "is not a regular file"},
                        {dir_.path().string(), "is a directory"},
                        {"/dev/zero", "is not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string text = "Cannot open file: " + c.path + " (" + c.why + ")";
    auto r = interp_.run_file(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, -1);
    EXPECT_EQ(r.error().message, text);
    const BxMaybeError resumed = interp_.run_resume(c.path, 0, false, nullptr, nullptr);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->message, text);
  }
  const auto called = [&](int number, const std::filesystem::path& path, const char* why) {
    SCOPED_TRACE(path.string());
    auto r = run_program("M98 P" + std::to_string(number) + "\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "M98: sub file not found for P" + std::to_string(number) + " (" +
                                     path.string() + " " + why + ")");
    EXPECT_EQ(r.error().line, 1);
  };
  // P100 is looked up as o100.ngc beside the calling program, where the directory of that name was
  // made.
  called(100, dir_.path() / "o100.ngc", "is a directory");
  called(200, pipe, "is not a regular file");
  EXPECT_EQ(sink_.count("straight_move"), 0u);
}

// A stop while a program is read ends the read: the file is not read on to
// its end first. The read bytes of the process show how much was read.
TEST_F(ProgramRunner, AStopEndsTheReadOfAProgram) {
  const std::filesystem::path big = dir_.path() / "big.ngc";
  { std::ofstream(big) << "G0 X1\n"; }
  std::filesystem::resize_file(big, std::uintmax_t{64} << 20);  // sparse: no disk, 64 MiB to read
  // The request is made before the run starts and must still hold when the file is opened; a run
  // that cleared it would read all 64 MiB.
  interp_.request_abort();
  const uint64_t before = bxtest::bytes_read_by_process();
  ASSERT_GT(before, 0u) << "the system does not count the bytes a process reads";
  // A stop is a normal end, not an error. The test allows less than 1 MiB of reading, which leaves
  // room for a first buffer and for other reads of the process.
  ASSERT_TRUE(interp_.run_file(big.string()).ok());
  EXPECT_LT(bxtest::bytes_read_by_process() - before, uint64_t{1} << 20);
  EXPECT_EQ(sink_.count("straight_move"), 0u);
}

TEST_F(ProgramRunner, ErrorStopsTheRunWithItsLine) {
  // F3 must not run after the failed line, and the error carries the line as counted from 1.
  auto r = run_program("F1\n#1=[1/0]\nF3\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Division by zero");
  EXPECT_EQ(r.error().line, 2);
  EXPECT_EQ(bxtest::feed_rates(sink_), (std::vector<double>{1}));
}

TEST_F(ProgramRunner, UnclosedCommentDoesNotSwallowLaterLines) {
  // An open comment ends with its line. The run_line call then checks that no comment state is
  // carried over into the next entry point either.
  ASSERT_TRUE(run_program("F1 (no closing\nF2\n").ok());
  EXPECT_EQ(bxtest::feed_rates(sink_), (std::vector<double>{1, 2}));
  ASSERT_TRUE(interp_.run_line("F3").ok());
  EXPECT_EQ(bxtest::feed_rates(sink_).back(), 3);
}

class ProgramRunnerLimited : public InterpTest {
 protected:
  // Static, because it is called to build the base class, before this object's own members exist.
  static BxInterpConfig limited() {
    BxInterpConfig c;
    c.max_iterations = 2;
    return c;
  }
  ProgramRunnerLimited() : InterpTest(limited()) {}
  bxtest::TempDir dir_;
};

TEST_F(ProgramRunnerLimited, IterationLimitCountsEveryLine) {
  auto r = interp_.run_file(dir_.write("p.ngc", "F1\n\nF3\n").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, -3);
  EXPECT_EQ(r.error().message, "Max iteration limit reached");
  EXPECT_EQ(r.error().line, 2);
}

TEST_F(ProgramRunner, KeepGoingCountsSkippedLines) {
  interp_.keep_going = true;
  std::string program;
  for (int i = 1; i <= 8; ++i) program += (i == 3 || i == 7) ? "X\n" : "F" + std::to_string(i) + "\n";
  ASSERT_TRUE(run_program(program).ok());
  EXPECT_EQ(interp_.skipped_lines, 2);
  EXPECT_EQ(interp_.first_skipped_line, 3);
  EXPECT_EQ(bxtest::feed_rates(sink_), (std::vector<double>{1, 2, 4, 5, 6, 8}));
}

TEST_F(ProgramRunner, RunLinesStopsAtTheStopIndex) {
  BxProgramLines lines = {"F1", "F2", "F3", "F4"};
  // Both indexes count from 0 and the stop index is not run: 1 to 3 runs F2 and F3.
  // stop_line_reached tells this end from the end of the program.
  ASSERT_TRUE(interp_.run_lines(lines, 1, 3).ok());
  EXPECT_TRUE(interp_.stop_line_reached);
  EXPECT_EQ(bxtest::feed_rates(sink_), (std::vector<double>{2, 3}));
  EXPECT_EQ(sink_.count("program_start"), 0u);  // not started at line 0
}

TEST_F(ProgramRunner, RunLineAndMacroLineCounting) {
  ASSERT_TRUE(interp_.run_line("F1\nF2").ok());
  EXPECT_EQ(interp_.line_counter, 2);
  ASSERT_TRUE(interp_.run_macro_line("F3\nF4\n").ok());
  EXPECT_EQ(interp_.line_counter, 2);
  EXPECT_FALSE(interp_.macro_line);
  EXPECT_EQ(bxtest::feed_rates(sink_), (std::vector<double>{1, 2, 3, 4}));
  auto bad = interp_.run_line("F5\nG1 X");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().line, 4);
}

TEST_F(ProgramRunner, SingleBlockPausesAfterEachBlock) {
  interp_.set_single_block(true);
  const std::string path = dir_.write("p.ngc", "F1\nF2\nF3\n").string();
  BxResult<void> result;
  std::thread runner([&] { result = interp_.run_file(path); });
  for (size_t done = 1; done <= 3; ++done) {
    // Both conditions are needed: just after resume() the old pause may still show, and only the
    // feed count proves that the next block has run. The run also pauses after the last block, so
    // three resumes are needed.
    ASSERT_TRUE(
        bxtest::eventually([&] { return interp_.is_paused() && bxtest::feed_rates(sink_).size() >= done; }));
    // Gives a run that wrongly went on the time to show itself before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(bxtest::feed_rates(sink_).size(), done);  // still held after the block
    interp_.resume();
  }
  runner.join();
  EXPECT_TRUE(result.ok());
}

TEST_F(ProgramRunner, KeepGoingNeverPauses) {
  interp_.set_single_block(true);
  interp_.keep_going = true;
  // Called on the test's own thread, so a pause here would hang the test, with nobody to resume
  // it.
  ASSERT_TRUE(run_program("F1\nF2\n").ok());
  EXPECT_EQ(bxtest::feed_rates(sink_).size(), 2u);
}

TEST_F(ProgramRunner, ResumeWithNothingPausedIsForgotten) {
  // If this call were remembered, the first pause would be released at once.
  interp_.resume();
  interp_.set_single_block(true);
  const std::string path = dir_.write("p.ngc", "F1\nF2\n").string();
  std::thread runner([&] { (void)interp_.run_file(path); });
  ASSERT_TRUE(bxtest::eventually([&] { return interp_.is_paused(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(interp_.is_paused());  // the early resume did not release it
  // Single block goes off before the resume, so that F2 runs without a second pause and the join
  // can return.
  interp_.set_single_block(false);
  interp_.resume();
  runner.join();
  EXPECT_EQ(bxtest::feed_rates(sink_).size(), 2u);
}

TEST_F(ProgramRunner, AbortDuringAPauseEndsTheRunCleanly) {
  interp_.set_single_block(true);
  const std::string path = dir_.write("p.ngc", "F1\nF2\nF3\n").string();
  // Starts as an error, so that an ok result can only come from the run itself.
  BxResult<void> result = bx_error_gcode("not run", 0);
  std::thread runner([&] { result = interp_.run_file(path); });
  ASSERT_TRUE(bxtest::eventually([&] { return interp_.is_paused(); }));
  interp_.request_abort();
  runner.join();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(bxtest::feed_rates(sink_).size(), 1u);
  EXPECT_FALSE(interp_.is_paused());
}

}  // namespace
