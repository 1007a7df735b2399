// The interpreter object, its job queue and the worker thread that serves
// it. Hosts queue jobs from any thread; the worker runs one at a time and
// keeps the error of the last failed job. Stopping aborts the running job,
// throws away whatever is still queued and joins the worker, so nothing that
// was queued before a stop moves the machine after it. A worker held in a
// script's library call is waited for only briefly: its script stops when the
// call returns.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>

#include "interp/interp.h"
#include "interp/planner_link.h"
#include "planner/planner_holds.h"
#include "platform/dynamic_library.h"
#include "platform/thread_priority.h"

BxInterp::BxInterp(const BxInterpConfig& config, BxSink* sink)
    : config_(config), target_sink_(sink), tools_(kBxToolPockets) {
  if (sink != nullptr) {
    gate_ = std::make_unique<BxLockReleasingSink>(sink, state_lock_);
    sink_ = gate_.get();
  }
  for (int i = 0; i < kBxToolPockets; ++i) tools_[i].pocket = i;
  state_.units = config_.units;
  state_.diameter_mode = config_.lathe && config_.x_diameter;
}

BxInterp::~BxInterp() { stop_and_join(); }

namespace {

// A worker stops within milliseconds unless a script's library call holds it.
constexpr auto kStopWait = std::chrono::milliseconds(100);

bool is_quit(const BxJob& job) { return job.kind == BxJobKind::Quit; }

}  // namespace

bool BxInterp::start(BxTP* planner) {
  // After a stop another host thread may still be running (and joining).
  std::lock_guard<std::mutex> serial(stop_mutex_);
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    if (worker_running_.load()) {
      if (!quit_queued_) return false;
      // A stop gave up on it: it serves on instead of quitting.
      std::erase_if(jobs_, is_quit);
      quit_queued_ = false;
      stop_deadline_.reset();
      return true;
    }
  }
  reap_worker();
  planner_ = planner;
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    worker_running_.store(true);
  }
  try {
    worker_ = std::thread(&BxInterp::worker_loop, this);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(job_mutex_);
    worker_running_.store(false);
    return false;
  }
  worker_id_ = worker_.get_id();
  return true;
}

bool BxInterp::stop() {
  const bool on_worker = std::this_thread::get_id() == worker_id_;
  // Two host threads stopping at once must not both join; the worker itself
  // never waits here (a host stop may be joining it).
  std::unique_lock<std::mutex> serial(stop_mutex_, std::defer_lock);
  if (!on_worker) serial.lock();
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard<std::mutex> jobs_lock(job_mutex_);
    jobs_.clear();
    quit_queued_ = worker_running_.load();
    if (quit_queued_) jobs_.push_back(BxJob{BxJobKind::Quit, {}, 0, true, nullptr, nullptr});
    // One bound for every stop until the worker has ended, however many
    // stops come meanwhile.
    if (!stop_deadline_) stop_deadline_ = std::chrono::steady_clock::now() + kStopWait;
    deadline = *stop_deadline_;
    // Under job_mutex_, so a job dequeued after this point cannot clear it.
    std::lock_guard<std::mutex> pause_lock(pause_mutex_);
    abort_.store(true);
  }
  pause_wakeup_.notify_all();
  work_ready_.notify_one();
  if (on_worker) return false;  // the worker ends after its job; the owner joins it
  {
    // Only a script can hold the worker past the bound: everything else the
    // worker waits on ends with the abort.
    std::unique_lock<std::mutex> lock(job_mutex_);
    while (!idle_.wait_until(lock, deadline, [this] { return !worker_running_.load(); })) {
      if (scripts_running_.load() > 0) return false;
      deadline = std::chrono::steady_clock::now() + kStopWait / 10;
    }
  }
  reap_worker();
  return true;
}

void BxInterp::stop_and_join() {
  if (stop()) return;
  if (std::this_thread::get_id() == worker_id_) return;
  std::lock_guard<std::mutex> serial(stop_mutex_);
  {
    std::unique_lock<std::mutex> lock(job_mutex_);
    idle_.wait(lock, [this] { return !worker_running_.load(); });
  }
  reap_worker();
}

namespace {

std::atomic<int>& released_count() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace

int BxInterp::released_workers() { return released_count().load(); }

bool BxInterp::stop_for_destroy() {
  if (stop() || std::this_thread::get_id() == worker_id_) return true;
  std::lock_guard<std::mutex> serial(stop_mutex_);
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    // Ended meanwhile: joined below, and the caller frees the interpreter.
    if (worker_running_.load()) {
      released_ = true;
      released_count().fetch_add(1);
      if (planner_ != nullptr) bx_hold_planner(planner_);
      // Its script may return into this library's code (and Lua's) after
      // the host unloaded it.
      bx::platform::keep_loaded_for_good(reinterpret_cast<const void*>(&BxInterp::released_workers));
      worker_.detach();
      return false;
    }
  }
  reap_worker();
  return true;
}

// On the worker that was left to end on its own, as it ends: nothing of the
// interpreter is touched after it is deleted.
void BxInterp::end_released_worker() {
  BxTP* planner = planner_;
  delete this;
  if (planner != nullptr) bx_let_go_of_planner(planner);
  released_count().fetch_sub(1);
}

void BxInterp::reap_worker() {
  if (worker_.joinable()) worker_.join();
  // The system may give a later thread the ended worker's id.
  worker_id_ = std::thread::id();
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    // Jobs queued after the stop stay for the next worker; the stop's Quit
    // does not.
    std::erase_if(jobs_, is_quit);
    quit_queued_ = false;
    stop_deadline_.reset();
    worker_running_.store(false);
    busy_.store(false);
  }
  idle_.notify_all();
  abort_.store(false);
}

void BxInterp::enqueue(BxJob job) {
  // Also while a stopped job still ends (its script may abort the planner as
  // it stops): this job came after the stop.
  job.queued_while_aborted = bx::interp::planner_is_aborting(planner_) || abort_.load();
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    jobs_.push_back(std::move(job));
    busy_.store(true);
  }
  work_ready_.notify_one();
}

void BxInterp::submit_line(std::string text) {
  enqueue(BxJob{BxJobKind::Line, std::move(text), 0, true, nullptr, nullptr});
}

void BxInterp::submit_file(std::string path) {
  enqueue(BxJob{BxJobKind::File, std::move(path), 0, true, nullptr, nullptr});
}

void BxInterp::submit_resume(std::string path, int32_t line, bool replay, const BxResumeAt* at,
                             const BxPose* start_pose) {
  BxJob job{BxJobKind::Resume, std::move(path), line, replay, nullptr, nullptr};
  if (at != nullptr) job.resume_at = std::make_shared<const BxResumeAt>(*at);
  if (start_pose != nullptr) job.start_pose = std::make_shared<const BxPose>(*start_pose);
  enqueue(std::move(job));
}

void BxInterp::wait_idle() {
  std::unique_lock<std::mutex> lock(job_mutex_);
  idle_.wait(lock, [this] { return (!busy_.load() && jobs_.empty()) || !worker_running_.load(); });
}

void BxInterp::request_abort() {
  {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    abort_.store(true);
  }
  pause_wakeup_.notify_all();
}

void BxInterp::resume() {
  {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    resume_requested_ = true;
  }
  pause_wakeup_.notify_all();
}

void BxInterp::set_block_delete(int level, bool on) {
  if (static_cast<unsigned>(level) > 9u) return;
  const uint32_t bit = 1u << level;
  if (on) {
    block_delete_mask_.fetch_or(bit);
  } else {
    block_delete_mask_.fetch_and(~bit);
  }
}

BxError BxInterp::last_error() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return last_error_;
}

void BxInterp::clear_error() {
  has_error_.store(false);
  std::lock_guard<std::mutex> lock(error_mutex_);
  last_error_ = BxError();
}

void BxInterp::post_error(const BxError& error) {
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    last_error_ = error;
  }
  has_error_.store(true);
}

void BxInterp::worker_loop() {
  worker_id_ = std::this_thread::get_id();  // before any job can ask for it
  bx::platform::set_current_thread_priority(bx::platform::ThreadPriority::AboveNormal);
  std::unique_lock<std::mutex> lock(job_mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return !jobs_.empty(); });
    BxJob job = std::move(jobs_.front());
    jobs_.pop_front();
    if (job.kind == BxJobKind::Quit) {
      worker_id_ = std::thread::id();  // ids of ended threads are reused
      if (jobs_.empty()) busy_.store(false);
      worker_running_.store(false);
      const bool released = released_;
      lock.unlock();
      if (released) {
        end_released_worker();
        return;
      }
      idle_.notify_all();
      return;
    }
    busy_.store(true);
    abort_.store(false);
    lock.unlock();

    run_job(job);
    job = BxJob();

    lock.lock();
    busy_.store(false);
    idle_.notify_all();
  }
}

void BxInterp::run_job(const BxJob& job) {
  if (!job.queued_while_aborted && bx::interp::planner_is_aborting(planner_)) {
    // Queued before the machine was stopped: running it now would start motion
    // the operator did not ask for after the abort. The planner stays aborted,
    // so every job queued before the abort is dropped the same way.
    post_error(bx_error(
        kBxErrIo, "Job not run: motion was aborted after it was queued. Submit it again to run it.", 0));
    return;
  }
  clear_error();
  BxResult<void> result;
  try {
    bx::interp::planner_reset_done(planner_);
    // Planner and catalogue are asked before the state lock is taken, so the
    // state lock never waits inside their locks.
    const bool take_position = job.kind != BxJobKind::Resume && !bx::interp::planner_motion_pending(planner_);
    const double plate_angle = bx::interp::planner_plate_angle(planner_);
    {
      BxStateGuard guard(state_lock_);
      if (take_position) sync_position();
      clear_reentry_point();
      apply_job_plate_angle(plate_angle);
    }
    switch (job.kind) {
      case BxJobKind::File:
        result = run_file(job.text);
        break;
      case BxJobKind::Resume:
        if (auto err = run_resume(job.text, job.line, job.replay, job.resume_at, job.start_pose)) {
          result = std::move(*err);
        }
        break;
      default:
        result = run_line(job.text);
        break;
    }
  } catch (const std::exception& e) {
    result = bx_error(kBxErrIo, std::string("Job stopped by an internal failure: ") + e.what(), 0);
  }
  if (!result.ok()) post_error(result.error());
  bx::interp::planner_mark_done(planner_);
}

void BxInterp::apply_job_plate_angle(double angle) {
  if (angle == last_plate_angle && !std::isnan(angle)) return;
  last_plate_angle = angle;
  apply_plate_angle();
}
