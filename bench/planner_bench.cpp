// Cost of the planner's per-cycle update on a dense path (100k points: 0.05
// mm chords on circles, a zig-zag turning 30 degrees at every point, small
// arcs) at F6000, streamed by a producer thread as the interpreter would:
// median, p99 and max per call, allocations after warm-up (a replaced
// operator new counts them on the cycle's thread), and the executed cycle
// count against an ideal planner with unlimited look-ahead and the same
// corner speed limits, computed here over the segments that were executed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "planner/planner.h"
#include "planner/velocity_profile.h"

namespace {
thread_local long t_allocations = 0;
}

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kCycle = 0.001;
constexpr double kFeed = 6000.0;
constexpr long kWarmupCycles = 5000;

BxTPConfig bench_config(int depth) {
  BxTPConfig c;
  c.max_velocity = 200.0;
  c.max_accel = 2000.0;
  c.junction_deviation = 0.01;
  c.lookahead_segments = depth;
  return c;
}

BxPose xy(double x, double y) { return BxPose(x, y, 0, 0, 0, 0, 0, 0, 0); }

// The 100k-point path, streamed into the planner; parts selects circles (1),
// the zig-zag (2) and the arcs (4).
void stream_path(BxTP& tp, int parts = 7) {
  tp.set_path_mode(false, 0.01);
  int line = 1;
  // Circles of radius 8 mm in 0.05 mm chords: 40000 points.
  const double r = 8.0;
  const int per_circle = static_cast<int>(std::floor(2.0 * kPi * r / 0.05));
  for (int i = 1; i <= 40000 && (parts & 1); ++i) {
    tp.set_line_number(line++);
    const double a = 2.0 * kPi * i / per_circle;
    tp.straight_move(xy(r * std::sin(a), r - r * std::cos(a)), kFeed, false);
  }
  // Zig-zag of 0.05 mm steps turning 30 degrees at every point: 40000 points.
  BxPose p = xy(0, 0);
  for (int i = 0; i < 40000 && (parts & 2); ++i) {
    tp.set_line_number(line++);
    const double heading = (i % 2 ? 15.0 : -15.0) * kPi / 180.0;
    p.x += 0.05 * std::cos(heading);
    p.y += 0.05 * std::sin(heading);
    tp.straight_move(p, kFeed, false);
  }
  // Quarter arcs of radius 0.5 mm, alternating sides: 20000 arcs.
  for (int i = 0; i < 20000 && (parts & 4); ++i) {
    tp.set_line_number(line++);
    const bool ccw = i % 2 == 0;
    const double centre[3] = {0.0, ccw ? 0.5 : -0.5, 0.0};
    p.x += 0.5;
    p.y += ccw ? 0.5 : -0.5;
    tp.arc_move(p, centre, ccw, 0, kFeed);
    tp.set_line_number(line++);
    p.x += 0.2;
    tp.straight_move(p, kFeed, false);
  }
  tp.mark_done();
}

struct RunFigures {
  std::vector<double> call_ns;
  long allocations = 0;
  long moving_cycles = 0;
  std::vector<BxTPSegment> executed;  // only when asked for
};

RunFigures run(int depth, bool toggle_override, bool record_segments, int parts = 7) {
  BxTP tp(bench_config(depth));
  tp.set_cycle_time(kCycle);
  RunFigures f;
  f.call_ns.reserve(4'000'000);
  if (record_segments) f.executed.reserve(200'000);
  std::thread producer([&] { stream_path(tp, parts); });
  BxMotorOutput out;
  for (long cycle = 0; cycle < 20'000'000 && !tp.is_done(); ++cycle) {
    if (toggle_override) tp.set_fro(cycle % 2 ? 1.0 : 0.95);
    const long allocs = t_allocations;
    const auto t0 = std::chrono::steady_clock::now();
    tp.cycle_update(out);
    const auto t1 = std::chrono::steady_clock::now();
    if (cycle >= kWarmupCycles) {
      f.allocations += t_allocations - allocs;
      if (f.call_ns.size() < f.call_ns.capacity())
        f.call_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    if (out.line != 0) ++f.moving_cycles;
    if (record_segments && tp.history_count() > 0) {
      tp.history().with_entries([&](auto view) {
        for (size_t i = 0; i < view.size(); ++i) {
          BxTPSegment s;
          static_cast<BxTPHistoryEntry&>(s) = view[i];
          f.executed.push_back(s);
        }
        return 0;
      });
      tp.history_clear();
    }
  }
  producer.join();
  return f;
}

// Time of one segment from v0 to v1 under cap vm at acceleration a.
double segment_time(double length, double v0, double v1, double vm, double a) {
  if (!(length > 0.0)) return 0.0;
  if (!(a > 0.0)) return length / std::max(vm, 1e-9);
  const double peak = std::min(vm, std::sqrt((2.0 * a * length + v0 * v0 + v1 * v1) / 2.0));
  const double ramps = (peak * peak - v0 * v0 + peak * peak - v1 * v1) / (2.0 * a);
  return (peak - v0) / a + (peak - v1) / a + std::max(0.0, length - ramps) / std::max(peak, 1e-9);
}

// The ideal: every executed segment known at once (unlimited look-ahead),
// with the same caps and junction limits.
double ideal_cycles(std::vector<BxTPSegment> segs) {
  BxVelocityLimits lim;
  lim.global_velocity = 200.0;
  lim.global_accel = 2000.0;
  lim.max_accel = 2000.0;
  lim.junction_deviation = 0.01;
  lim.cycle_time = kCycle;
  for (int i = 0; i < kBxAxisCount; ++i) {
    lim.axis_max_velocity[i] = 200.0;
    lim.axis_max_accel[i] = 2000.0;
  }
  plan_velocities(segs, lim, BxFrontProgress{});
  double t = 0.0;
  for (const BxTPSegment& s : segs) t += segment_time(s.length, s.v_entry, s.v_exit, s.v_max, s.a_max);
  return t / kCycle;
}

void report(benchmark::State& state, RunFigures& f) {
  std::vector<double>& ns = f.call_ns;
  std::sort(ns.begin(), ns.end());
  const auto at = [&](double q) { return ns.empty() ? 0.0 : ns[static_cast<size_t>(q * (ns.size() - 1))]; };
  state.counters["median_us"] = at(0.5) / 1000.0;
  state.counters["p99_us"] = at(0.99) / 1000.0;
  state.counters["max_us"] = ns.empty() ? 0.0 : ns.back() / 1000.0;
  state.counters["allocs_after_warmup"] = static_cast<double>(f.allocations);
  state.counters["moving_cycles"] = static_cast<double>(f.moving_cycles);
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

void BM_CycleUpdate(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const bool toggle = state.range(1) != 0;
  for (auto _ : state) {
    RunFigures f = run(depth, toggle, false);
    report(state, f);
  }
}
BENCHMARK(BM_CycleUpdate)
    ->ArgsProduct({{256, 1024}, {0, 1}})
    ->ArgNames({"depth", "fro_toggle"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_PathTime(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    RunFigures f = run(depth, false, true, static_cast<int>(state.range(1)));
    const double ideal = ideal_cycles(f.executed);
    state.counters["moving_cycles"] = static_cast<double>(f.moving_cycles);
    state.counters["ideal_cycles"] = ideal;
    state.counters["ratio"] = ideal > 0.0 ? f.moving_cycles / ideal : 0.0;
    state.counters["segments"] = static_cast<double>(f.executed.size());
  }
}
BENCHMARK(BM_PathTime)
    ->ArgsProduct({{256, 1024}, {7, 1, 2, 4}})
    ->ArgNames({"depth", "parts"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
