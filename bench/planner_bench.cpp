// Cost of the planner's per-cycle update on a dense path (100k points: 0.05
// mm chords on circles, a zig-zag turning 30 degrees at every point, small
// arcs) at F6000, streamed by a producer thread as the interpreter would,
// with the feed override left alone, changed every cycle, or swept 10 %..200
// % and back every 2 s like a knob turned by hand.
//
// Per call: wall time and the calling thread's CPU time (which leaves out
// preemption by other processes), median, p99, p99.9 and max; allocations
// and page faults of the cycle's thread after warm-up (a replaced operator
// new counts the allocations; page faults are counted around each call).
// The cycle loop runs unpaced here, far faster than real time, so the
// producer falls behind and hands over bursts of commands: the hard case for
// the planning work of one call.
//
// Path time: the executed cycle count against an ideal planner with
// unlimited look-ahead and the same corner speed limits, computed here over
// the segments that were executed. These runs keep the producer ahead of the
// motion (a cycle waits while the queue is below half), as a real-time
// driver does: unpaced, the look-ahead runs dry whenever the producer is late
// and the machine brakes for the end of what is known.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "planner/planner.h"
#include "planner/velocity_profile.h"
#include "support/alloc_counter.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kCycle = 0.001;
constexpr double kFeed = 6000.0;
constexpr long kWarmupCycles = 5000;
constexpr size_t kMaxSamples = 3'000'000;

enum OverrideMode { kSteady = 0, kToggle = 1, kSweep = 2 };

BxTPConfig bench_config(int depth) {
  BxTPConfig c;
  c.max_velocity = 200.0;
  c.max_accel = 2000.0;
  c.junction_deviation = 0.01;
  c.lookahead_segments = depth;
  return c;
}

BxPose xy(double x, double y) { return BxPose(x, y, 0, 0, 0, 0, 0, 0, 0); }

// One programmed move of a path.
struct Move {
  int line = 0;
  bool arc = false;
  bool ccw = false;
  BxPose to;
  double centre[3] = {0.0, 0.0, 0.0};
};

struct Path {
  double tolerance = 0.01;
  double feed = kFeed;
  std::vector<Move> moves;
};

// The paths; parts selects circles (1), the zig-zag (2) and the arcs (4) of
// the 100k-point path, (8) the dense finishing path: 200k chords of 0.01 mm
// on circles, tolerance 0.002, so no chord merges with the next, or (16) a
// dense spiral: 125k lines of 1 um from radius 0.1 to 2 mm at a pitch of 0.1
// mm, tolerance 0.001, F2000, written to the nanometre as a program has them,
// so runs of lines merge into longer ones; or (32) arcs as a post-processor
// writes them: 20000 arcs of radius 3 mm sweeping 40 degrees, alternating
// sides, each followed by a 0.2 mm line, their ends and centres rounded to
// the micrometre, so their ends lie off their circles and they run as
// spirals.
Path make_path(int parts) {
  Path path;
  int line = 1;
  auto line_to = [&](const BxPose& to) {
    Move m;
    m.line = line++;
    m.to = to;
    path.moves.push_back(m);
  };
  if (parts & 16) {
    path.tolerance = 0.001;
    path.feed = 2000.0;
    const double r0 = 0.1, r1 = 2.0, pitch = 0.1, chord = 0.001;
    auto nm = [](double v) { return std::round(v * 1e6) / 1e6; };
    line_to(xy(r0, 0.0));
    double a = 0.0, r = r0;
    while (r < r1) {
      a += chord / r;
      r = r0 + pitch * a / (2.0 * kPi);
      line_to(xy(nm(r * std::cos(a)), nm(r * std::sin(a))));
    }
    return path;
  }
  if (parts & 32) {
    auto um = [](double v) { return std::round(v * 1e3) / 1e3; };
    const double r = 3.0, sweep = 40.0 * kPi / 180.0;
    BxPose at = xy(0, 0);
    for (int i = 0; i < 20000; ++i) {
      Move m;
      m.line = line++;
      m.arc = true;
      m.ccw = i % 2 == 0;
      // Leaving along +X: the centre beside the start, on the arc's side.
      const double side = m.ccw ? 1.0 : -1.0;
      m.centre[1] = side * r;
      m.to = xy(um(at.x + r * std::sin(sweep)), um(at.y + side * r * (1.0 - std::cos(sweep))));
      path.moves.push_back(m);
      at = m.to;
      at.x = um(at.x + 0.2);
      line_to(at);
    }
    return path;
  }
  if (parts & 8) {
    path.tolerance = 0.002;
    const double r = 8.0;
    const int per_circle = static_cast<int>(std::floor(2.0 * kPi * r / 0.01));
    for (int i = 1; i <= 200000; ++i) {
      const double a = 2.0 * kPi * i / per_circle;
      line_to(xy(r * std::sin(a), r - r * std::cos(a)));
    }
    return path;
  }
  // Circles of radius 8 mm in 0.05 mm chords: 40000 points.
  const double r = 8.0;
  const int per_circle = static_cast<int>(std::floor(2.0 * kPi * r / 0.05));
  for (int i = 1; i <= 40000 && (parts & 1); ++i) {
    const double a = 2.0 * kPi * i / per_circle;
    line_to(xy(r * std::sin(a), r - r * std::cos(a)));
  }
  // Zig-zag of 0.05 mm steps turning 30 degrees at every point: 40000 points.
  BxPose p = xy(0, 0);
  for (int i = 0; i < 40000 && (parts & 2); ++i) {
    const double heading = (i % 2 ? 15.0 : -15.0) * kPi / 180.0;
    p.x += 0.05 * std::cos(heading);
    p.y += 0.05 * std::sin(heading);
    line_to(p);
  }
  // Quarter arcs of radius 0.5 mm, alternating sides: 20000 arcs.
  for (int i = 0; i < 20000 && (parts & 4); ++i) {
    Move m;
    m.line = line++;
    m.arc = true;
    m.ccw = i % 2 == 0;
    m.centre[1] = m.ccw ? 0.5 : -0.5;
    p.x += 0.5;
    p.y += m.ccw ? 0.5 : -0.5;
    m.to = p;
    path.moves.push_back(m);
    p.x += 0.2;
    line_to(p);
  }
  return path;
}

void push_move(BxTP& tp, const Move& m, double feed) {
  tp.set_line_number(m.line);
  if (m.arc) {
    tp.arc_move(m.to, m.centre, m.ccw, 0, feed);
  } else {
    tp.straight_move(m.to, feed, false);
  }
}

// A producer thread, as the interpreter streams a program.
void stream_path(BxTP& tp, const Path& path) {
  tp.set_path_mode(false, path.tolerance);
  for (const Move& m : path.moves) push_move(tp, m, path.feed);
  tp.mark_done();
}

// The producer on the cycle's own thread, between calls: woken once a
// quarter of the queue is free, as the planner wakes a producer, it fills
// the queue. The same calls in the same order on every run. A late producer
// stalls for 300 cycles in every 3000 (a host busy elsewhere), so the
// window runs short and a whole queue arrives at once.
struct InlineProducer {
  const Path& path;
  bool late = false;
  size_t next = 0;
  bool done = false;

  void between_cycles(BxTP& tp, long cycle) {
    if (done || (late && next > 0 && cycle % 3000 < 300)) return;
    if (next == 0) tp.set_path_mode(false, path.tolerance);
    const size_t depth = static_cast<size_t>(tp.queue_depth());
    size_t queued = tp.queued_commands();
    if (next > 0 && queued > depth - depth / 4) return;
    for (; next < path.moves.size() && queued < depth; ++queued) push_move(tp, path.moves[next++], path.feed);
    if (next == path.moves.size()) {
      tp.mark_done();
      done = true;
    }
  }
};

// The override of a cycle: 1, toggled between 1 and 0.95, or a triangle from
// 0.1 to 2 and back over 4000 cycles.
double override_at(OverrideMode mode, long cycle) {
  switch (mode) {
    case kToggle:
      return cycle % 2 ? 1.0 : 0.95;
    case kSweep: {
      const double phase = static_cast<double>(cycle % 4000) / 2000.0;  // 0..2
      return 0.1 + 1.9 * (phase <= 1.0 ? phase : 2.0 - phase);
    }
    default:
      return 1.0;
  }
}

struct RunOptions {
  int depth = 256;
  OverrideMode mode = kSteady;
  int parts = 7;
  bool paced = false;            // the producer stays ahead (path time)
  bool inline_producer = false;  // the producer runs between calls
  bool late = false;             // the inline producer stalls now and then
  bool record_segments = false;  // keep the executed segments
  double cycle = kCycle;
  long warmup = kWarmupCycles;  // cycles left out of the figures
};

struct RunFigures {
  std::vector<double> wall_ns;
  std::vector<double> cpu_ns;
  size_t samples = 0;
  long allocations = 0;
  long page_faults = 0;
  long moving_cycles = 0;
  // The first call, which plans the first segments and touches cold memory:
  // kept apart from the steady-state figures after the warm-up.
  double first_wall_ns = 0.0;
  double first_cpu_ns = 0.0;
  std::vector<BxTPSegment> executed;  // only when asked for
};

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Page faults of the calling thread, minor and major.
long thread_page_faults() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt + ru.ru_majflt;
}

RunFigures run(const RunOptions& o) {
  BxTP tp(bench_config(o.depth));
  tp.set_cycle_time(o.cycle);
  const Path path = make_path(o.parts);
  RunFigures f;
  // Sized and touched before the run, so the samples cost no page faults.
  f.wall_ns.assign(kMaxSamples, 0.0);
  f.cpu_ns.assign(kMaxSamples, 0.0);
  if (o.record_segments) f.executed.reserve(250'000);
  std::atomic<bool> produced{false};
  std::thread producer;
  if (!o.inline_producer) {
    producer = std::thread([&] {
      stream_path(tp, path);
      produced = true;
    });
  }
  InlineProducer inline_producer{path, o.late};
  const size_t half = static_cast<size_t>(tp.queue_depth()) / 2;
  BxMotorOutput out;
  for (long cycle = 0; cycle < 20'000'000 && !tp.is_done(); ++cycle) {
    if (o.inline_producer) inline_producer.between_cycles(tp, cycle);
    if (o.paced && !o.inline_producer) {
      while (!produced.load() && tp.queued_commands() <= half) std::this_thread::yield();
    }
    if (o.mode != kSteady) tp.set_fro(override_at(o.mode, cycle));
    const long allocs = bxtest::threadAllocations();
    const long faults = thread_page_faults();
    const double c0 = thread_cpu_ns();
    const auto t0 = std::chrono::steady_clock::now();
    tp.cycle_update(out);
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = thread_cpu_ns();
    if (cycle == 0) {
      f.first_wall_ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
      f.first_cpu_ns = c1 - c0;
    }
    if (cycle >= o.warmup) {
      f.allocations += bxtest::threadAllocations() - allocs;
      f.page_faults += thread_page_faults() - faults;
      if (f.samples < kMaxSamples) {
        f.wall_ns[f.samples] = std::chrono::duration<double, std::nano>(t1 - t0).count();
        f.cpu_ns[f.samples] = c1 - c0;
        ++f.samples;
      }
    }
    if (out.line != 0) ++f.moving_cycles;
    if (o.record_segments && tp.history_count() > 0) {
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
  if (producer.joinable()) producer.join();
  f.wall_ns.resize(f.samples);
  f.cpu_ns.resize(f.samples);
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

void report_quantiles(benchmark::State& state, std::vector<double>& ns, const char* prefix) {
  std::sort(ns.begin(), ns.end());
  const auto at = [&](double q) { return ns.empty() ? 0.0 : ns[static_cast<size_t>(q * (ns.size() - 1))]; };
  const std::string p = prefix;
  state.counters[p + "_median_us"] = at(0.5) / 1000.0;
  state.counters[p + "_p99_us"] = at(0.99) / 1000.0;
  state.counters[p + "_p999_us"] = at(0.999) / 1000.0;
  state.counters[p + "_max_us"] = ns.empty() ? 0.0 : ns.back() / 1000.0;
}

void report(benchmark::State& state, RunFigures& f) {
  report_quantiles(state, f.wall_ns, "wall");
  report_quantiles(state, f.cpu_ns, "cpu");
  state.counters["wall_first_us"] = f.first_wall_ns / 1000.0;
  state.counters["cpu_first_us"] = f.first_cpu_ns / 1000.0;
  state.counters["allocs_after_warmup"] = static_cast<double>(f.allocations);
  state.counters["faults_after_warmup"] = static_cast<double>(f.page_faults);
  state.counters["moving_cycles"] = static_cast<double>(f.moving_cycles);
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

// Cost of the two clock reads around a call, to read the figures against.
void BM_ClockOverhead(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> wall, cpu;
    wall.reserve(200000);
    cpu.reserve(200000);
    for (int i = 0; i < 200000; ++i) {
      const double c0 = thread_cpu_ns();
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::ClobberMemory();
      const auto t1 = std::chrono::steady_clock::now();
      const double c1 = thread_cpu_ns();
      wall.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      cpu.push_back(c1 - c0);
    }
    report_quantiles(state, wall, "wall");
    report_quantiles(state, cpu, "cpu");
  }
}
BENCHMARK(BM_ClockOverhead)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CycleUpdate(benchmark::State& state) {
  RunOptions o;
  o.depth = static_cast<int>(state.range(0));
  o.mode = static_cast<OverrideMode>(state.range(1));
  o.parts = static_cast<int>(state.range(2));
  for (auto _ : state) {
    RunFigures f = run(o);
    report(state, f);
  }
}
BENCHMARK(BM_CycleUpdate)
    ->ArgsProduct({{256, 1024}, {kSteady, kToggle, kSweep}, {7}})
    ->Args({1024, kSteady, 8})
    ->Args({1024, kSweep, 8})
    ->ArgNames({"depth", "fro", "parts"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same run three times with the producer between calls, so every run
// makes the same calls with the same work: the least time of each call over
// the runs is its cost with preemption and interrupts (which seldom strike
// the same call three times) taken out. Wall time, as the clock costs tens
// of nanoseconds where the thread CPU-time clock costs over a microsecond.
void replay(benchmark::State& state, RunOptions o) {
  o.inline_producer = true;
  constexpr int kRuns = 3;
  for (auto _ : state) {
    RunFigures least = run(o);
    for (int k = 1; k < kRuns; ++k) {
      RunFigures again = run(o);
      if (again.samples != least.samples || again.moving_cycles != least.moving_cycles) {
        state.SkipWithError("the runs differ: the replay is not deterministic");
        return;
      }
      for (size_t i = 0; i < least.samples; ++i) {
        least.wall_ns[i] = std::min(least.wall_ns[i], again.wall_ns[i]);
        least.cpu_ns[i] = std::min(least.cpu_ns[i], again.cpu_ns[i]);
      }
      least.first_wall_ns = std::min(least.first_wall_ns, again.first_wall_ns);
      least.first_cpu_ns = std::min(least.first_cpu_ns, again.first_cpu_ns);
      least.allocations += again.allocations;
      least.page_faults += again.page_faults;
    }
    report(state, least);
  }
}

void BM_CycleReplay(benchmark::State& state) {
  RunOptions o;
  o.depth = static_cast<int>(state.range(0));
  o.mode = static_cast<OverrideMode>(state.range(1));
  o.parts = static_cast<int>(state.range(2));
  o.late = state.range(3) != 0;
  replay(state, o);
}
BENCHMARK(BM_CycleReplay)
    ->ArgsProduct({{256, 1024}, {kSteady, kToggle, kSweep}, {7}, {0}})
    ->Args({256, kSteady, 7, 1})
    ->Args({1024, kSteady, 7, 1})
    ->Args({1024, kSweep, 7, 1})
    ->Args({1024, kSteady, 8, 0})
    ->Args({1024, kSweep, 8, 0})
    ->Args({1024, kSteady, 32, 0})
    ->ArgNames({"depth", "fro", "parts", "late"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The dense spiral at 1 ms and 0.25 ms cycles: about 33 lines of 1 um run
// out per millisecond, so every cycle plans new lines and merges them. The
// run is short, so less of it is warm-up.
void BM_DenseReplay(benchmark::State& state) {
  RunOptions o;
  o.depth = static_cast<int>(state.range(0));
  o.parts = 16;
  o.cycle = static_cast<double>(state.range(1)) * 1e-6;
  o.warmup = static_cast<long>(0.5 / o.cycle);
  o.late = state.range(2) != 0;
  replay(state, o);
}
BENCHMARK(BM_DenseReplay)
    ->ArgsProduct({{256, 1024}, {1000, 250}, {0}})
    ->Args({256, 1000, 1})
    ->ArgNames({"depth", "cycle_us", "late"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Cost of a cycle while six axes jog by hand: each, out of step with the
// others, runs continuously, takes a step while still moving, follows a burst
// of hand-wheel counts that turns back, and stops on its own. Calls between
// cycles, so every run makes the same calls; the least time of each call over
// three runs, as in the replay above.
RunFigures run_jogs() {
  BxTP tp(bench_config(256));
  tp.set_cycle_time(kCycle);
  constexpr long kCycles = 400'000;
  RunFigures f;
  f.wall_ns.assign(kCycles, 0.0);
  f.cpu_ns.assign(kCycles, 0.0);
  BxMotorOutput out;
  for (long cycle = 0; cycle < kCycles + kWarmupCycles; ++cycle) {
    for (int axis = 0; axis < 6; ++axis) {
      const long phase = (cycle + 97 * axis) % 1200;
      const int dir = (cycle / 1200 + axis) % 2 ? -1 : 1;
      if (phase == 0) tp.jog_start(axis, dir, 0.8);
      if (phase == 300) tp.jog_step(axis, -dir * 5.0, 1.0);
      if (phase >= 600 && phase < 700 && phase % 10 == 0)
        tp.mpg_counts(axis, phase < 660 ? 40 : -30, 0.01, 1.0);
      if (phase == 900) tp.jog_start(axis, dir, 0.0);
    }
    const long allocs = bxtest::threadAllocations();
    const long faults = thread_page_faults();
    const double c0 = thread_cpu_ns();
    const auto t0 = std::chrono::steady_clock::now();
    tp.cycle_update(out);
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = thread_cpu_ns();
    if (cycle >= kWarmupCycles) {
      f.allocations += bxtest::threadAllocations() - allocs;
      f.page_faults += thread_page_faults() - faults;
      f.wall_ns[f.samples] = std::chrono::duration<double, std::nano>(t1 - t0).count();
      f.cpu_ns[f.samples] = c1 - c0;
      ++f.samples;
    }
    if (tp.is_jogging()) ++f.moving_cycles;
  }
  return f;
}

void BM_JogCycle(benchmark::State& state) {
  for (auto _ : state) {
    RunFigures least = run_jogs();
    for (int k = 1; k < 3; ++k) {
      RunFigures again = run_jogs();
      for (size_t i = 0; i < least.samples; ++i) {
        least.wall_ns[i] = std::min(least.wall_ns[i], again.wall_ns[i]);
        least.cpu_ns[i] = std::min(least.cpu_ns[i], again.cpu_ns[i]);
      }
      least.allocations += again.allocations;
      least.page_faults += again.page_faults;
    }
    report(state, least);
  }
}
BENCHMARK(BM_JogCycle)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PathTime(benchmark::State& state) {
  RunOptions o;
  o.depth = static_cast<int>(state.range(0));
  o.parts = static_cast<int>(state.range(1));
  o.paced = state.range(2) != 0;
  o.record_segments = true;
  for (auto _ : state) {
    RunFigures f = run(o);
    const double ideal = ideal_cycles(f.executed);
    state.counters["moving_cycles"] = static_cast<double>(f.moving_cycles);
    state.counters["ideal_cycles"] = ideal;
    state.counters["ratio"] = ideal > 0.0 ? f.moving_cycles / ideal : 0.0;
    state.counters["segments"] = static_cast<double>(f.executed.size());
  }
}
BENCHMARK(BM_PathTime)
    ->ArgsProduct({{256, 1024}, {7, 1, 2, 4}, {1}})
    ->Args({1024, 8, 1})
    ->Args({256, 1, 0})  // unpaced, to show what a late producer costs
    ->ArgNames({"depth", "parts", "paced"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
