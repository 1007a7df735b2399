// Probing against the simulated card on loopback (Release build): 3 motors,
// 1 kHz, 10 ms periods. Each strike is a probe move of Z toward a surface
// 0.5 mm down, then a rapid back to Z0.
// - Report: from the card sending PROBE_LATCH to the planner's probe wait
//   returning with the hit (bx_tp_probe_report), p50/p99/max over the strikes.
// - Restart: from the latch's disarm (sent at the strike) to the first motion
//   packet with vectors after it, as the card received them. The strike's own
//   period counts as the first of the 5 settle periods, so a restart in the
//   period of the fifth shows as 4 periods.
// BX_PROBE_BENCH_STRIKES sets the number of strikes (default 200).
//
//   build/bench/bin/probe_cycle_bench 2>/dev/null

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
#include "motion_packet.h"
#include "sim_card.h"

namespace {

namespace fs = std::filesystem;
using bx::simcard::CardCore;
using bxbench::Clock;
using bxbench::plannerFromProfile;
using bxbench::waitUntil;

constexpr double kPeriodMs = 10.0;
constexpr uint32_t kProbeArm = 0xC2B4;
constexpr uint32_t kMotionPacket = 0xB0E3;

int strikeCount() {
  const char* s = std::getenv("BX_PROBE_BENCH_STRIKES");
  const int v = s != nullptr ? std::atoi(s) : 200;
  return v > 0 ? v : 200;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

struct Rig {
  fs::path folder;
  std::string profile;
  BxTP* tp = nullptr;
  BxIO* io = nullptr;
  bx::simcard::SimCard* card;

  explicit Rig(bx::simcard::SimCard& c) : card(&c) {
    folder = fs::temp_directory_path() / ("bx-probe-bench-" + std::to_string(c.port()));
    fs::create_directories(folder);
    setenv("ProgramData", folder.c_str(), 1);
    profile = (folder / "machine.json").string();
    std::ofstream(profile)
        << "{ \"config_version\": 2, \"metric_units\": true, \"machine_type\": \"mill\",\n"
        << "  \"tp\": { \"max_velocity\": 100, \"max_accel\": 1000 },\n"
        << "  \"axes\": [ { \"axis_idx\": 0, \"master_motor\": 0, \"max_velocity\": 100, \"max_accel\": 1000 "
           "},"
        << " { \"axis_idx\": 1, \"master_motor\": 1, \"max_velocity\": 100, \"max_accel\": 1000 },"
        << " { \"axis_idx\": 2, \"master_motor\": 2, \"max_velocity\": 50, \"max_accel\": 500 } ],\n"
        << "  \"motors\": [ { \"motor_idx\": 0, \"counts_per_unit\": 1000 }, { \"motor_idx\": 1, "
        << "\"counts_per_unit\": 1000 }, { \"motor_idx\": 2, \"counts_per_unit\": 1000 } ],\n"
        << "  \"io\": [ { \"signal\": \"Probe\", \"device\": \"R56\", \"pin\": \"DI.03\" } ],\n"
        << "  \"tarvik\": { \"discovery\": false, \"deviceIp\": \"127.0.0.1\", \"devicePort\": " << c.port()
        << ", \"fifoPollMs\": 10, \"fifoTargetVectors\": 100, \"axes\": [ { \"motor\": 0, \"outputId\": 0 },"
        << " { \"motor\": 1, \"outputId\": 1 }, { \"motor\": 2, \"outputId\": 2 } ] } }\n";
    tp = plannerFromProfile(profile);
    bxAPI_tp_load_io_bindings_json(profile, tp);
    io = bxAPI_tp_io(tp);
    bx_driver_start(tp);
    waitUntil([&] { return bxAPI_io_diag_get(io, "conn.state") == 1; }, 10);
    bx_driver_on_signal_tp(tp, BX_DRIVER_SIGNAL_ENABLE, 1, 0);
    waitUntil([&] { return bxAPI_io_diag_get(io, "sys.armed") == 1; }, 10);
  }
  ~Rig() {
    bxAPI_tp_abort(tp);
    bx_driver_on_signal_tp(tp, BX_DRIVER_SIGNAL_ENABLE, 0, 0);
    bx_driver_stop_tp(tp);
    bxAPI_tp_destroy(tp);
    fs::remove_all(folder);
  }

  bool cardAtZ0() {
    bool there = false;
    card->inspect([&](const CardCore& c) {
      const auto& executed = c.state().motion.executed;
      there = !executed.empty() && executed.back().position[2] == 0.0;
    });
    return there && !bxAPI_tp_motion_pending(tp) && bxAPI_tp_position(tp).z == 0.0;
  }

  // Milliseconds from the latch's disarm to the first packet with vectors
  // after it, from the card's journal; negative when not found.
  double restartMs() {
    double ms = -1;
    card->inspect([&](const CardCore& c) {
      int64_t disarm = -1;
      for (const auto& e : c.journal()) {
        const uint32_t id = e.id_word & 0xFFFF;
        if (id == kProbeArm && e.bytes.size() >= 16 && e.bytes[12] == 0 && disarm < 0) disarm = e.time_ns;
        if (disarm < 0 || id != kMotionPacket || e.time_ns <= disarm) continue;
        bx::simcard::DecodedPacket p;
        std::vector<std::string> violations;
        if (bx::simcard::decode_motion_packet(e.bytes.data(), e.bytes.size(), 6, &p, &violations) &&
            !p.vectors.empty()) {
          ms = static_cast<double>(e.time_ns - disarm) / 1e6;
          return;
        }
      }
    });
    return ms;
  }
};

void BM_ProbeStrike(benchmark::State& state) {
  bx::simcard::SimCard card;
  if (!card.start()) {
    state.SkipWithError(card.error().c_str());
    return;
  }
  card.set_probe_surface(2, -500.0);
  Rig rig(card);
  if (bxAPI_io_diag_get(rig.io, "sys.armed") != 1) {
    state.SkipWithError("the machine did not arm");
    return;
  }
  BxSink* sink = bx_tp_as_sink(rig.tp);
  std::vector<double> report, restart;
  int misses = 0;
  const int strikes = strikeCount();
  for (auto _ : state) {
    for (int i = 0; i < strikes; ++i) {
      card.modify([](CardCore& c) { c.clear_journal(); });
      BxPose down;
      down.z = -10;
      sink->probe_move(down, 3000, true, 0);
      BxProbeResult result{};
      if (!bx_tp_probe_wait(rig.tp, &result, 10000) || !result.hit) {
        ++misses;
        break;
      }
      const int64_t reported = nowNs();
      int64_t tripped = 0;
      card.inspect([&](const CardCore& c) { tripped = c.state().cycles.probe.last_trip_steady_ns; });
      report.push_back(static_cast<double>(reported - tripped) / 1e6);
      BxPose up;
      sink->straight_move(up, 0, true);
      if (!waitUntil([&] { return rig.cardAtZ0(); }, 20)) {
        ++misses;
        break;
      }
      const double ms = rig.restartMs();
      if (ms >= 0) restart.push_back(ms);
    }
  }
  state.counters["strikes"] = static_cast<double>(report.size());
  state.counters["misses"] = misses;
  state.counters["report_p50_ms"] = percentile(report, 0.5);
  state.counters["report_p99_ms"] = percentile(report, 0.99);
  state.counters["report_max_ms"] = percentile(report, 1.0);
  state.counters["report_limit_ms"] = kPeriodMs + 1.0;
  state.counters["restart_p50_ms"] = percentile(restart, 0.5);
  state.counters["restart_p99_ms"] = percentile(restart, 0.99);
  state.counters["restart_p99_periods"] = percentile(restart, 0.99) / kPeriodMs;
}
BENCHMARK(BM_ProbeStrike)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
