// Cost of one Logger::log call on a thread that logs while three others log
// too and the worker writes every line to the daily file and the diagnostics
// ring: 10 000 entries a second in all, 2 500 from each thread. Reports the
// median, p99 and maximum of the measured thread's calls in microseconds, as
// wall-clock time (what a caller waits, preemption included: on a loaded
// machine this measures the scheduler) and as the thread's own CPU time.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "bxcore/bxcore.h"
#include "link/log_sink.h"
#include "link/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

struct Samples {
  std::vector<double> wall;
  std::vector<double> cpu;
};

// Logs at 2 500 entries a second until stop; the measured thread records
// the duration of each call.
void logAtRate(bxtarvik::Logger& log, std::atomic<bool>& stop, Samples* samples) {
  const auto period = std::chrono::microseconds(400);
  auto next = Clock::now();
  int i = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const std::string text = "motion packet send failed (socket error " + std::to_string(i++) + ")";
    const double cpuBefore = threadCpuUs();
    const auto before = Clock::now();
    log.log(2, 21001, text);
    const auto after = Clock::now();
    const double cpuAfter = threadCpuUs();
    if (samples) {
      samples->wall.push_back(std::chrono::duration<double, std::micro>(after - before).count());
      samples->cpu.push_back(cpuAfter - cpuBefore);
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
}

void BM_LoggerLogUnderLoad(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "bx-driver-log-bench";
  std::filesystem::create_directories(folder);
  BxTPConfig config;
  BxTP* tp = bxAPI_tp_create(config);
  Samples samples;
  samples.wall.reserve(20000);
  samples.cpu.reserve(20000);
  for (auto _ : state) {
    bxtarvik::Logger log("Tarvik");
    log.setSink(bxtarvik::makeLogSink(tp, folder.string()));
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t) others.emplace_back(logAtRate, std::ref(log), std::ref(stop), nullptr);
    std::thread measured(logAtRate, std::ref(log), std::ref(stop), &samples);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    measured.join();
    for (auto& t : others) t.join();
    log.flush();
  }
  for (auto* v : {&samples.wall, &samples.cpu}) std::sort(v->begin(), v->end());
  const auto at = [](const std::vector<double>& v, double q) {
    return v[static_cast<size_t>(q * (v.size() - 1))];
  };
  state.counters["calls"] = static_cast<double>(samples.wall.size());
  state.counters["p50_us"] = at(samples.wall, 0.50);
  state.counters["p99_us"] = at(samples.wall, 0.99);
  state.counters["max_us"] = samples.wall.back();
  state.counters["cpu_p99_us"] = at(samples.cpu, 0.99);
  state.counters["cpu_max_us"] = samples.cpu.back();
  bxAPI_tp_destroy(tp);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LoggerLogUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
