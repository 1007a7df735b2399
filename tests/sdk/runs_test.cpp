// File runs and streamed lines: ids, progress, the one end of every run with
// its code, the send rules, pauses inside a stream, and stops that must come
// back whatever the streamed line is waiting for.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "sdk/machine_fixture.h"
#include "support/fifo.h"

using namespace sdktest;

namespace {

// Every case starts on an enabled machine, and its first run has id 1, which is why several cases
// wait for run 1 without asking for the id.
class SdkRuns : public SdkMachineTest {
 protected:
  // The base set-up has to come first, as it prepares the machine that is then enabled. Without
  // enabling, a file run is refused with BX_SDK_E_STATE, as FileRunRefusals shows.
  void SetUp() override {
    SdkMachineTest::SetUp();
    enable();
  }

  // Waits until a queued error message ends with tail; pops everything.
  bool wait_queued_error(const std::string& tail) {
    return wait_for([&] {
      for (const Message& msg : drain_messages(m_)) {
        // The length test comes before the subtraction, which would otherwise wrap around for a
        // text shorter than tail and make compare throw.
        if (msg.level == BX_SDK_MSG_ERROR && msg.text.size() >= tail.size() &&
            msg.text.compare(msg.text.size() - tail.size(), tail.size(), tail) == 0) {
          // The whole text is kept so that a case can compare it with the machine's last error.
          // Messages drained along with it are gone, so a later wait cannot find them.
          found_ = msg.text;
          return true;
        }
      }
      return false;
    });
  }

  // Looks straight into the machine's own record, under the mutex that guards it, because no
  // public call used here tells whether a streamed line is being carried out.
  bool line_in_flight() {
    std::lock_guard<std::mutex> run(m_->run_mutex);
    return m_->line_in_flight;
  }

  std::string found_;
};

TEST_F(SdkRuns, AFileRunReportsItsLinesAndEndsOnce) {
  const std::string path = program("square.ngc", "G21 G90\nG1 X2 F3000\nG1 Y2\nG1 X0\nG1 Y0\n");
  int id = 0;
  ASSERT_EQ(bx_sdk_run_file(m_, path.c_str(), &id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(state(), BX_SDK_STATE_RUNNING);
  EXPECT_EQ(events_.wait_run_done(1), 0);
  EXPECT_EQ(state(), BX_SDK_STATE_IDLE);
  const auto lines = events_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (std::pair<int, int>{1, 5}));
  // Progress has to rise strictly but may skip lines; only the last one is certain to be reported.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_GT(lines[i].second, lines[i - 1].second);
  EXPECT_EQ(events_.runs_done().size(), 1u);

  // A second run gets the next id, and its progress is reported afresh.
  ASSERT_EQ(bx_sdk_run_file(m_, path.c_str(), &id), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(events_.wait_run_done(2), 0);
  EXPECT_EQ(events_.lines().back(), (std::pair<int, int>{2, 5}));
}

TEST_F(SdkRuns, FileRunRefusals) {
  // 77 is a marker value: a refused call must leave the caller's id as it was.
  int id = 77;
  EXPECT_EQ(bx_sdk_run_file(m_, nullptr, &id), BX_SDK_E_ARG);
  EXPECT_EQ(machine_error(m_), "bx_sdk_run_file: no file given.");
  const std::string missing = (folder_.folder() / "missing.ngc").string();
  EXPECT_EQ(bx_sdk_run_file(m_, missing.c_str(), &id), BX_SDK_E_FILE);
  EXPECT_EQ(machine_error(m_), "Cannot open the G-code file: " + missing);
  EXPECT_EQ(id, 77);

  start_long_run();
  const std::string path = program("short.ngc", "G0 X1\n");
  EXPECT_EQ(bx_sdk_run_file(m_, path.c_str(), &id), BX_SDK_E_BUSY);
  EXPECT_EQ(machine_error(m_), "Run file: the machine is busy.");
  EXPECT_EQ(bx_sdk_stream_begin(m_, &id), BX_SDK_E_BUSY);
  EXPECT_EQ(machine_error(m_), "Run: the machine is busy.");
  EXPECT_EQ(bx_sdk_stop(m_), 0);
  // The long run has id 1 although two calls failed before it, so a refused start uses up no id.
  EXPECT_EQ(events_.wait_run_done(1), BX_SDK_E_STOPPED);

  ASSERT_EQ(bx_sdk_enable(m_, 0), 0);
  EXPECT_EQ(bx_sdk_run_file(m_, path.c_str(), &id), BX_SDK_E_STATE);
  EXPECT_EQ(machine_error(m_), "Run file: enable the machine first.");
}

// The path is looked at, not opened, under the machine lock: opening a pipe
// would hold every command and the watcher until a writer came. Anything but
// a regular file is refused at once, with the reason.
TEST_F(SdkRuns, OnlyARegularFileStartsAFileRun) {
  const std::filesystem::path pipe = folder_.folder() / "pipe.ngc";
  ASSERT_TRUE(bxtest::make_fifo(pipe));
  struct Case {
    std::string path;
    const char* why;
  };
  const Case cases[] = {{pipe.string(), "is not a regular file"},
                        {folder_.folder().string(), "is a directory"},
                        {"/dev/zero", "is not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int id = 77;
    // The call runs on a second thread so that a blocked open can be noticed after ten seconds
    // instead of hanging the test.
    auto run = std::async(std::launch::async, [&] { return bx_sdk_run_file(m_, c.path.c_str(), &id); });
    if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "bx_sdk_run_file did not return";
      // The future's destructor waits for the thread, so a stuck call has to be freed before
      // leaving. The release is repeated because the reader may reach its open only after an
      // earlier attempt.
      while (run.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        bxtest::release_fifo_reader(pipe);
    }
    EXPECT_EQ(run.get(), BX_SDK_E_FILE);
    EXPECT_EQ(machine_error(m_), "Cannot open the G-code file: " + c.path + " (" + c.why + ")");
    EXPECT_EQ(id, 77);
    EXPECT_EQ(state(), BX_SDK_STATE_IDLE);
  }
}

TEST_F(SdkRuns, AFileRunWithAnErrorEndsWithItsLine) {
  const std::string path = program("bad.ngc", "G21\nG0 X1\nG5 X2\nG0 X5\n");
  // The id pointer is optional: with null the run starts all the same.
  ASSERT_EQ(bx_sdk_run_file(m_, path.c_str(), nullptr), 0);
  EXPECT_EQ(events_.wait_run_done(1), BX_SDK_E_GCODE);
  // "G5 X2" is the third line of the file, and the error must say so.
  EXPECT_TRUE(wait_queued_error(" (line 3)")) << found_;
  EXPECT_EQ(machine_error(m_), found_);
}

TEST_F(SdkRuns, StreamedLinesAreSplitCountedAndEndOnce) {
  int id = 0;
  ASSERT_EQ(bx_sdk_stream_begin(m_, &id), 0);
  EXPECT_EQ(id, 1);
  // The result is the number of lines taken in this run so far, not in this call. Blank lines are
  // not counted, so this text gives 2, the unterminated "G0 X2" makes it 3, and the whitespace
  // after it leaves it at 3.
  EXPECT_EQ(bx_sdk_send(m_, "G0 X1\r\nG0 Y1\r\n\n   \n"), 2);
  EXPECT_EQ(bx_sdk_send(m_, "G0 X2"), 3);
  EXPECT_EQ(bx_sdk_send(m_, "\t \r\n"), 3);
  EXPECT_EQ(bx_sdk_stream_end(m_), 0);
  // Ending a stream again is harmless while its run is still open; once the run is done, the same
  // call gives BX_SDK_E_STATE, as checked below.
  EXPECT_EQ(bx_sdk_stream_end(m_), 0);
  EXPECT_EQ(bx_sdk_send(m_, "G0 X3"), BX_SDK_E_STATE);
  EXPECT_EQ(machine_error(m_), "bx_sdk_send: bx_sdk_stream_end was already called for this run.");
  EXPECT_EQ(events_.wait_run_done(1), 0);
  EXPECT_EQ(events_.lines().back(), (std::pair<int, int>{1, 3}));
  EXPECT_NEAR(bxAPI_get_driver_pos(m_->planner).x, 2.0, 1e-9);
  EXPECT_NEAR(bxAPI_get_driver_pos(m_->planner).y, 1.0, 1e-9);
  EXPECT_EQ(bx_sdk_stream_end(m_), BX_SDK_E_STATE);
  EXPECT_EQ(machine_error(m_), "bx_sdk_stream_end: no run is open.");

  ASSERT_EQ(bx_sdk_stream_begin(m_, &id), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(bx_sdk_stream_end(m_), 0);  // nothing sent: done once the machine is still
  EXPECT_EQ(events_.wait_run_done(2), 0);
  EXPECT_EQ(events_.runs_done().size(), 2u);
}

TEST_F(SdkRuns, SendRefusals) {
  EXPECT_EQ(bx_sdk_send(nullptr, "G0 X1"), BX_SDK_E_ARG);
  EXPECT_EQ(bx_sdk_send(m_, "G0 X1"), BX_SDK_E_STATE);
  EXPECT_EQ(machine_error(m_), "bx_sdk_send: no run is open - call bx_sdk_stream_begin first.");
  // No run is open here either, yet the answer is BX_SDK_E_ARG, so the missing text is noticed
  // before the missing run.
  EXPECT_EQ(bx_sdk_send(m_, nullptr), BX_SDK_E_ARG);
  EXPECT_EQ(machine_error(m_), "bx_sdk_send: no G-code given.");
  EXPECT_EQ(bx_sdk_stream_end(nullptr), BX_SDK_E_ARG);

  const std::string path = program("short.ngc", "G0 X1\n");
  ASSERT_EQ(bx_sdk_run_file(m_, path.c_str(), nullptr), 0);
  // A file run takes no streamed lines, and the refusal reads as though its stream had already
  // been ended.
  EXPECT_EQ(bx_sdk_send(m_, "G0 X1"), BX_SDK_E_STATE);
  EXPECT_EQ(machine_error(m_), "bx_sdk_send: bx_sdk_stream_end was already called for this run.");
  EXPECT_EQ(events_.wait_run_done(1), 0);
}

TEST_F(SdkRuns, AStreamedErrorNamesTheLineInTheRunAndEndsTheRun) {
  int id = 0;
  ASSERT_EQ(bx_sdk_stream_begin(m_, &id), 0);
  // All three lines are accepted, because sending only queues them; the bad second line is found
  // when it is carried out.
  EXPECT_EQ(bx_sdk_send(m_, "G0 X1\nG5 X2\nG0 X3\n"), 3);
  ASSERT_TRUE(wait_queued_error(" (line 2)")) << found_;
  EXPECT_EQ(bx_sdk_send(m_, "G0 X4"), BX_SDK_E_GCODE);
  EXPECT_EQ(machine_error(m_), "The run has already ended with an error - see bx_sdk_pop_message.");
  EXPECT_EQ(events_.wait_run_done(id), BX_SDK_E_GCODE);
  // Once the run has ended too, the answer is the same.
  EXPECT_EQ(bx_sdk_send(m_, "G0 X4"), BX_SDK_E_GCODE);
  EXPECT_EQ(machine_error(m_), "The run has already ended with an error - see bx_sdk_pop_message.");
  EXPECT_EQ(events_.runs_done().size(), 1u);
  EXPECT_NEAR(bxAPI_get_driver_pos(m_->planner).x, 1.0, 1e-9);  // the lines after it were dropped
  // Queued only: the error reached no callback.
  for (const auto& msg : events_.messages())
    EXPECT_EQ(msg.second.find("G5"), std::string::npos) << msg.second;
}

// A program pause of a streamed line: its script runs a program whose M0
// stops. (An M0 line of its own does not pause: the interpreter pauses
// programs, not single lines.)
TEST_F(SdkRuns, AProgramPauseInAStreamIsSeenAndResumed) {
  int id = 0;
  ASSERT_EQ(bx_sdk_stream_begin(m_, &id), 0);
  // The last line is a relative move of zero, so it keeps whatever X the program behind M105 left.
  // The 2.0 checked at the end therefore comes from that program and not from a streamed line.
  ASSERT_EQ(bx_sdk_send(m_, "G0 X0\nM105\nG91 G0 X0\n"), 3);
  ASSERT_EQ(bx_sdk_stream_end(m_), 0);
  ASSERT_TRUE(wait_state(BX_SDK_STATE_PAUSED));
  EXPECT_EQ(bx_sdk_resume(m_), 0);
  EXPECT_EQ(state(), BX_SDK_STATE_RUNNING);
  EXPECT_EQ(events_.wait_run_done(id), 0);
  EXPECT_NEAR(bxAPI_get_driver_pos(m_->planner).x, 2.0, 1e-9);
  EXPECT_EQ(state(), BX_SDK_STATE_IDLE);
}

TEST_F(SdkRuns, StopReturnsWhateverTheStreamedLineWaitsFor) {
  struct Case {
    const char* what;
    const char* text;
    int wait_state;  // the state that shows the line waits
  };
  const Case cases[] = {
      {"a program pause", "G0 X0\nM105\nG0 X2\n", BX_SDK_STATE_PAUSED},
      {"a script waiting for an input", "M104\nG0 X2\n", BX_SDK_STATE_RUNNING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int id = 0;
    ASSERT_EQ(bx_sdk_stream_begin(m_, &id), 0);
    ASSERT_GT(bx_sdk_send(m_, c.text), 0);
    // Both conditions are needed: the state alone could be RUNNING before the line has been picked
    // up.
    ASSERT_TRUE(wait_for([&] { return line_in_flight() && state() == c.wait_state; }));
    {
      // The inner braces end the watchdog's life right after the stop, so it does not cover the
      // waits that follow.
      Watchdog watchdog(std::string("bx_sdk_stop with ") + c.what, std::chrono::seconds(60));
      EXPECT_EQ(bx_sdk_stop(m_), 0);
    }
    EXPECT_EQ(events_.wait_run_done(id), BX_SDK_E_STOPPED);
    EXPECT_FALSE(line_in_flight());

    // The next run streams normally.
    ASSERT_EQ(bx_sdk_stream_begin(m_, &id), 0);
    // A count of 1 shows that the new run starts counting afresh.
    EXPECT_EQ(bx_sdk_send(m_, "G0 X5"), 1);
    EXPECT_EQ(bx_sdk_stream_end(m_), 0);
    EXPECT_EQ(events_.wait_run_done(id), 0);
    EXPECT_NEAR(bxAPI_get_driver_pos(m_->planner).x, 5.0, 1e-9);
    // This goes straight to the interpreter, so it opens no run. Waiting for idle keeps the move
    // from overlapping the next case.
    bxAPI_submit_line(m_->interp, "G0 X0");  // back for the next case
    bxAPI_interp_wait_idle(m_->interp);
  }
}

TEST_F(SdkRuns, AtMost100000LinesWait) {
  int id = 0;
  ASSERT_EQ(bx_sdk_stream_begin(m_, &id), 0);
  ASSERT_EQ(bx_sdk_send(m_, "M104"), 1);  // waits for the door: the rest waits behind it
  ASSERT_TRUE(wait_for([&] { return line_in_flight(); }));
  std::string many;
  for (int i = 0; i < 99999; ++i) many += "G0 X1\n";
  // The result counts M104 too: 1 + 99999 = 100000. M104 is in flight and no longer waiting, so
  // only 99999 lines wait and there is room for one more.
  EXPECT_EQ(bx_sdk_send(m_, many.c_str()), 100000);
  // Two lines would make 100001 waiting, so the call is refused as a whole. The next send
  // returning 100001 proves that neither of them was taken, and it fills the last place.
  EXPECT_EQ(bx_sdk_send(m_, "G0 X1\nG0 X2"), BX_SDK_E_BUSY);
  EXPECT_EQ(machine_error(m_), "bx_sdk_send: 100 000 lines are already waiting - send again shortly.");
  EXPECT_EQ(bx_sdk_send(m_, "G0 X1"), 100001);
  EXPECT_EQ(bx_sdk_send(m_, "G0 X1"), BX_SDK_E_BUSY);
  Watchdog watchdog("bx_sdk_stop", std::chrono::seconds(60));
  EXPECT_EQ(bx_sdk_stop(m_), 0);
  EXPECT_EQ(events_.wait_run_done(id), BX_SDK_E_STOPPED);
}

// The senders run across all six rounds, so they also hit the gaps between runs, where a send is
// refused. Only accepted sends are counted.
TEST_F(SdkRuns, SendFromFourThreadsWhileTheMachineTicksAndStops) {
  std::atomic<bool> done{false};
  std::atomic<long> accepted{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      while (!done.load()) {
        if (bx_sdk_send(m_, "G91 G0 X0.001\nG90\n") > 0) accepted.fetch_add(1);
        std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 6; ++round) {
    int id = 0;
    ASSERT_EQ(bx_sdk_stream_begin(m_, &id), 0) << machine_error(m_);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Rounds 0, 2 and 4 are stopped and rounds 1, 3 and 5 are ended normally, each while the
    // senders are still at work.
    if (round % 2 == 0) {
      EXPECT_EQ(bx_sdk_stop(m_), 0);
      EXPECT_EQ(events_.wait_run_done(id), BX_SDK_E_STOPPED);
    } else {
      EXPECT_EQ(bx_sdk_stream_end(m_), 0);
      EXPECT_EQ(events_.wait_run_done(id), 0);
    }
    // The next round's begin would be refused as busy if the machine were not idle yet.
    ASSERT_TRUE(wait_state(BX_SDK_STATE_IDLE));
  }
  // The flag must be set before joining, since the senders loop until they see it.
  done.store(true);
  for (auto& t : senders) t.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(events_.runs_done().size(), 6u);
}

}  // namespace
