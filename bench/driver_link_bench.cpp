// The card link against the simulated card on loopback (Release build):
// start to online, a silent card to offline, the card back to online, signal
// 1 to "sys.armed" 1, bx_driver_stop_tp while armed (live and silent card),
// and, when run inside the namespace of tests/netns/run.sh, one
// bx_tarvik_discover of 50 ms. Figures in milliseconds (median and maximum).
//
//   build/bench/bin/driver_link_bench 2>/dev/null
//   tests/netns/run.sh build/bench/bin/driver_link_bench --benchmark_filter=Discover 2>/dev/null

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bx_driver.h"
#include "bxcore/bxcore.h"
#include "card_bench_support.h"
#include "platform/network_adapters.h"
#include "sim_card.h"

namespace {

using bxbench::Clock;
using bxbench::ms;
using bxbench::plannerFromProfile;
using bxbench::report;

// Polls cond every 100 us; the time it took, or -1 after 10 s.
double waitMs(const std::function<bool()>& cond, Clock::time_point from) {
  // The condition is tested before the clock, so a state already reached costs no sleep, and a
  // result can be late by about one 100 us sleep.
  while (!cond()) {
    // The limit counts from the caller's start time, not from the call, so work done between the
    // two uses up part of the 10 s.
    if (Clock::now() - from > std::chrono::seconds(10)) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return ms(Clock::now() - from);
}

// Holds one folder and profile for planners that are made and destroyed one after another. The
// destructor removes only the folder, so each makePlanner needs its own destroyPlanner, and a
// started driver must be stopped before that.
struct Rig {
  std::filesystem::path folder;
  std::string profile;
  BxTP* tp = nullptr;
  BxIO* io = nullptr;

  Rig(uint16_t port, double fifoPollMs) {
    // The port in the name keeps rigs for cards on different ports apart.
    folder = std::filesystem::temp_directory_path() / ("bx-driver-bench-" + std::to_string(port));
    std::filesystem::create_directories(folder);
    // The last argument replaces a value that is already set. The variable belongs to the whole
    // process and stays set after the rig is gone.
    setenv("ProgramData", folder.c_str(), 1);
    profile = (folder / "machine.json").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before makePlanner reads it. The port must already be known here, which is why the card
    // starts before the rig is built.
    std::ofstream(profile) << R"({ "config_version": 2, "metric_units": true,
  "tp": { "max_velocity": 100, "max_accel": 1000 },
  "axes": [ { "axis_idx": 0, "master_motor": 0, "max_velocity": 100, "max_accel": 1000 },
            { "axis_idx": 1, "master_motor": 1, "max_velocity": 100, "max_accel": 1000 },
            { "axis_idx": 2, "master_motor": 2, "max_velocity": 50, "max_accel": 500 } ],
  "motors": [ { "motor_idx": 0, "counts_per_unit": 1000 }, { "motor_idx": 1, "counts_per_unit": 1000 },
              { "motor_idx": 2, "counts_per_unit": 1000 } ],
  "tarvik": { "discovery": false, "deviceIp": "127.0.0.1", "devicePort": )"
                           << port << R"(, "fifoPollMs": )" << fifoPollMs
                           << R"(, "detectPeriodMs": 300, "linkTimeoutMs": 500,
    "axes": [ { "motor": 0, "outputId": 0 }, { "motor": 1, "outputId": 1 }, { "motor": 2, "outputId": 2 } ] } })";
  }
  ~Rig() { std::filesystem::remove_all(folder); }

  void makePlanner() {
    tp = plannerFromProfile(profile);
    // Fetched anew for each planner, because diag reads through it; between destroyPlanner and the
    // next makePlanner it must not be used.
    io = bxAPI_tp_io(tp);
  }
  void destroyPlanner() {
    bxAPI_tp_destroy(tp);
    tp = nullptr;
  }
  double diag(const char* key) const { return bxAPI_io_diag_get(io, key); }
};

void BM_StartToOnline(benchmark::State& state) {
  bx::simcard::SimCard card;
  card.start();
  Rig rig(card.port(), 20);
  std::vector<double> startToOnline, silentToOffline, backToOnline;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      rig.makePlanner();
      // Taken after makePlanner, so loading the profile does not count as start time.
      const auto t0 = Clock::now();
      bx_driver_start(rig.tp);
      startToOnline.push_back(waitMs([&] { return rig.diag("conn.state") == 1; }, t0));
      // Ten rounds are enough here, since each one must sit through the loss of the link, and the
      // profile sets linkTimeoutMs to 500.
      if (i < 10) {
        // The link watch and the way back, ten times.
        const auto t1 = Clock::now();
        card.set_muted(true);
        silentToOffline.push_back(waitMs([&] { return rig.diag("conn.state") == 0; }, t1));
        const auto t2 = Clock::now();
        card.set_muted(false);
        backToOnline.push_back(waitMs([&] { return rig.diag("conn.state") == 1; }, t2));
      }
      // The driver works on this planner, so it is stopped before the planner is destroyed.
      bx_driver_stop_tp(rig.tp);
      rig.destroyPlanner();
    }
  }
  report(state, startToOnline, "start_to_online");
  report(state, silentToOffline, "silent_to_offline");
  report(state, backToOnline, "back_to_online");
}
// One iteration, because the body already takes its own 50 samples; the results are the counters,
// not the library's time.
BENCHMARK(BM_StartToOnline)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ArmAndStop(benchmark::State& state) {
  bx::simcard::SimCard card;
  card.start();
  Rig rig(card.port(), 20);
  std::vector<double> arm, stopLive, stopSilent;
  for (auto _ : state) {
    rig.makePlanner();
    bx_driver_start(rig.tp);
    // Online alone does not end this wait: motor 2, the last in the profile, must also have its
    // actual value published before the first enable.
    waitMs([&] { return rig.diag("conn.state") == 1 && bxAPI_io_diag_has(rig.io, "motor2.actual"); },
           Clock::now());
    for (int i = 0; i < 50; ++i) {
      const auto t0 = Clock::now();
      bx_driver_on_signal_tp(rig.tp, BX_DRIVER_SIGNAL_ENABLE, 1, 0);
      arm.push_back(waitMs([&] { return rig.diag("sys.armed") == 1; }, t0));
      bx_driver_on_signal_tp(rig.tp, BX_DRIVER_SIGNAL_ENABLE, 0, 0);
      // Without this wait the next round could still read the old 1 and record a time near zero.
      waitMs([&] { return rig.diag("sys.armed") == 0; }, Clock::now());
    }
    // Pass 0 stops with a live card, pass 1 with a silent one. Each pass destroys its planner, so
    // pass 0 builds and starts a new one for pass 1.
    for (int silent = 0; silent < 2; ++silent) {
      bx_driver_on_signal_tp(rig.tp, BX_DRIVER_SIGNAL_ENABLE, 1, 0);
      waitMs([&] { return rig.diag("sys.armed") == 1; }, Clock::now());
      if (silent) card.inject_answer(0xC0D4, false, 0, -1);  // the disarm goes unanswered
      // Taken after the injection, so only the stop call is timed. The call blocks until it
      // returns, so no polling step enters the figure.
      const auto t0 = Clock::now();
      bx_driver_stop_tp(rig.tp);
      (silent ? stopSilent : stopLive).push_back(ms(Clock::now() - t0));
      card.inject_answer(0xC0D4, false, 0, 0);
      rig.destroyPlanner();
      if (!silent) {
        rig.makePlanner();
        bx_driver_start(rig.tp);
        waitMs([&] { return rig.diag("conn.state") == 1; }, Clock::now());
      }
    }
  }
  report(state, arm, "signal_to_armed");
  // One sample for each kind of stop, so its median and maximum are equal.
  report(state, stopLive, "stop_armed_live");
  report(state, stopSilent, "stop_armed_silent");
}
BENCHMARK(BM_ArmAndStop)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Discover50(benchmark::State& state) {
  const char* marked = std::getenv("BX_NETNS");
  // The fixed card address below is used only when the process runs in the very namespace the
  // variable names, not merely when the variable is set.
  if (marked == nullptr || bx::platform::network_namespace_id() != marked) {
    state.SkipWithError("runs only inside tests/netns/run.sh");
    // After SkipWithError the library ends this loop without running its body.
    for (auto _ : state) {
    }
    return;
  }
  bx::simcard::SimCard card;
  card.start("10.77.0.2", 62095);
  std::vector<double> took;
  int found = 0;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      DiscoveredBoard entries[4];
      const auto t0 = Clock::now();
      // Overwritten by each of the 20 calls, so the counter shows the last result.
      found = bx_tarvik_discover(entries, 4, 50);
      took.push_back(ms(Clock::now() - t0));
    }
  }
  state.counters["found"] = found;
  report(state, took, "discover_50");
}
BENCHMARK(BM_Discover50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
