// The SDK on the dry-run driver: watcher latency and tick time, close, send,
// the feeder's rate, and status reads while a stream runs. Each figure is measured over many repetitions; run
// it pinned to two cores (taskset -c 0,1) to see the latency a small machine
// gives.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brennix_sdk.h"
#include "bxcore/bxcore.h"
#include "platform/dynamic_library.h"
#include "sdk/line_split.h"
#include "sdk/machine.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A copy of the SDK test machine in a temporary folder, opened.
class BenchMachine {
 public:
  BenchMachine() {
    dir_ = fs::temp_directory_path() / ("bx-sdk-bench-" + std::to_string(std::rand()));
    fs::create_directories(dir_);
    fs::copy(fs::path(BX_SDK_FIXTURES) / "Macros", dir_ / "Macros", fs::copy_options::recursive);
    std::ofstream(dir_ / "mill.json") << read_file(fs::path(BX_SDK_FIXTURES) / "mill.json");
    if (bx_sdk_open((dir_ / "mill.json").c_str(), nullptr, &m_) != 0) {
      char text[512];
      bx_sdk_last_error(nullptr, text, sizeof text);
      std::fprintf(stderr, "open failed: %s\n", text);
      std::abort();
    }
    driver_.open_loaded(std::string(BX_SDK_LIB_DIR) + "/drivers/dryrun_driver.so");
  }
  // After release() m_ is null, so only the folder is removed. Otherwise the machine is closed
  // before its folder goes.
  ~BenchMachine() {
    if (m_ != nullptr) bx_sdk_close(m_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  BxSdkMachine* m() const { return m_; }
  // The object belongs to the planner of the open machine, so do not call this after release().
  BxIO* io() const { return bxAPI_tp_io(m_->planner); }
  // Passes the duty to close the machine to the caller; from then on m() gives null.
  BxSdkMachine* release() { return std::exchange(m_, nullptr); }

 private:
  fs::path dir_;
  BxSdkMachine* m_ = nullptr;
  bx::platform::DynamicLibrary driver_;
};

// Needs at least one sample, since size() - 1 would wrap on an empty vector. The rank is cut down:
// 1 000 samples at p 0.99 give 0.99 * 999 = 989.01, so index 989.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// ---- watcher latency: "conn.state" toggled, time until on_state ----

struct StateWaiter {
  std::mutex mutex;
  std::condition_variable changed;
  // A count rather than a flag: the waiter remembers the value before its write and waits for a
  // larger one, so nothing has to be reset between rounds. The mutex guards it together with the
  // time.
  int changes = 0;
  Clock::time_point at;
};

void on_state(void* user, int, int) {
  auto* w = static_cast<StateWaiter*>(user);
  std::lock_guard<std::mutex> lock(w->mutex);
  ++w->changes;
  // Stamped inside the callback, so the time the benchmark thread needs to wake up is not in the
  // figure.
  w->at = Clock::now();
  w->changed.notify_all();
}

void BM_WatcherStateLatency(benchmark::State& state) {
  BenchMachine machine;
  StateWaiter waiter;
  BxSdkCallbacks cb{};
  cb.size = sizeof cb;
  cb.on_state = &on_state;
  bx_sdk_set_callbacks(machine.m(), &cb, &waiter);
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      // The lock is held from before the write until wait() releases it. The callback cannot count
      // the change before the wait has begun, so no wake-up is lost.
      std::unique_lock<std::mutex> lock(waiter.mutex);
      const int before = waiter.changes;
      const auto t0 = Clock::now();
      // Writes 0 and 1 in turn, so that each write changes the value. The wait below has no
      // timeout: a write that brought no on_state call would block here for good.
      bxAPI_io_diag_set(machine.io(), "conn.state", i % 2 == 0 ? 0.0 : 1.0);
      waiter.changed.wait(lock, [&] { return waiter.changes > before; });
      ms.push_back(std::chrono::duration<double, std::milli>(waiter.at - t0).count());
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
}
BENCHMARK(BM_WatcherStateLatency)->Iterations(1)->Unit(benchmark::kSecond);

// ---- watcher tick with 64 driver log entries and 8 planner notices waiting ----

struct FirstMessage {
  std::mutex mutex;
  std::condition_variable came;
  // The benchmark clears this to arm the next measurement; the first message after that stamps the
  // time.
  bool seen = false;
  Clock::time_point at;
};

void on_message(void* user, int, const char*) {
  auto* f = static_cast<FirstMessage*>(user);
  std::lock_guard<std::mutex> lock(f->mutex);
  // Later messages of the same round must not move the time, as only the first marks the end of
  // the tick.
  if (!f->seen) {
    f->seen = true;
    f->at = Clock::now();
  }
  f->came.notify_all();
}

void BM_WatcherTickWithFullLog(benchmark::State& state) {
  BenchMachine machine;
  FirstMessage first;
  BxSdkCallbacks cb{};
  cb.size = sizeof cb;
  cb.on_message = &on_message;
  bx_sdk_set_callbacks(machine.m(), &cb, &first);
  BxSdkMachine* m = machine.m();
  long seq = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    for (int round = 0; round < 50; ++round) {
      // Everything is put in place while the lock is held longer than a
      // tick period, so the watcher is waiting for the lock when it is
      // released: its tick starts then and ends when it dispatches the first
      // message.
      m->machine_mutex.lock();
      // seq keeps rising over the rounds while the slots repeat modulo 64: entry 64 goes to slot 0
      // and entry 65 to slot 1. The 64 entries of a round therefore fill each slot once.
      for (int i = 0; i < 64; ++i) {
        ++seq;
        const std::string slot = "log." + std::to_string(seq % 64) + ".";
        bxAPI_io_diag_set(machine.io(), (slot + "level").c_str(), 1);
        bxAPI_io_diag_set_text(machine.io(), (slot + "message").c_str(),
                               "Axis X following error near the limit set for its motor");
        // The number is written after the level and text of its slot, and log.head after all
        // slots, so neither announces an entry that is not yet in place.
        bxAPI_io_diag_set(machine.io(), (slot + "seq").c_str(), static_cast<double>(seq));
      }
      bxAPI_io_diag_set(machine.io(), "log.head", static_cast<double>(seq));
      for (int i = 0; i < 8; ++i) {
        bxAPI_submit_line(m->interp, "G6");  // ignored, with a notice
        // Waiting for the interpreter after each line has the line dealt with while the machine
        // lock is still held, before the timed tick can start.
        bxAPI_interp_wait_idle(m->interp);
      }
      {
        // Cleared while machine_mutex is still held and only after the previous round has drained,
        // so the next message to set it comes from this round.
        std::lock_guard<std::mutex> lock(first.mutex);
        first.seen = false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      const auto t0 = Clock::now();
      m->machine_mutex.unlock();
      std::unique_lock<std::mutex> lock(first.mutex);
      // The message may arrive before this thread gets the lock; the predicate then finds seen
      // already set and does not wait.
      first.came.wait(lock, [&] { return first.seen; });
      ms.push_back(std::chrono::duration<double, std::milli>(first.at - t0).count());
      // on_message needs this mutex for the remaining messages, so it must be free during the
      // sleep, or the callbacks would block.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the rest of the messages drain
      // Null outputs discard the messages. Emptying the queue gives the next round the same start.
      while (bx_sdk_pop_message(m, nullptr, nullptr, 0) == 1) {
      }
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
}
BENCHMARK(BM_WatcherTickWithFullLog)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- close of an idle machine ----

void BM_CloseIdleMachine(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    BenchMachine machine;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The handle is taken out so that the destructor does not close the machine a second time. The
    // destructor runs at the end of the loop body with the timer going, so the benchmark's own
    // time also includes removing the folder, while max_ms holds the close alone.
    BxSdkMachine* m = machine.release();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    bx_sdk_close(m);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
}
BENCHMARK(BM_CloseIdleMachine)->Iterations(20)->Unit(benchmark::kMillisecond);

// ---- send: 10 000 short lines at once, and a refusal at 100 000 waiting ----

std::string short_lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "G1 X1 Y2\n";
  return text;
}

// A stream whose first line waits for the door, so what is sent waits too.
void open_stuck_stream(BxSdkMachine* m) {
  // Returns only once the feeder has taken M104 out of the queue. Lines sent afterwards all stay
  // waiting, which makes the queue length exact. The run lock is let go on each turn so the feeder
  // can make progress.
  bx_sdk_enable(m, 1);
  bx_sdk_stream_begin(m, nullptr);
  bx_sdk_send(m, "M104");
  while (true) {
    std::lock_guard<std::mutex> run(m->run_mutex);
    if (m->line_in_flight) break;
  }
}

void BM_Send10000Lines(benchmark::State& state) {
  BenchMachine machine;
  open_stuck_stream(machine.m());
  const std::string text = short_lines(10000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bx_sdk_send(machine.m(), text.c_str()));
    state.PauseTiming();
    {
      std::lock_guard<std::mutex> run(machine.m()->run_mutex);
      // Without this the queue would grow by 10 000 lines per iteration and reach the limit of 100
      // 000 after ten. The feeder shares the queue, hence the lock; the timer is paused so that
      // clearing is not measured.
      machine.m()->stream_lines.clear();
    }
    state.ResumeTiming();
  }
  bx_sdk_stop(machine.m());
}
BENCHMARK(BM_Send10000Lines)->Unit(benchmark::kMillisecond);

// Splitting the same text without a machine shows how much of the send time it accounts for.
void BM_Split10000Lines(benchmark::State& state) {
  const std::string text = short_lines(10000);
  for (auto _ : state) benchmark::DoNotOptimize(bx::sdk::split_stream_text(text));
}
BENCHMARK(BM_Split10000Lines)->Unit(benchmark::kMillisecond);

void BM_SendRefusedAt100000(benchmark::State& state) {
  BenchMachine machine;
  open_stuck_stream(machine.m());
  const std::string text = short_lines(10000);
  // Ten sends of 10 000 lines fill the queue to exactly 100 000, so the sends in the timed loop
  // are the ones refused.
  for (int i = 0; i < 10; ++i) bx_sdk_send(machine.m(), text.c_str());
  for (auto _ : state) {
    if (bx_sdk_send(machine.m(), text.c_str()) != BX_SDK_E_BUSY) state.SkipWithError("not refused");
  }
  bx_sdk_stop(machine.m());
}
BENCHMARK(BM_SendRefusedAt100000)->Unit(benchmark::kMillisecond);

// ---- feeder: lines per second into a planner with room ----

// Streams count lines and measures the time until the feeder has executed
// them all. With hold, the planner is held so that moves only queue (the
// count must fit the planner's queue).
void feed(benchmark::State& state, const char* line, int count, bool hold) {
  BenchMachine machine;
  BxSdkMachine* m = machine.m();
  bx_sdk_enable(m, 1);
  std::string text;
  for (int i = 0; i < count; ++i) (text += line) += '\n';
  double lines = 0.0, seconds = 0.0;
  for (auto _ : state) {
    bx_sdk_stream_begin(m, nullptr);
    if (hold) bxAPI_tp_set_feedhold(m->planner, true);
    const auto t0 = Clock::now();
    bx_sdk_send(m, text.c_str());
    while (true) {
      {
        std::lock_guard<std::mutex> run(m->run_mutex);
        // Relies on lines_finished starting from zero with each stream. The lock ends with the
        // inner block, before the sleep, so the feeder is not held up; polling adds up to about
        // 200 microseconds to the time.
        if (m->lines_finished >= count) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    lines += count;
    bx_sdk_stop(m);
    while (true) {
      {
        std::lock_guard<std::recursive_mutex> lock(m->machine_mutex);
        std::lock_guard<std::mutex> run(m->run_mutex);
        // The next stream may begin only when the run has ended and the machine is idle again.
        // Both locks are needed for the two fields, machine_mutex first. This wait is outside the
        // measured seconds.
        if (m->run_ended && m->state == BX_SDK_STATE_IDLE) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  state.counters["lines_per_s"] = lines / seconds;
}

void BM_FeederLinesWithoutMotion(benchmark::State& state) { feed(state, "G90 F1000", 20000, false); }
BENCHMARK(BM_FeederLinesWithoutMotion)->Iterations(3)->Unit(benchmark::kSecond);

// The relative moves make the same text usable in each iteration. 48 moves of 0.01 mm are 0.48 mm
// in all, and they stay queued under the hold.
void BM_FeederShortMovesIntoRoom(benchmark::State& state) { feed(state, "G91 G1 X0.01 F600", 48, true); }
BENCHMARK(BM_FeederShortMovesIntoRoom)->Iterations(30)->Unit(benchmark::kMillisecond);

// ---- bx_sdk_get_status from 1 or 4 threads while a stream runs ----

void BM_GetStatusDuringAStream(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kCallsPerThread = 200000;  // about a second: many watcher ticks
  BenchMachine machine;
  BxSdkMachine* m = machine.m();
  bx_sdk_enable(m, 1);
  std::vector<double> us;
  for (auto _ : state) {
    bx_sdk_stream_begin(m, nullptr);
    std::string text;
    // The moves step 0.05 mm forth and back, so the axis stays in place however long the stream
    // runs. 40 000 of them are 2 000 mm, at least 40 s at 50 mm/s, far longer than the reads take.
    for (int i = 0; i < 40000; ++i) text += (i % 2 == 0) ? "G91 G1 X0.05 F3000\n" : "G91 G1 X-0.05\n";
    bx_sdk_send(m, text.c_str());
    // One vector per reader, all created before the threads start, so the readers need no lock and
    // the outer vector does not move under them.
    std::vector<std::vector<double>> per_thread(static_cast<size_t>(threads));
    std::atomic<bool> failed{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
      // t is captured by value because the loop changes it; the rest can be references, as the
      // threads are joined before those objects go.
      readers.emplace_back([&, t] {
        auto& mine = per_thread[static_cast<size_t>(t)];
        mine.reserve(kCallsPerThread);
        for (int i = 0; i < kCallsPerThread; ++i) {
          BxSdkStatus s{};
          s.size = sizeof s;
          const auto t0 = Clock::now();
          const int rc = bx_sdk_get_status(m, &s);
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          // Readers only raise this flag; the benchmark state is touched by the main thread after
          // the join.
          if (rc != BX_SDK_OK) failed.store(true);
          benchmark::DoNotOptimize(s);
        }
      });
    }
    for (auto& r : readers) r.join();
    BxSdkStatus s{};
    s.size = sizeof s;
    bx_sdk_get_status(m, &s);
    if (failed.load()) state.SkipWithError("bx_sdk_get_status failed");
    // If the stream is still running after the last read, it was running during all of them;
    // otherwise the samples would mix in an idle machine.
    if (s.run_ended || s.state != BX_SDK_STATE_RUNNING)
      state.SkipWithError("the stream ended before the reads did");
    for (auto& v : per_thread) us.insert(us.end(), v.begin(), v.end());
    bx_sdk_stop(m);
    // Waits for the stopped run to end, so the next iteration can begin a new stream.
    while (true) {
      bx_sdk_get_status(m, &s);
      if (s.run_ended && s.state == BX_SDK_STATE_IDLE) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["max_us"] = *std::max_element(us.begin(), us.end());
}
BENCHMARK(BM_GetStatusDuringAStream)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
