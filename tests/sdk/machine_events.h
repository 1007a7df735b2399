#pragma once
// Records what a machine's callbacks report, for tests that wait on it, and
// a watchdog that ends the test program when a call hangs.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brennix_sdk.h"

namespace sdktest {

class MachineEvents {
 public:
  struct State {
    int from, to;
  };
  struct Done {
    int run_id, result;
  };

  // Registers the recorder's callbacks on m.
  void attach(BxSdkMachine* m);

  std::vector<State> states() const;
  std::vector<std::pair<int, std::string>> messages() const;
  std::vector<std::pair<int, int>> lines() const;
  std::vector<Done> runs_done() const;
  void clear();

  // Wait (with a generous deadline) until a run-done event for run_id came;
  // its result, or 1 on time-out.
  int wait_run_done(int run_id, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  // Until a message containing text came; false on time-out.
  bool wait_message(const std::string& text,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  // Until on_state reported `to` as its new state.
  bool wait_state(int to, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  static void on_state(void* user, int from, int to);
  static void on_message(void* user, int level, const char* text);
  static void on_line(void* user, int run_id, int line);
  static void on_run_done(void* user, int run_id, int result);

  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, pred);
  }

  mutable std::mutex mutex_;  // guards the lists
  mutable std::condition_variable changed_;
  std::vector<State> states_;
  std::vector<std::pair<int, std::string>> messages_;
  std::vector<std::pair<int, int>> lines_;
  std::vector<Done> done_;
};

// Ends the test program with a message when it is not disarmed (destroyed)
// within its deadline: a hang fails the test instead of blocking the run.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds deadline);
  ~Watchdog();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool disarmed_ = false;
  std::thread thread_;
};

}  // namespace sdktest
