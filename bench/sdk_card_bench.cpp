// The SDK end to end: libbrennix_sdk.so on the card driver against the
// simulated card on loopback, the example machine pointed at it. Event
// latency of line progress against the card's own execution times, a long
// stream fed in blocks, and the time to open (to IDLE) and to close an armed
// machine. Figures are counters; each benchmark runs once (they take tens of
// seconds of real motion).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brennix_sdk.h"
#include "bxcore/bxcore.h"
#include "card_core.h"
#include "platform/clock.h"
#include "sdk/machine.h"
#include "sim_card.h"

namespace fs = std::filesystem;
using bx::simcard::CardCore;
using bx::simcard::SimCard;

namespace {

// Tests cond about once a millisecond against the monotonic clock. The test comes before the
// deadline check, so cond runs at least once, and false means the time ran out. What a timeout
// means is left to the caller.
bool wait_for(const std::function<bool()>& cond, double seconds) {
  const int64_t until = bx::platform::monotonic_ns() + static_cast<int64_t>(seconds * 1e9);
  while (!cond()) {
    if (bx::platform::monotonic_ns() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Takes v by value because it sorts it. The rank is cut down, not interpolated: with 10 samples p
// 0.5 gives 0.5 * 9 = 4.5, so index 4, the fifth smallest, and p 0.99 gives index 8, not the
// maximum. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The card's time of the first vector of each program line (monotonic ns),
// written by a vector hook under the card's lock.
std::vector<int64_t> g_first_vector_of_line;

void note_line(CardCore& card, const std::array<double, bx::simcard::kMaxMotors>&) {
  const auto& e = card.state().motion.executed.back();
  if (e.line > 0 && static_cast<size_t>(e.line) < g_first_vector_of_line.size() &&
      g_first_vector_of_line[static_cast<size_t>(e.line)] == 0)
    g_first_vector_of_line[static_cast<size_t>(e.line)] = e.clock_ns;
}

// The simulated card, the example machine in a temporary folder pointed at
// it, and process folders there.
class Rig {
 public:
  Rig() {
    dir_ = fs::temp_directory_path() / ("bx-sdk-card-bench-" + std::to_string(bx::platform::monotonic_ns()));
    fs::create_directories(dir_);
    // The two variables are set for the whole process and overwrite what was there, so code that
    // reads them from here on gets paths below dir_, which the destructor removes.
    setenv("ProgramData", (dir_ / "programdata").c_str(), 1);
    setenv("LOCALAPPDATA", (dir_ / "localappdata").c_str(), 1);
    bx::simcard::SimCardConfig c;
    c.board_id = 0x5C55;      // R56, the example's board
    c.inputs[1] |= 1u << 31;  // its E-Stop input (active low) released
    card_ = std::make_unique<SimCard>(c);
    if (!card_->start()) fail("the simulated card did not start: " + card_->error());
    std::ifstream in(fs::path(BX_EXAMPLES_DIR) / "machine.json");
    // The last two arguments make a malformed file throw and let the example contain comments.
    nlohmann::json machine = nlohmann::json::parse(in, nullptr, true, true);
    machine["driver"] = "tarvik_driver.so";
    machine["tarvik"]["deviceIp"] = "127.0.0.1";
    // The port is asked from the running card, so the card has to be started before the
    // configuration is written.
    machine["tarvik"]["devicePort"] = card_->port();
    machine["tarvik"]["discovery"] = false;
    machine["tarvik"]["adapterIp"] = "";
    config_ = (dir_ / "machine.json").string();
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before open() hands its path to the SDK.
    std::ofstream(config_) << machine.dump(2) << "\n";
    fs::copy(fs::path(BX_EXAMPLES_DIR) / "macros", dir_ / "Macros", fs::copy_options::recursive);
  }
  // The machine is closed while the card still runs, then the card goes, and the folder both used
  // goes last. The error_code form keeps a failed removal from throwing out of the destructor.
  // After fail() none of this runs, because abort skips destructors.
  ~Rig() {
    close();
    card_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "sdk_card_bench: %s\n", why.c_str());
    std::abort();
  }

  // A failed open leaves no machine to ask, so the error text is read with a null handle. Call
  // close() before opening again, since m_ is overwritten.
  void open() {
    if (bx_sdk_open(config_.c_str(), nullptr, &m_) != 0) fail("open: " + error(nullptr));
  }
  // m_ is cleared as its value is handed over, so a second call, such as the destructor's after an
  // explicit close, does nothing.
  void close() {
    if (m_ != nullptr) bx_sdk_close(std::exchange(m_, nullptr));
  }
  BxSdkStatus status() const {
    BxSdkStatus s{};
    s.size = sizeof s;
    bx_sdk_get_status(m_, &s);
    return s;
  }
  // IDLE alone is not enough: the card must also be connected, so waiting on this after open()
  // waits for the link as well.
  bool idle() const {
    const BxSdkStatus s = status();
    return s.state == BX_SDK_STATE_IDLE && s.connected == 1;
  }
  void arm() {
    int rc = 0;
    // Enabling is tried again while the SDK answers busy, for up to 5 s; any other code ends the
    // loop and stays in rc. Success of the call is not yet taken as armed, so the status is then
    // polled for up to 10 s.
    wait_for([&] { return (rc = bx_sdk_enable(m_, 1)) != BX_SDK_E_BUSY; }, 5);
    if (rc != 0 || !wait_for([&] { return status().is_armed == 1; }, 10)) fail("enable: " + error(m_));
  }
  std::string program(const std::string& name, const std::string& text) const {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  // Reads a named diagnostic value through the planner's I/O object. It dereferences m_, so the
  // machine must be open.
  double diag(const char* key) const { return bxAPI_io_diag_get(bxAPI_tp_io(m_->planner), key); }
  static std::string error(BxSdkMachine* m) {
    char text[512] = {};
    bx_sdk_last_error(m, text, sizeof text);
    return text;
  }

  BxSdkMachine* m() const { return m_; }
  SimCard& card() { return *card_; }

 private:
  fs::path dir_;
  std::string config_;
  std::unique_ptr<SimCard> card_;
  BxSdkMachine* m_ = nullptr;
};

// Records the time of the first on_line report of each line value, and the
// run's end.
struct LineClock {
  std::mutex mutex;
  std::vector<std::pair<int, int64_t>> reports;  // line, monotonic ns
  // The benchmarks poll done_run until it equals the number of their own run, without taking the
  // mutex.
  std::atomic<int> done_run{0}, done_result{1};

  static void on_line(void* user, int, int line) {
    auto* self = static_cast<LineClock*>(user);
    // The time is taken before the lock, so waiting for the mutex does not count as latency.
    const int64_t now = bx::platform::monotonic_ns();
    std::lock_guard<std::mutex> lock(self->mutex);
    self->reports.emplace_back(line, now);
  }
  static void on_run_done(void* user, int run, int result) {
    auto* self = static_cast<LineClock*>(user);
    // The result is stored before the run number: whoever sees its run in done_run then reads the
    // result that belongs to it.
    self->done_result.store(result);
    self->done_run.store(run);
  }
  void attach(BxSdkMachine* m) {
    BxSdkCallbacks cb{};
    cb.size = sizeof cb;
    cb.on_line = &LineClock::on_line;
    cb.on_run_done = &LineClock::on_run_done;
    bx_sdk_set_callbacks(m, &cb, this);
  }
};

// 2 000 moves of 1 mm at 100 mm/s (10 ms each) around a 500 mm square.
std::string ten_ms_moves() {
  std::ostringstream p;
  p << "G21 G90 G17 G64 F6000\n";
  const int side = 500;
  for (int i = 1; i <= 4 * side; ++i) {
    // leg is the side of the square and k the millimetres along it, 1 to 500. Move 500 has leg 0,
    // k 500 and ends at X510 Y10; move 501 has leg 1, k 1 and goes to X510 Y11; move 2000 has leg
    // 3, k 500 and is back at X10 Y10.
    const int leg = (i - 1) / side, k = (i - 1) % side + 1;
    double x = 10, y = 10;
    if (leg == 0) x = 10 + k;
    if (leg == 1) x = 10 + side, y = 10 + k;
    if (leg == 2) x = 10 + side - k, y = 10 + side;
    if (leg == 3) y = 10 + side - k;
    p << "G1 X" << x << " Y" << y << "\n";
  }
  return p.str();
}

// Matches two times by line number: when the card executed the first vector of a line, from
// note_line, and when on_line reported that line. Both come from the monotonic clock, so they can
// be subtracted directly.
void BM_LineEventLatency(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    rig.open();
    if (!wait_for([&] { return rig.idle(); }, 10)) Rig::fail("the card did not come online");
    rig.arm();
    // Goes to the start corner of the square first, before the hook and the callbacks are in
    // place, so this approach is not part of the samples.
    bx_sdk_mdi(rig.m(), "G0 X10 Y10");
    wait_for([&] { return rig.idle(); }, 30);
    // The program has 2 001 lines, the header and 2 000 moves, so 4096 entries cover it.
    g_first_vector_of_line.assign(4096, 0);
    rig.card().modify([](CardCore& c) { c.add_vector_hook(&note_line); });
    LineClock clock;
    clock.attach(rig.m());
    const std::string path = rig.program("moves.ngc", ten_ms_moves());
    int run = 0;
    if (bx_sdk_run_file(rig.m(), path.c_str(), &run) != 0) Rig::fail("run: " + Rig::error(rig.m()));
    // The moves alone take 2 000 * 10 ms = 20 s, so the limit leaves ample room.
    if (!wait_for([&] { return clock.done_run.load() == run; }, 120)) Rig::fail("the run did not end");
    std::vector<double> latency_ms;
    {
      std::lock_guard<std::mutex> lock(clock.mutex);
      rig.card().inspect([&](const CardCore&) {
        for (const auto& [line, at] : clock.reports) {
          if (line <= 0 || static_cast<size_t>(line) >= g_first_vector_of_line.size()) continue;
          const int64_t card_at = g_first_vector_of_line[static_cast<size_t>(line)];
          // Lines for which the card ran no vector, such as one that only sets modes, still hold 0
          // and give no sample. The difference is signed: a report 12 000 000 ns after the vector
          // gives 12 ms, one ahead of it a negative value.
          if (card_at != 0) latency_ms.push_back(static_cast<double>(at - card_at) / 1e6);
        }
      });
    }
    state.counters["result"] = clock.done_result.load();
    state.counters["reports"] = static_cast<double>(latency_ms.size());
    state.counters["p50_ms"] = percentile(latency_ms, 0.50);
    state.counters["p99_ms"] = percentile(latency_ms, 0.99);
    state.counters["max_ms"] =
        latency_ms.empty() ? 0 : *std::max_element(latency_ms.begin(), latency_ms.end());
    // Turns the polling rate into a period, 50 Hz into 20 ms for example; a rate of 0 gives 0
    // instead of a division by zero.
    state.counters["status_period_ms"] =
        rig.diag("poll.targetHz") > 0 ? 1000.0 / rig.diag("poll.targetHz") : 0;
  }
}
BENCHMARK(BM_LineEventLatency)->Iterations(1)->Unit(benchmark::kSecond);

void BM_StreamTwentyThousandLines(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    rig.open();
    if (!wait_for([&] { return rig.idle(); }, 10)) Rig::fail("the card did not come online");
    rig.arm();
    LineClock clock;
    clock.attach(rig.m());
    // The counters may already stand above zero before the stream, so both underrun figures are
    // reported as differences from here.
    const uint64_t card_underruns_before = [&] {
      uint64_t n = 0;
      rig.card().inspect([&](const CardCore& c) { n = c.state().motion.counters.underruns; });
      return n;
    }();
    const double driver_underruns_before = rig.diag("fifo.underruns");
    constexpr int kLines = 20000, kBlock = 1000;
    int run = 0;
    if (bx_sdk_stream_begin(rig.m(), &run) != 0) Rig::fail("stream: " + Rig::error(rig.m()));
    bx_sdk_send(rig.m(), "G21 G90 G64 F3000\n");
    // Builds kBlock absolute moves of 0.05 mm. block(0) runs from X0.05 to X50, and the last one,
    // block(19000), ends at X1000, the target the error counters use. At F3000, 50 mm/s, the whole
    // way takes at least 20 s.
    auto block = [](int first) {
      std::string text;
      for (int i = first; i < first + kBlock; ++i) text += "G1 X" + std::to_string(0.05 * (i + 1)) + "\n";
      return text;
    };
    // The feeder's own rate: with the planner held, lines go in until its
    // queue is full (no line finished for 300 ms); then the motion starts.
    if (bx_sdk_feed_hold(rig.m()) != 0) Rig::fail("hold: " + Rig::error(rig.m()));
    const int64_t start = bx::platform::monotonic_ns();
    int sent = 0;
    for (; sent < 5 * kBlock; sent += kBlock) bx_sdk_send(rig.m(), block(sent).c_str());
    int filled = 0;
    int64_t filled_at = start;
    for (;;) {
      const BxSdkStatus s = rig.status();
      // Lines sent but no longer queued have been taken by the feeder.
      const int finished = s.lines_sent - s.lines_queued;
      const int64_t now = bx::platform::monotonic_ns();
      if (finished > filled) filled = finished, filled_at = now;
      // filled_at moves only when the count grows, so the 300 ms of standstill that end the loop
      // are not part of the measured time. With 1 001 lines taken in 0.1 s the rate is 1 000 / 0.1
      // = 10 000 lines per second.
      if (now - filled_at > 300'000'000) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double feeder_rate = (filled - 1) / (static_cast<double>(filled_at - start) / 1e9);
    if (bx_sdk_resume(rig.m()) != 0) Rig::fail("resume: " + Rig::error(rig.m()));
    const int64_t motion_start = bx::platform::monotonic_ns();
    // Then blocks of 1 000 whenever fewer than 5 000 wait.
    while (sent < kLines) {
      // With 4 999 lines waiting another block goes in, making 5 999. The loop checks again at
      // once after a send and sleeps only when enough lines wait.
      if (rig.status().lines_queued < 5000) {
        if (bx_sdk_send(rig.m(), block(sent).c_str()) < 0) Rig::fail("send: " + Rig::error(rig.m()));
        sent += kBlock;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // No more lines follow; the wait below covers those still queued or moving.
    bx_sdk_stream_end(rig.m());
    if (!wait_for([&] { return clock.done_run.load() == run; }, 120)) Rig::fail("the stream did not end");
    const double seconds = static_cast<double>(bx::platform::monotonic_ns() - motion_start) / 1e9;
    uint64_t card_underruns = 0;
    double card_x = 0;
    rig.card().inspect([&](const CardCore& c) {
      card_underruns = c.state().motion.counters.underruns - card_underruns_before;
      card_x = c.state().motion.executed.back().position[0];
    });
    const BxSdkStatus s = rig.status();
    state.counters["result"] = clock.done_result.load();
    state.counters["seconds"] = seconds;
    state.counters["card_underruns"] = static_cast<double>(card_underruns);
    state.counters["driver_underruns"] = rig.diag("fifo.underruns") - driver_underruns_before;
    state.counters["fifo_min"] = rig.diag("fifo.min");
    state.counters["feeder_lines_per_s"] = feeder_rate;
    state.counters["planner_took_lines"] = filled;
    state.counters["final_x_error_mm"] = s.machine_pos[0] - 1000.0;
    // The card counts in motor steps of 800 to the millimetre, so the end of the last move at
    // X1000 is expected at 800 000 counts.
    state.counters["card_x_error_counts"] = card_x - 1000.0 * 800;
    state.counters["lines_done"] = s.current_line;
  }
}
BENCHMARK(BM_StreamTwentyThousandLines)->Iterations(1)->Unit(benchmark::kSecond);

// Ten rounds of open and close against the same card and configuration. Arming lies between the
// two timed spans, so it is in neither figure.
void BM_OpenToIdleAndCloseArmed(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    std::vector<double> open_ms, close_ms;
    for (int i = 0; i < 10; ++i) {
      const int64_t t0 = bx::platform::monotonic_ns();
      rig.open();
      if (!wait_for([&] { return rig.idle(); }, 10)) Rig::fail("the card did not come online");
      open_ms.push_back(static_cast<double>(bx::platform::monotonic_ns() - t0) / 1e6);
      rig.arm();
      const int64_t t1 = bx::platform::monotonic_ns();
      rig.close();
      close_ms.push_back(static_cast<double>(bx::platform::monotonic_ns() - t1) / 1e6);
    }
    state.counters["open_to_idle_max_ms"] = *std::max_element(open_ms.begin(), open_ms.end());
    state.counters["open_to_idle_p50_ms"] = percentile(open_ms, 0.5);
    state.counters["close_armed_max_ms"] = *std::max_element(close_ms.begin(), close_ms.end());
    state.counters["close_armed_p50_ms"] = percentile(close_ms, 0.5);
  }
}
BENCHMARK(BM_OpenToIdleAndCloseArmed)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
