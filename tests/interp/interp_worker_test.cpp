/*
 * Runs the interpreter with its worker thread and checks the job queue from the outside. Jobs
 * enter through submit_line or submit_file, and the feed rates recorded by the sink show which
 * lines ran and in what order. Single block holds a run at a known line, so that a stop, a
 * destruction or a planner abort can be tried in mid-program. The recorded rates are read only
 * after wait_idle, a stop or the interpreter's end, when the worker no longer adds to them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "interp/interp.h"
#include "io/io_catalogue.h"
#include "io/io_point.h"
#include "planner/planner.h"
#include "support/eventually.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace {

class InterpWorker : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no test waits on a worker that
  // never started.
  void SetUp() override { ASSERT_TRUE(interp_->start(nullptr)); }

  // Declared before interp_ and so destroyed after it: the interpreter holds a pointer to this
  // sink, and its worker may call it until the interpreter is gone.
  bxtest::RecordingSink sink_;
  std::unique_ptr<BxInterp> interp_ = std::make_unique<BxInterp>(BxInterpConfig(), &sink_);
  bxtest::TempDir dir_;
};

TEST_F(InterpWorker, WaitIdleWithNothingSubmittedReturns) {
  interp_->wait_idle();
  EXPECT_FALSE(interp_->is_busy());
  EXPECT_FALSE(interp_->start(nullptr));  // one worker per interpreter
}

TEST_F(InterpWorker, JobsRunInOrder) {
  // Each line sets a different feed rate, which serves as its mark in the recording. The file
  // between two line jobs shows that both kinds share one queue.
  interp_->submit_line("F1");
  interp_->submit_file(dir_.write("p.ngc", "F2\nF3\n").string());
  interp_->submit_line("F4");
  interp_->wait_idle();
  EXPECT_EQ(bxtest::feed_rates(sink_), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_FALSE(interp_->is_busy());
  EXPECT_FALSE(interp_->has_error());
}

TEST_F(InterpWorker, FailedJobKeepsItsErrorUntilTheNextJob) {
  // One line job may hold several lines. The second has an X without a number, and the error's
  // line counts within the job's text, hence 2.
  interp_->submit_line("F1\nG1 X");
  interp_->wait_idle();
  ASSERT_TRUE(interp_->has_error());
  const BxError e = interp_->last_error();
  EXPECT_EQ(e.code, -2);
  EXPECT_EQ(e.message, "Expected word value");
  EXPECT_EQ(e.line, 2);

  interp_->submit_line("F2");
  interp_->wait_idle();
  EXPECT_FALSE(interp_->has_error());
  EXPECT_EQ(interp_->last_error().code, -1);
  EXPECT_EQ(interp_->last_error().message, "");
  EXPECT_EQ(interp_->last_error().line, 0);

  interp_->post_error(bx_error_gcode("x", 1));
  interp_->clear_error();
  EXPECT_FALSE(interp_->has_error());
  EXPECT_EQ(interp_->last_error().message, "");
}

TEST_F(InterpWorker, StopWakesAPausedRunAndDiscardsQueuedJobs) {
  // Set before the job is submitted, so the run pauses after F1 with F2, F9 and F10 still to come
  // when the stop arrives.
  interp_->set_single_block(true);
  interp_->submit_file(dir_.write("p.ngc", "F1\nF2\n").string());
  interp_->submit_line("F9");
  interp_->submit_line("F10");
  ASSERT_TRUE(bxtest::eventually([&] { return interp_->is_paused(); }));
  interp_->stop();
  EXPECT_FALSE(interp_->is_paused());
  EXPECT_FALSE(interp_->aborting());
  EXPECT_FALSE(interp_->is_running());
  EXPECT_EQ(bxtest::feed_rates(sink_), (std::vector<double>{1}));  // nothing queued ran after the stop
  interp_->wait_idle();                                            // returns after a stop
  // The stop ended the worker, so this job never reaches the sink and the count stays at 1.
  interp_->submit_line("F11");
  interp_->wait_idle();  // no worker: returns at once
  EXPECT_EQ(bxtest::feed_rates(sink_).size(), 1u);
}

TEST_F(InterpWorker, DestroyingARunningInterpreterStopsItsWorker) {
  interp_->set_single_block(true);
  interp_->submit_file(dir_.write("p.ngc", "F1\nF2\n").string());
  interp_->submit_line("F3");
  ASSERT_TRUE(bxtest::eventually([&] { return interp_->is_paused(); }));
  // The worker is paused inside the file here, so destruction has to wake it and end its thread
  // before the members it uses go away.
  interp_.reset();  // no hang, no crash
  EXPECT_EQ(bxtest::feed_rates(sink_), (std::vector<double>{1}));
}

TEST_F(InterpWorker, StopWithoutAWorkerIsHarmless) {
  BxInterp idle(BxInterpConfig(), &sink_);
  idle.stop();
  idle.wait_idle();
  EXPECT_FALSE(idle.aborting());
}

// Host threads reset the interpreter and change its state while the worker
// runs a long program: no data race (this suite also runs under TSan).
TEST_F(InterpWorker, HostSettersAndResetDoNotRaceTheWorker) {
  std::string program;
  // Each line changes a numbered parameter, writes a named one and calls the sink, so the worker
  // keeps using the same tables that the host thread writes.
  for (int i = 0; i < 2000; ++i) program += "#1=[#1+1] #<n>=#1 F#1\n";
  const std::string path = dir_.write("long.ngc", program).string();
  interp_->submit_file(path);
  interp_->submit_file(path);

  std::atomic<bool> done{false};
  std::thread host([&] {
    int n = 0;
    while (!done.load()) {
      (void)interp_->reset();
      // References from state() and tools() carry no lock of their own, so they are used only
      // inside this call; the setters after it are called without it.
      interp_->with_state_locked([&] {
        interp_->state().params[2] = ++n;
        interp_->state().named_params["HOST"] = n;
        interp_->tools()[3].diameter = n;
        interp_->set_soft_limits(0, -1, 1);
        return interp_->state().work_pos.x;
      });
      interp_->set_block_delete(n % 10, true);
      interp_->set_optional_stop(n % 2 == 0);
      interp_->set_spindle_is_torch(n % 3 == 0);
      (void)interp_->last_line();
      (void)interp_->is_busy();
      std::this_thread::yield();
    }
  });
  interp_->wait_idle();
  // Set only once the worker is idle, so the host thread competes with it for the whole run. The
  // join must come before the locals that the thread captured are destroyed.
  done.store(true);
  host.join();
  EXPECT_FALSE(interp_->has_error()) << interp_->last_error().message;
  // The host used block delete levels 0 to 9, so only the low ten bits of the mask may be set.
  EXPECT_EQ(interp_->block_delete_mask() & ~0x3FFu, 0u);
}

TEST(InterpWorkerPlanner, JobsMarkThePlannerAndTakeItsPosition) {
  BxTP planner{BxTPConfig()};
  BxInterp interp(BxInterpConfig(), &planner);
  ASSERT_TRUE(interp.start(&planner));
  interp.submit_line("F100");
  interp.wait_idle();
  EXPECT_TRUE(planner.is_done());
  EXPECT_FALSE(interp.has_error()) << interp.last_error().message;
  interp.stop();
}

TEST(InterpWorkerPlanner, PlateAngleRotatesAtJobStart) {
  BxTP planner{BxTPConfig()};
  ASSERT_NE(planner.io()->reg_create("core/PlasmaStats/PlateAngle", "plate angle", false), 0u);
  // The angle is written before the job is submitted because it is taken up when a job starts. F1
  // asks for no rotation itself, so the 2.5 degrees found below can only come from this point.
  planner.io()->find_point_path("core/PlasmaStats/PlateAngle")->write(2.5);
  BxInterp interp(BxInterpConfig(), &planner);
  ASSERT_TRUE(interp.start(&planner));
  interp.submit_line("F1");
  interp.wait_idle();
  interp.stop();
  EXPECT_EQ(interp.last_plate_angle, 2.5);
  EXPECT_TRUE(interp.state().rotation_active);
  EXPECT_EQ(interp.state().rotation_angle, 2.5);
}

}  // namespace

namespace {

TEST_F(InterpWorker, ConcurrentStopsJoinOnce) {
  interp_->set_single_block(true);
  interp_->submit_file(dir_.write("p.ngc", "F1\nF2\n").string());
  ASSERT_TRUE(bxtest::eventually([&] { return interp_->is_paused(); }));
  // Both calls must return although the worker's thread can be joined only once; a second join on
  // the same std::thread is an error.
  std::thread a([&] { interp_->stop(); });
  std::thread b([&] { interp_->stop(); });
  a.join();
  b.join();
  EXPECT_FALSE(interp_->is_running());
  EXPECT_FALSE(interp_->aborting());
}

}  // namespace

namespace {

// A sink that holds the first feed-mode call until released.
class HoldingSink : public bxtest::RecordingSink {
 public:
  void set_feed_mode(int mode, double value) override {
    RecordingSink::set_feed_mode(mode, value);
    // exchange returns the old value, so only the first call waits here. A later one must not,
    // since a promise can be set only once. The rate is recorded before the wait, so F1 counts as
    // run.
    if (!held_.exchange(true)) {
      entered.set_value();
      release.get_future().wait();
    }
  }
  std::promise<void> entered;
  std::promise<void> release;

 private:
  std::atomic<bool> held_{false};
};

// Lines of an operator job after a stop do not run.
TEST(InterpWorkerStop, LineJobEndsAtTheStop) {
  HoldingSink sink;
  BxInterp interp(BxInterpConfig(), &sink);
  ASSERT_TRUE(interp.start(nullptr));
  interp.submit_line("F1\nF2\nF3");
  sink.entered.get_future().wait();
  // stop waits for the worker, which is held in the sink until release is set below. Called on
  // this thread, it would never return.
  std::thread stopper([&] { interp.stop(); });
  // Releasing the worker only after the abort flag shows makes sure that F2 is reached after the
  // stop and not before it.
  ASSERT_TRUE(bxtest::eventually([&] { return interp.aborting(); }));
  sink.release.set_value();
  stopper.join();
  EXPECT_EQ(bxtest::feed_rates(sink), (std::vector<double>{1}));
}

}  // namespace

namespace {

// Jobs queued before a planner abort do not run after it; jobs queued after
// it do.
TEST(InterpWorkerPlanner, JobsQueuedBeforeAnAbortAreDropped) {
  BxTP planner{BxTPConfig()};
  bxtest::RecordingSink sink;  // records what the interpreter says
  BxInterp interp(BxInterpConfig(), &sink);
  ASSERT_TRUE(interp.start(&planner));
  interp.set_single_block(true);
  bxtest::TempDir dir;
  interp.submit_file(dir.write("p.ngc", "F1\nF2\n").string());
  interp.submit_line("F9");
  ASSERT_TRUE(bxtest::eventually([&] { return interp.is_paused(); }));
  // The file already running goes on to F2 after the resume, whereas F9, still queued at the
  // abort, is dropped with an error.
  planner.abort();
  // Turned off before the resume, or the run could pause again at F2 and wait_idle would not
  // return.
  interp.set_single_block(false);
  interp.resume();
  interp.wait_idle();
  EXPECT_EQ(bxtest::feed_rates(sink), (std::vector<double>{1, 2}));
  ASSERT_TRUE(interp.has_error());
  EXPECT_EQ(interp.last_error().message,
            "Job not run: motion was aborted after it was queued. Submit it again to run it.");

  interp.submit_line("F10");
  interp.wait_idle();
  EXPECT_EQ(bxtest::feed_rates(sink).back(), 10);
  EXPECT_FALSE(interp.has_error());
  interp.stop();
}

}  // namespace
