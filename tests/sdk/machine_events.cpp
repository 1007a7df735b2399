/*
 * Collects a machine's callback reports into lists that tests read or wait on, and ends the
 * process when a guarded call hangs. Each callback finds its recorder through the user pointer,
 * appends one entry under the mutex and wakes the waiters, which search the lists again. Readers
 * get copies, so later events cannot disturb them. A wait also counts entries recorded before it
 * began, back to the last clear.
 */
#include "sdk/machine_events.h"

#include <cstdio>
#include <cstdlib>

namespace sdktest {

void MachineEvents::attach(BxSdkMachine* m) {
  BxSdkCallbacks cb{};
  cb.size = sizeof cb;
  cb.on_state = &MachineEvents::on_state;
  cb.on_message = &MachineEvents::on_message;
  cb.on_line = &MachineEvents::on_line;
  cb.on_run_done = &MachineEvents::on_run_done;
  // The recorder itself is the user pointer, so it must outlive the callbacks.
  bx_sdk_set_callbacks(m, &cb, this);
}

void MachineEvents::on_state(void* user, int from, int to) {
  auto* self = static_cast<MachineEvents*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->states_.push_back(State{from, to});
  self->changed_.notify_all();
}

void MachineEvents::on_message(void* user, int level, const char* text) {
  auto* self = static_cast<MachineEvents*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->messages_.emplace_back(level, text);
  self->changed_.notify_all();
}

void MachineEvents::on_line(void* user, int run_id, int line) {
  auto* self = static_cast<MachineEvents*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.emplace_back(run_id, line);
  self->changed_.notify_all();
}

void MachineEvents::on_run_done(void* user, int run_id, int result) {
  auto* self = static_cast<MachineEvents*>(user);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->done_.push_back(Done{run_id, result});
  self->changed_.notify_all();
}

std::vector<MachineEvents::State> MachineEvents::states() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_;
}

std::vector<std::pair<int, std::string>> MachineEvents::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<std::pair<int, int>> MachineEvents::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<MachineEvents::Done> MachineEvents::runs_done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

void MachineEvents::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  states_.clear();
  messages_.clear();
  lines_.clear();
  done_.clear();
}

int MachineEvents::wait_run_done(int run_id, std::chrono::milliseconds deadline) const {
  // Stays 1 unless the predicate finds the run; the first matching entry wins.
  int result = 1;
  wait(
      [&] {
        for (const Done& d : done_) {
          if (d.run_id == run_id) {
            result = d.result;
            return true;
          }
        }
        return false;
      },
      deadline);
  return result;
}

bool MachineEvents::wait_message(const std::string& text, std::chrono::milliseconds deadline) const {
  return wait(
      [&] {
        for (const auto& m : messages_) {
          if (m.second.find(text) != std::string::npos) return true;
        }
        return false;
      },
      deadline);
}

bool MachineEvents::wait_state(int to, std::chrono::milliseconds deadline) const {
  return wait(
      [&] {
        // Searches the history, not the present state: after 0 to 1 and 1 to 0, waiting for 1
        // succeeds at once.
        for (const State& s : states_) {
          if (s.to == to) return true;
        }
        return false;
      },
      deadline);
}

Watchdog::Watchdog(std::string what, std::chrono::seconds deadline) {
  thread_ = std::thread([this, what = std::move(what), deadline] {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a disarm that precedes this wait is not missed.
    if (!done_.wait_for(lock, deadline, [this] { return disarmed_; })) {
      std::fprintf(stderr, "watchdog: %s did not return within %lld s\n", what.c_str(),
                   static_cast<long long>(deadline.count()));
      std::fflush(stderr);
      // Skips destructors and exit handlers, which could themselves block on the hung call.
      std::_Exit(3);
    }
  });
}

Watchdog::~Watchdog() {
  {
    // Setting the flag under the mutex keeps the notification from falling between the predicate's
    // test and the sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    disarmed_ = true;
  }
  done_.notify_all();
  // Joined after the lock is released, because the waking thread must take the mutex again to
  // finish.
  thread_.join();
}

}  // namespace sdktest
