#pragma once
// What the benchmarks that drive a planner through the driver to the
// simulated card share: waiting on a condition, milliseconds and their
// median and maximum as counters, and a planner made from a profile file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bxcore/bxcore.h"

namespace bxbench {

using Clock = std::chrono::steady_clock;

// Polls cond every millisecond; false when it still fails after seconds.
inline bool waitUntil(const std::function<bool()>& cond, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// NAME_median_ms and NAME_max_ms of the figures; none when there are none.
inline void report(benchmark::State& state, std::vector<double> v, const char* name) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  state.counters[std::string(name) + "_median_ms"] = v[v.size() / 2];
  state.counters[std::string(name) + "_max_ms"] = v.back();
}

// A planner with the profile's limits, motor map and axes, which knows the
// profile's path (the driver reads its own settings from there).
inline BxTP* plannerFromProfile(const std::string& profile) {
  BxTPConfig config;
  bxAPI_tp_config_load_json(profile, &config);
  BxTP* tp = bxAPI_tp_create(config);
  bxAPI_tp_set_config_path(tp, profile.c_str());
  bxAPI_tp_load_motor_map_json(profile, tp);
  bxAPI_tp_load_axis_config_json(profile, tp);
  return tp;
}

}  // namespace bxbench
