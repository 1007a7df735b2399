#pragma once
// The PLC script of the machine ("plc.lua" beside the machine file), run as
// a host runs it: loaded and started once the machine is up, scanning while
// the program runs, stopped and unloaded before the machine is shut down.
// In simulated time its scans follow the machine's clock: one at the start
// and one each period of machine time after it, the planner standing while
// a scan runs, so a run scans the same on every computer.

#include <cstdint>
#include <filesystem>
#include <string>

#include "bxcore/bxcore.h"
#include "run_report.h"

class PlcHost {
 public:
  // The script in the machine's folder, when it holds one.
  explicit PlcHost(const std::filesystem::path& machine_folder);
  ~PlcHost();
  PlcHost(const PlcHost&) = delete;
  PlcHost& operator=(const PlcHost&) = delete;

  // Loads and starts it for this machine (nothing when there is none); with
  // paced, its scans follow the machine's simulated clock from time 0. A
  // script that does not load or start leaves a notice in stats.
  void start(BxInterp* interp, BxTP* tp, bool paced, RunStats& stats);
  // Simulated time: the machine's clock reached seconds; the scans due by
  // then have run when this returns.
  void reach(double seconds);
  // Stops and unloads it; what it did goes into stats (its figures, a
  // notice for its failures).
  void finish(RunStats& stats);

 private:
  void stop();

  std::string script_;
  BxIO* io_ = nullptr;
  bool loaded_ = false;
  bool paced_ = false;
};
