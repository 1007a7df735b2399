// The extended preview on loops that never end by themselves. A loop that
// draws nothing (flow lines, failing lines) runs to the block limit of a run
// (10000000 lines) and must take no longer than a loop that draws as many
// lines; a cancel set by another thread ends any of them, single cycle blocks
// of huge repeats included, within milliseconds (time from the cancel to the
// return).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bxcore/preview.h"

namespace {

std::string program(const char* name, const char* text) {
  const std::string p = (std::filesystem::temp_directory_path() / name).string();
  std::ofstream(p) << text;
  return p;
}

void count_point(const BxPose*, int, int, void* user) { ++*static_cast<long*>(user); }

// Runs to the block limit; the counters say how far it got.
void run_to_the_limit(benchmark::State& state, const char* name, const char* text) {
  const std::string path = program(name, text);
  BxPreviewResult result;
  long points = 0;
  int code = 0;
  for (auto _ : state) {
    code = bx_run_preview_ex("", path.c_str(), count_point, &points, 0, nullptr, nullptr, nullptr, &result);
  }
  state.counters["code"] = code;
  state.counters["points"] = static_cast<double>(points) / static_cast<double>(state.iterations());
  state.counters["lines_per_s"] =
      benchmark::Counter(1e7 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LoopOfFlowLines(benchmark::State& state) { run_to_the_limit(state, "bx_bench_goto.ngc", "N1 GOTO 1\n"); }
BENCHMARK(BM_LoopOfFlowLines)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LoopOfFailingLines(benchmark::State& state) {
  run_to_the_limit(state, "bx_bench_failing.ngc", "o1 while [1]\nG1 X\no1 endwhile\n");
}
BENCHMARK(BM_LoopOfFailingLines)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LoopThatDraws(benchmark::State& state) {
  run_to_the_limit(state, "bx_bench_draws.ngc", "N1 G1 X10 F100\nG1 X0\nGOTO 1\n");
}
BENCHMARK(BM_LoopThatDraws)->Iterations(3)->Unit(benchmark::kMillisecond);

// Time from setting the cancel value (once the run has gone 20 ms) to the return.
void cancel_latency(benchmark::State& state, const char* name, const char* text) {
  const std::string path = program(name, text);
  for (auto _ : state) {
    int cancel = 0;
    BxPreviewOptions options;
    options.cancel = &cancel;
    BxPreviewResult result;
    long points = 0;
    std::atomic<int64_t> cancelled_at{0};
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      __atomic_store_n(&cancel, 1, __ATOMIC_RELAXED);
    });
    bx_run_preview_ex("", path.c_str(), count_point, &points, 0, nullptr, nullptr, &options, &result);
    const int64_t returned = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    const auto ns = std::chrono::steady_clock::duration(returned - cancelled_at.load());
    state.SetIterationTime(std::chrono::duration<double>(ns).count());
    if (result.stop_reason != 2) state.SkipWithError("the run did not end by its cancel");
  }
}

void BM_CancelLoopOfFlowLines(benchmark::State& state) {
  cancel_latency(state, "bx_bench_goto.ngc", "N1 GOTO 1\n");
}
BENCHMARK(BM_CancelLoopOfFlowLines)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

void BM_CancelDrillRepeats(benchmark::State& state) {
  cancel_latency(state, "bx_bench_drill.ngc", "G81 Z-1 F1 L2000000000\n");
}
BENCHMARK(BM_CancelDrillRepeats)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

void BM_CancelTinyPecks(benchmark::State& state) {
  cancel_latency(state, "bx_bench_pecks.ngc", "G83 Z-1e9 Q1e-3 F1\n");
}
BENCHMARK(BM_CancelTinyPecks)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
