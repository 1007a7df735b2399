#include "plc_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "platform/stop_request.h"

PlcHost::PlcHost(const std::filesystem::path& machine_folder) {
  const std::filesystem::path script = machine_folder / "plc.lua";
  std::error_code ec;
  if (std::filesystem::exists(script, ec)) script_ = script.string();
}

PlcHost::~PlcHost() { stop(); }

void PlcHost::start(BxInterp* interp, BxTP* tp, bool paced, RunStats& stats) {
  stats.plc.script = script_;
  if (script_.empty()) return;
  io_ = bxAPI_tp_io(tp);
  paced_ = paced;
  bxAPI_plc_pace_by_host(paced);
  // The script's top level and its PLC_Script_Init run on a thread of their
  // own while this one looks out for a stop signal: one that never returns
  // is ended by bx_plc_stop, as the runtime ends script code a host call
  // runs while another call waits.
  enum Outcome : int { kRunning, kNotLoaded, kNotStarted, kStarted };
  std::atomic<int> outcome{kRunning};
  std::thread starter([&] {
    // 0: the runtime's own period.
    if (bx_plc_load_file(interp, tp, script_.c_str(), 0) != 1) {
      outcome.store(kNotLoaded);
    } else {
      outcome.store(bx_plc_start() == 1 ? kStarted : kNotStarted);
    }
  });
  while (outcome.load() == kRunning) {
    // Again and again: a stop between the load and the start ends the start.
    if (bx::platform::stop_requested() != 0) bx_plc_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  starter.join();
  loaded_ = outcome.load() != kNotLoaded;
  switch (outcome.load()) {
    case kNotLoaded:
      stats.notices.push_back("the PLC script " + script_ + " was not loaded: " + bx_plc_last_error() +
                              " - the program ran without it");
      return;
    case kNotStarted:
      stats.notices.push_back("the PLC script " + script_ + " did not start: PLC_Script_Init() failed: " +
                              bx_plc_last_error() + " - the program ran without it");
      stop();
      return;
    default:
      stats.plc.started = true;
      reach(0.0);
  }
}

void PlcHost::reach(double seconds) {
  if (!paced_ || !loaded_) return;
  // Whole nanoseconds of machine time, saturated.
  const double ns = std::clamp(std::round(seconds * 1e9), 0.0, 9.0e18);
  bxAPI_plc_host_time(static_cast<int64_t>(ns));
}

void PlcHost::stop() {
  if (!loaded_) return;
  bx_plc_stop();
  bx_plc_unload();
  loaded_ = false;
}

void PlcHost::finish(RunStats& stats) {
  if (!loaded_) return;
  PlcRun& plc = stats.plc;
  plc.stopped_itself = bx_plc_running() == 0;
  bx_plc_stop();
  plc.scans = bxAPI_plc_scan_count();
  plc.late = bx_plc_overrun_count();
  plc.failed = bx_plc_error_count();
  // A register a script may write: read saturated.
  const double period = bxAPI_io_read(bxAPI_io_find_point_path(io_, "core/plc/PeriodMs", nullptr));
  plc.period_ms = std::isfinite(period) ? static_cast<int>(std::clamp(period, 0.0, 1e6)) : 0;
  const std::string error = bx_plc_last_error();
  if (plc.failed > 0) {
    stats.notices.push_back("the PLC script " + script_ + " failed " + std::to_string(plc.failed) +
                            " of its " + std::to_string(plc.scans) + " scans" +
                            (plc.stopped_itself ? " and stopped itself" : "") +
                            "; the last failure: " + error);
  } else if (plc.stopped_itself) {
    stats.notices.push_back("the PLC script " + script_ + " stopped itself: " + error);
  }
  stop();
}
