// The motion stream against the simulated card on loopback (Release build):
// 6 motors, 1 kHz, 10 ms periods, FIFO target 100.
// - Pacing: short G1 moves on 3 axes; executed and sent vectors, the card's
//   FIFO levels after settling, fifo.min, underruns, the stream thread's CPU
//   share, and the period timing as the card saw the packets arrive.
// - Loss: the same with 10 % loss each way and 2 % reordering (up to 20 ms).
// - Headroom: all 6 motors moving at 2 kHz.
// - FeedHold: from bxAPI_tp_set_feedhold(true) to the first slower vector in
//   a packet and to its execution on the card.
// - WorkerAllocations: operator new calls on the stream thread per period
//   while a program streams, at 1 and 20 kHz (this program counts every
//   thread's calls; the card's own thread counts apart).
// BX_STREAM_BENCH_S sets the seconds of each run (default 60; headroom half).
//
//   build/bench/bin/driver_stream_bench 2>/dev/null

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bx_driver.h"
#include "bxcore/bxcore.h"
#include "card_bench_support.h"
#include "motion_packet.h"
#include "sim_card.h"
#include "support/alloc_counter.h"

namespace {

namespace fs = std::filesystem;
using bx::simcard::CardCore;
using bxbench::Clock;
using bxbench::plannerFromProfile;
using bxbench::waitUntil;

double benchSeconds() {
  const char* s = std::getenv("BX_STREAM_BENCH_S");
  const double v = s != nullptr ? std::atof(s) : 60.0;
  // atof gives 0 for text that is not a number, so "abc", "0" and "-5" all lead to 60.
  return v > 0 ? v : 60.0;
}

// CPU seconds of each thread of this process, by thread id.
std::vector<std::pair<int, double>> threadCpu() {
  std::vector<std::pair<int, double>> out;
  // Ticks per second in the stat file; one tick is 10 ms, which is the finest step of the CPU
  // figures.
  const double tick = 100.0;  // USER_HZ
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself hold spaces or a ")", so the fields are
    // counted from the last one.
    const size_t close = text.rfind(')');
    // A thread that ends between the listing and the read leaves no text, and is passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    if (f.size() < 13) continue;
    // The list starts at the third field of the stat line, the state, so f[11] and f[12] are
    // fields 14 and 15, user and system time. For example, 150 and 50 ticks give 2.0 s.
    out.emplace_back(std::stoi(e.path().filename().string()), (std::stod(f[11]) + std::stod(f[12])) / tick);
  }
  return out;
}

// Brings planner, interpreter and driver up to an armed stream in the constructor and takes them
// down in the destructor, so a benchmark must read its counters while the rig is alive. The card
// is borrowed: it must be started before the rig is built and outlive it.
struct Rig {
  fs::path folder;
  std::string profile;
  BxTP* tp = nullptr;
  BxInterp* interp = nullptr;
  BxIO* io = nullptr;
  bx::simcard::SimCard* card;
  std::set<int> threadsBefore;

  Rig(bx::simcard::SimCard& c, int motors, double servoHz) : card(&c) {
    folder = fs::temp_directory_path() / ("bx-stream-bench-" + std::to_string(c.port()));
    fs::create_directories(folder);
    setenv("ProgramData", folder.c_str(), 1);
    profile = (folder / "machine.json").string();
    std::ostringstream axes, motorsJson, tarvikAxes;
    for (int m = 0; m < motors; ++m) {
      axes << (m ? ", " : "") << "{ \"axis_idx\": " << m << ", \"master_motor\": " << m
           << ", \"max_velocity\": 100, \"max_accel\": 1000 }";
      motorsJson << (m ? ", " : "") << "{ \"motor_idx\": " << m << ", \"counts_per_unit\": 1000 }";
      tarvikAxes << (m ? ", " : "") << "{ \"motor\": " << m << ", \"outputId\": " << m << " }";
    }
    // The temporary stream closes the file at the end of this statement, before the planner and
    // interpreter load it.
    std::ofstream(profile) << "{ \"config_version\": 2, \"metric_units\": true, \"machine_type\": \"mill\",\n"
                           << "  \"tp\": { \"max_velocity\": 100, \"max_accel\": 1000 },\n"
                           << "  \"axes\": [ " << axes.str() << " ],\n  \"motors\": [ " << motorsJson.str()
                           << " ],\n  \"tarvik\": { \"discovery\": false, \"deviceIp\": \"127.0.0.1\", "
                           << "\"devicePort\": " << c.port() << ", \"servoRateHz\": " << servoHz
                           << ", \"fifoPollMs\": 10, \"fifoTargetVectors\": 100, \"axes\": [ "
                           << tarvikAxes.str() << " ] } }\n";
    tp = plannerFromProfile(profile);
    io = bxAPI_tp_io(tp);
    BxInterpConfig ic;
    bxAPI_interp_config_load_json(profile, &ic);
    // The interpreter feeds the planner through this sink, so the planner is created first and
    // destroyed last.
    interp = bxAPI_create(ic, bx_tp_as_sink(tp)).value();
    bxAPI_interp_start(interp, tp);
    // Notes the threads that run before the driver starts: main, the card's and any the
    // interpreter has. streamThreadCpu and streamThreadId take threads outside this set for the
    // driver's, so nothing else may start a thread between here and their use.
    for (const auto& [tid, cpu] : threadCpu()) threadsBefore.insert(tid);
    bx_driver_start(tp);
    waitUntil([&] { return diag("conn.state") == 1; }, 10);
    // Enable is sent once the link is up, and run start once the card reports armed. The waits'
    // results are not used, so after 10 s the sequence goes on regardless.
    bx_driver_on_signal_tp(tp, BX_DRIVER_SIGNAL_ENABLE, 1, 0);
    waitUntil([&] { return diag("sys.armed") == 1; }, 10);
    bx_driver_on_signal_tp(tp, BX_DRIVER_SIGNAL_RUN_START, 0, 0);
  }
  ~Rig() {
    // Motion ends first, then the card is disarmed while the driver can still send, then the
    // driver stops. Interpreter and planner go only after that, as the driver works on the
    // planner.
    bxAPI_tp_abort(tp);
    bx_driver_on_signal_tp(tp, BX_DRIVER_SIGNAL_ENABLE, 0, 0);
    bx_driver_stop_tp(tp);
    bxAPI_interp_stop(interp);
    bxAPI_destroy(interp);
    bxAPI_tp_destroy(tp);
    fs::remove_all(folder);
  }
  double diag(const char* key) const { return bxAPI_io_diag_get(io, key); }

  // Short moves on `axes` axes for about `seconds`, then back to 0.
  void run(int axes, double seconds, double feed) {
    const fs::path program = folder / "moves.ngc";
    std::ofstream out(program);
    out << "G21 G90 G1 F" << feed << "\n";
    // Feed is per minute: F3000 is 50 units a second, so a move of 2 units counts as 0.04 s and 60
    // s need 1500 moves. Acceleration is left out, so the real run differs.
    const double moveS = 2.0 / (feed / 60.0);
    const int moves = static_cast<int>(seconds / moveS);
    for (int i = 0; i < moves; ++i) {
      out << "G1";
      // Neighbouring axes run in opposite directions: block 0 is X0 Y2 Z0, block 1 is X2 Y0 Z2.
      // From block 1 on, every axis reverses in each block.
      for (int a = 0; a < axes; ++a) out << ' ' << "XYZABC"[a] << ((i + a) % 2 ? 2.0 : 0.0);
      out << "\n";
    }
    out << "G1";
    for (int a = 0; a < axes; ++a) out << ' ' << "XYZABC"[a] << 0;
    out << "\nM30\n";
    // Closed here so that the interpreter finds the whole program on disk.
    out.close();
    bxAPI_submit_file(interp, program.string());
    // Waits for the program to begin; otherwise the next wait could be met at once by a planner
    // that is still idle.
    waitUntil([&] { return bxAPI_interp_busy(interp) || !bxAPI_tp_is_done(tp); }, 5);
    // Both must be finished, since the interpreter can be through with the file while the planner
    // still has moves queued. The limit is generous: 210 s for a run of 60.
    waitUntil([&] { return !bxAPI_interp_busy(interp) && bxAPI_tp_is_done(tp); }, seconds * 3 + 30);
  }

  // Everything sent by now executed, once each and in order.
  void settle(benchmark::State& state) {
    // Taken once, because the armed stream keeps sending standing vectors and a moving target
    // would never be reached.
    const auto sent = static_cast<uint64_t>(diag("motion.vectorsSent"));
    waitUntil([&] { return executed() >= sent; }, 10);
    bx::simcard::MotionCounters k;
    card->inspect([&](const CardCore& c) { k = c.state().motion.counters; });
    state.counters["vectors_sent"] = static_cast<double>(sent);
    // Executed is capped at the snapshot, as the card may be past it by now: 0 means everything
    // arrived, and 59990 of 60000 gives -10. The cast to double before subtracting keeps a
    // shortage from wrapping round as an unsigned number.
    state.counters["executed_minus_sent"] = static_cast<double>(std::min(k.vectors_executed, sent)) - sent;
    state.counters["order_breaks"] = static_cast<double>(k.order_breaks);
    state.counters["underruns"] = diag("fifo.underruns");
    state.counters["fifo_min"] = diag("fifo.min");
    state.counters["safety_fault"] = diag("sys.fault");
  }
  uint64_t executed() const {
    uint64_t n = 0;
    card->inspect([&](const CardCore& c) { n = c.state().motion.counters.vectors_executed; });
    return n;
  }
  double streamThreadCpu() const {
    // The highest total among the threads the driver started. A difference of two readings is
    // meaningful as long as the same thread leads in both.
    double best = 0;
    for (const auto& [tid, cpu] : threadCpu())
      if (threadsBefore.count(tid) == 0) best = std::max(best, cpu);
    return best;
  }
  // The busiest thread the driver started: the stream worker.
  int streamThreadId() const {
    int id = 0;
    // Starts below zero so that a new thread with no CPU time yet still qualifies; the id stays 0
    // when there is no new thread.
    double best = -1;
    for (const auto& [tid, cpu] : threadCpu()) {
      if (threadsBefore.count(tid) != 0 || cpu <= best) continue;
      best = cpu;
      id = tid;
    }
    return id;
  }
};

void fifoLevels(benchmark::State& state, bx::simcard::SimCard& card) {
  // Start values that any real level replaces. With 1000 recorded levels or fewer the loop does
  // not run, and the counters show 1073741824 and -1.
  int low = 1 << 30, high = -1;
  card.inspect([&](const CardCore& c) {
    const auto& levels = c.state().motion.fifo_levels;
    // The first second is the start of the stream.
    for (size_t i = std::min<size_t>(levels.size(), 1000); i < levels.size(); ++i) {
      low = std::min(low, levels[i]);
      high = std::max(high, levels[i]);
    }
  });
  state.counters["card_fifo_low"] = low;
  state.counters["card_fifo_high"] = high;
}

void packetTiming(benchmark::State& state, bx::simcard::SimCard& card) {
  std::vector<int64_t> at;
  card.inspect([&](const CardCore& c) {
    for (const auto& e : c.journal())
      if ((e.id_word & 0xFFFF) == 0xB0E3) at.push_back(e.time_ns);
  });
  // Two gaps are the least this reports on, which takes three packets; with fewer the period
  // counters are absent.
  if (at.size() < 3) return;
  std::vector<double> gaps;
  // Nanoseconds to milliseconds: arrivals 10200000 ns apart give a gap of 10.2.
  for (size_t i = 1; i < at.size(); ++i) gaps.push_back(static_cast<double>(at[i] - at[i - 1]) / 1e6);
  double sum = 0;
  for (double g : gaps) sum += g;
  const double mean = sum / static_cast<double>(gaps.size());
  std::sort(gaps.begin(), gaps.end());
  state.counters["period_mean_ms"] = mean;
  // Integer arithmetic keeps the index below the size: 6000 gaps give index 5940, and 2 gaps give
  // 1.
  state.counters["period_p99_ms"] = gaps[gaps.size() * 99 / 100];
  state.counters["period_max_ms"] = gaps.back();
}

void BM_Pacing(benchmark::State& state) {
  bx::simcard::SimCard card;
  card.start();
  const double seconds = benchSeconds();
  for (auto _ : state) {
    Rig rig(card, 3, 1000);
    // Read after the rig is armed, so the CPU time spent on connecting and arming is left out.
    const double cpu0 = rig.streamThreadCpu();
    const auto t0 = Clock::now();
    rig.run(3, seconds, 3000);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Share of one core: 1.2 s of CPU time in 60 s of running is 2 %. The wall time ends before
    // settle, whose waiting would dilute the figure.
    state.counters["stream_cpu_pct"] = (rig.streamThreadCpu() - cpu0) / wall * 100.0;
    rig.settle(state);
    fifoLevels(state, card);
    packetTiming(state, card);
  }
}
BENCHMARK(BM_Pacing)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Loss(benchmark::State& state) {
  bx::simcard::SimCard card;
  card.start();
  // Set before the rig is built, so connecting and arming already run over the lossy link.
  card.set_loss(0.10, 0.10, 20261215);
  // A rule covers one direction, so each way gets its own.
  for (int d = 0; d < 2; ++d) {
    bx::simcard::LinkRule reorder;
    reorder.kind = bx::simcard::LinkRule::Kind::kReorder;
    reorder.direction = d == 0 ? bx::simcard::Direction::kToCard : bx::simcard::Direction::kFromCard;
    reorder.probability = 0.02;
    reorder.delay_ms = 20;
    card.add_link_rule(reorder);
  }
  const double seconds = benchSeconds();
  for (auto _ : state) {
    Rig rig(card, 3, 1000);
    rig.run(3, seconds, 3000);
    rig.settle(state);
    // Stays -1 when the card executed nothing. The program ends with a move to 0, so 0 is the
    // figure that shows no motion was lost on the way.
    double endX = -1;
    card.inspect([&](const CardCore& c) {
      if (!c.state().motion.executed.empty()) endX = c.state().motion.executed.back().position[0];
    });
    state.counters["final_x_counts"] = endX;
    const auto link = card.link_counters();
    state.counters["lost_to_card"] = static_cast<double>(link.dropped[0]);
    state.counters["resends"] = rig.diag("conn.resends");
  }
}
BENCHMARK(BM_Loss)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Headroom2kHz(benchmark::State& state) {
  bx::simcard::SimCardConfig config;
  // The card's rate and the servoRateHz that the rig writes into the profile are separate settings
  // and have to agree.
  config.servo_hz = 2000;
  bx::simcard::SimCard card(config);
  card.start();
  const double seconds = benchSeconds() / 2;
  for (auto _ : state) {
    Rig rig(card, 6, 2000);
    rig.run(6, seconds, 3000);
    rig.settle(state);
  }
}
BENCHMARK(BM_Headroom2kHz)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FeedHold(benchmark::State& state) {
  bx::simcard::SimCard card;
  card.start();
  std::vector<double> toPacket, toExecuted;
  for (auto _ : state) {
    Rig rig(card, 3, 1000);
    for (int i = 0; i < 10; ++i) {
      // Targets alternate between 200 and 0. The first move, 200 units at 50 a second, takes 4 s,
      // so the hold after 1.5 s falls well inside it.
      bxAPI_submit_line(rig.interp, "G1 X" + std::to_string(i % 2 ? 0 : 200) + " F3000");
      waitUntil([&] { return !bxAPI_tp_is_done(rig.tp); }, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      // The number of vectors waiting on the card just before the hold, and the number of the
      // newest one. They were sent before the hold, so they cannot show its effect.
      int level = 0;
      uint32_t lastNumber = 0;
      card.inspect([&](const CardCore& c) {
        level = static_cast<int>(c.state().motion.fifo.size());
        if (!c.state().motion.fifo.empty()) lastNumber = c.state().motion.fifo.back().vector.number;
      });
      // Emptied before the hold so that the search below does not have to go through the packets
      // of the move so far.
      card.modify([](CardCore& c) { c.clear_journal(); });
      const auto t0 = Clock::now();
      bxAPI_tp_set_feedhold(rig.tp, true);
      // The first vector after the hold that moves less than the one before.
      uint32_t slower = 0;
      waitUntil(
          [&] {
            card.inspect([&](const CardCore& c) {
              // Each poll scans the journal from its start again; once slower is set, the
              // remaining entries are skipped.
              for (const auto& e : c.journal()) {
                if ((e.id_word & 0xFFFF) != 0xB0E3 || slower) continue;
                bx::simcard::DecodedPacket p;
                bx::simcard::decode_motion_packet(e.bytes.data(), e.bytes.size(), 6, &p, nullptr);
                // A change of speed needs two steps, hence three vectors, so k starts at 2 and
                // only vectors of the same packet are compared. X steps of 50000, 50000 and 49000
                // thousandths make the fourth vector the slower one.
                for (size_t k = 2; k < p.vectors.size() && !slower; ++k) {
                  const int64_t a =
                      std::llabs(p.vectors[k - 1].thousandths[0] - p.vectors[k - 2].thousandths[0]);
                  const int64_t b = std::llabs(p.vectors[k].thousandths[0] - p.vectors[k - 1].thousandths[0]);
                  if (b < a && p.vectors[k].number > lastNumber) slower = p.vectors[k].number;
                }
              }
            });
            return slower != 0;
          },
          5);
      // Includes up to about a millisecond of waitUntil's polling, on top of the driver's own
      // delay.
      toPacket.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      waitUntil(
          [&] {
            bool done = false;
            card.inspect([&](const CardCore& c) { done = c.state().motion.last_executed >= slower; });
            return done;
          },
          5);
      // The vectors queued before the hold must run first, and at 1 kHz each takes 1 ms, so their
      // count is subtracted as milliseconds: 115 ms with 100 queued leaves 15.
      toExecuted.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - level);
      // Aborted while still held, so that releasing the hold does not resume the old move; the
      // wait then gives the next round an idle planner.
      bxAPI_tp_abort(rig.tp);
      bxAPI_tp_set_feedhold(rig.tp, false);
      waitUntil([&] { return bxAPI_tp_is_done(rig.tp); }, 5);
    }
  }
  std::sort(toPacket.begin(), toPacket.end());
  std::sort(toExecuted.begin(), toExecuted.end());
  state.counters["hold_to_packet_max_ms"] = toPacket.back();
  state.counters["hold_to_executed_minus_fifo_max_ms"] = toExecuted.back();
}
BENCHMARK(BM_FeedHold)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WorkerAllocations(benchmark::State& state) {
  // At 20 kHz a period sends several packets.
  bx::simcard::SimCardConfig config;
  config.servo_hz = static_cast<double>(state.range(0));
  bx::simcard::SimCard card(config);
  card.start();
  // Capped at 20 s, however long the other runs are set to last.
  const double seconds = std::min(benchSeconds(), 20.0);
  for (auto _ : state) {
    Rig rig(card, 3, config.servo_hz);
    // Armed and streaming standing vectors: the busiest new thread is the worker.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Picked before the program thread exists, because that thread is also missing from
    // threadsBefore and would be a candidate.
    const auto worker = static_cast<uint32_t>(rig.streamThreadId());
    // The extra 6 s leave room for the start of the program, so that motion is meant to last
    // beyond the measured window.
    std::thread program([&] { rig.run(3, seconds + 6, 3000); });
    // Past the start of the program, into steady state.
    waitUntil([&] { return rig.diag("motion.vectorsSent") > 5000; }, 10);
    const uint64_t calls0 = bxtest::allocationsOfThread(worker);
    uint64_t packets0 = 0, packets1 = 0;
    card.inspect([&](const CardCore& c) { packets0 = c.received_of(0xB0E3); });
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t calls1 = bxtest::allocationsOfThread(worker);
    card.inspect([&](const CardCore& c) { packets1 = c.received_of(0xB0E3); });
    // Derived from the elapsed time, with 10 ms to a period: 20 s are 2000 periods. Packets are
    // counted apart, since one period can send several.
    const double periods = std::chrono::duration<double>(Clock::now() - t0).count() / 0.010;
    // Read before the join, after which the program has ended; 1 says that the planner still had
    // motion at the end of the window.
    const bool streaming = !bxAPI_tp_is_done(rig.tp);
    // The thread uses the rig by reference, so it has to finish before the rig is destroyed at the
    // end of this iteration.
    program.join();
    state.counters["periods"] = periods;
    state.counters["packets"] = static_cast<double>(packets1 - packets0);
    state.counters["worker_allocations"] = static_cast<double>(calls1 - calls0);
    state.counters["allocations_per_period"] =
        periods > 0 ? static_cast<double>(calls1 - calls0) / periods : -1;
    state.counters["streamed_throughout"] = streaming ? 1 : 0;
  }
}
BENCHMARK(BM_WorkerAllocations)->Arg(1000)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
