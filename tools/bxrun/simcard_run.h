#pragma once
// bxrun --simcard: the program runs through the real driver module to a
// simulated card in its own process (bxsimcard, beside bxrun) on 127.0.0.1,
// in real time. The machine file is used through a temporary copy whose
// card section points at that card, so the example's own addresses and
// discovery never reach the network.

#include <functional>
#include <string>

#include "bxcore/bxcore.h"
#include "platform/child_process.h"
#include "platform/dynamic_library.h"
#include "run_report.h"

// What a summary says of a run a stop signal (its name) ended.
std::string interrupted_text(const std::string& signal);

class SimCardRun {
 public:
  SimCardRun() = default;
  ~SimCardRun();
  SimCardRun(const SimCardRun&) = delete;
  SimCardRun& operator=(const SimCardRun&) = delete;

  // Starts the card and writes the machine file that points at it. Empty on
  // success, else the reason.
  std::string prepare(const std::string& config);
  // The temporary machine file.
  const std::string& config() const { return config_; }
  // Loads the driver, starts it for tp, waits for the card and arms.
  std::string start_driver(BxTP* tp);
  // Runs program until it ends, or until a stop signal comes, in real time;
  // progress is called now and then with the line and the seconds so far.
  // The first cause of a stop is what stats says: the card's stop before the
  // program's error it brought about.
  void run(BxTP* tp, BxInterp* interp, const std::string& program, RunStats& stats,
           const std::function<void(int, double)>& progress);
  // Disarms, stops the driver and ends the card.
  void finish(BxTP* tp);

 private:
  std::string card_command(const std::string& line);
  // The driver's log folder, kept when the temporary folder goes.
  std::string kept_log_folder();
  // Why the machine no longer runs, as the driver published it.
  std::string stop_text(BxTP* tp);
  void remove_folder();

  bx::platform::ChildProcess card_;
  std::string folder_;
  std::string config_;
  bool keep_log_ = false;
  bool driver_started_ = false;
  double servo_hz_ = 1000.0;
  void (*on_signal_)(BxTP*, int, uint64_t, int) = nullptr;
  void (*stop_tp_)(BxTP*) = nullptr;
};
