// Torch-height control (Release build):
// - Period: one stream period's THC work while a cut runs with THC on (the
//   parameter scan and state step of the tick, and the THC_PARAMS block),
//   with the operator new calls it makes.
// - Cuts: 100 cuts through the driver to the simulated card on loopback, each
//   with a parameter edit: in how many THC_ON reached the card in the period
//   of its line (before any vector of the cut and after the last one of the
//   line before), and the profile writes against the saver's batches.
//
// - UnitPollCadence: the serial plasma unit's poll period against a unit on a
//   pseudo-terminal (BX_THC_BENCH_S seconds, default 60).
// - UnitStop: destroying the unit (what the controller's stop waits for) with
//   an answering unit that holds a setting, and with a silent one.
//
//   build/bench/bin/thc_bench 2>/dev/null

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bx_driver.h"
#include "bxcore/bxcore.h"
#include "card_bench_support.h"
#include "controller/controller_registry.h"
#include "link/card_protocol.h"
#include "motion_packet.h"
#include "process/plasma_unit.h"
#include "process/thc_control.h"
#include "sim_card.h"
#include "support/alloc_counter.h"
#include "support/pty_plasma_unit.h"
#include "support/thc_planner.h"
#include "support/thc_ports_double.h"

namespace {

using namespace bxtarvik;
using bxbench::Clock;
using bxbench::plannerFromProfile;
using bxbench::waitUntil;

void BM_ThcPeriod(benchmark::State& state) {
  BxTP* tp = bxtest::thcPlanner();
  {
    bxtest::ThcPortsDouble ports;  // an armed drive
    ports.settings.thcEnabled = true;
    ports.plannerHandle = tp;
    ports.ioHandle = bxAPI_tp_io(tp);
    ThcControl thc(ports, bx::platform::systemClock());
    thc.registerIo(bxAPI_tp_io(tp));
    bxtest::ThcStreamDouble worker;
    thc.onProcessLine(0, true);
    uint8_t ack[12] = {};
    putHeader(ack, 0xC2F0 | REPLY_BIT);
    thc.handleRefusal(ack, sizeof ack);
    std::array<uint8_t, 48> block{};
    thc.tick(worker);  // the first tick finds the registers as registered
    const long before = bxtest::threadAllocations();
    for (auto _ : state) {
      thc.tick(worker);
      benchmark::DoNotOptimize(thc.buildThcParams(block.data()));
      benchmark::ClobberMemory();
    }
    state.counters["allocations_per_period"] =
        static_cast<double>(bxtest::threadAllocations() - before) / static_cast<double>(state.iterations());
    state.counters["thc_state"] = static_cast<double>(thc.state());
  }
  bxAPI_tp_destroy(tp);
}
BENCHMARK(BM_ThcPeriod);

std::string benchProfile(uint16_t port) {
  return R"({
  "config_version": 2, "metric_units": true, "machine_type": "mill",
  "tp": { "max_velocity": 100, "max_accel": 1000 },
  "axes": [
    { "axis_idx": 0, "master_motor": 0, "max_velocity": 100, "max_accel": 1000 },
    { "axis_idx": 1, "master_motor": 1, "max_velocity": 100, "max_accel": 1000 },
    { "axis_idx": 2, "master_motor": 2, "max_velocity": 50, "max_accel": 500 } ],
  "motors": [ { "motor_idx": 0, "counts_per_unit": 1000 }, { "motor_idx": 1, "counts_per_unit": 1000 },
              { "motor_idx": 2, "counts_per_unit": 1000 } ],
  "tarvik": { "discovery": false, "deviceIp": "127.0.0.1", "devicePort": )" +
         std::to_string(port) + R"(, "fifoPollMs": 10, "thc": { "enabled": true },
    "axes": [ { "motor": 0, "outputType": 1, "outputId": 0, "inputSrc": 3 },
              { "motor": 1, "outputType": 1, "outputId": 1, "inputSrc": 3 },
              { "motor": 2, "outputType": 1, "outputId": 2, "inputSrc": 3 } ] }
})";
}

void BM_Cuts(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("bx-thc-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  setenv("ProgramData", dir.c_str(), 1);
  const int cuts = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bx::simcard::SimCard card;
    if (!card.start()) {
      state.SkipWithError("the simulated card did not start");
      return;
    }
    const std::string profile = (dir / "machine.json").string();
    std::ofstream(profile) << benchProfile(card.port());
    BxTP* tp = plannerFromProfile(profile);
    BxInterpConfig ic;
    bxAPI_interp_config_load_json(profile, &ic);
    BxInterp* interp = bxAPI_create(ic, bx_tp_as_sink(tp)).value();
    bxAPI_interp_start(interp, tp);
    bx_driver_start(tp);
    BxIO* io = bxAPI_tp_io(tp);
    waitUntil([&] { return bxAPI_io_diag_get(io, "conn.state") == 1; }, 10);
    bx_driver_on_signal_tp(tp, BX_DRIVER_SIGNAL_ENABLE, 1, 0);
    waitUntil([&] { return bxAPI_io_diag_get(io, "sys.armed") == 1; }, 10);
    card.modify([](bx::simcard::CardCore& c) { c.clear_journal(); });
    void* speed = bxAPI_io_find_point_path(io, "Plasma/CorrectionSpeed", nullptr);
    auto thc = findThc(tp);
    if (!thc) {
      state.SkipWithError("no controller for the planner");
      return;
    }

    int inPeriod = 0;
    for (int i = 0; i < cuts; ++i) {
      const int x0 = (i % 2) * 20;
      const int x1 = 20 - x0;
      bxAPI_submit_line(interp, "G0 X" + std::to_string(x0) + " Y0 Z1.5");
      bxAPI_submit_line(interp, "(@BX#-THC VOLTAGE=120 HEIGHTMAX=2 HEIGHTMIN=1 DELAY=0.1 STATE=ON)");
      bxAPI_submit_line(interp, "G1 X" + std::to_string(x1) + " F6000");
      bxAPI_submit_line(interp, "(@BX#-THC STATE=OFF)");
      bxAPI_io_write(speed, 20 + i % 50);
      // The lines go through the interpreter's thread: wait for the card to
      // have run the cut and taken the abort, and for Z to be given back.
      const uint64_t aborts = static_cast<uint64_t>(i) + 1;
      waitUntil(
          [&] {
            bool done = false;
            card.inspect([&](const bx::simcard::CardCore& c) {
              const auto& executed = c.state().motion.executed;
              done = c.state().thc.aborts >= aborts && !executed.empty() &&
                     executed.back().position[0] == x1 * 1000.0;
            });
            return done && thc->state() == ThcState::Off && bxAPI_tp_is_done(tp);
          },
          30);
      // THC_ON of this cut: after the last vector at X0's approach, before any
      // vector of the cut.
      card.inspect([&](const bx::simcard::CardCore& c) {
        bool seenOn = false;
        bool atStart = false;
        bool ok = true;
        const int64_t start = static_cast<int64_t>(x0) * 1000 * 1000;
        for (const auto& e : c.journal()) {
          const uint32_t id = e.id_word & 0xFFFF;
          if (id == 0xC2F0) {
            ok = ok && !seenOn;
            seenOn = true;
            continue;
          }
          if (id != msg::MOTION_PACKET) continue;
          bx::simcard::DecodedPacket p;
          std::vector<std::string> v;
          bx::simcard::decode_motion_packet(e.bytes.data(), e.bytes.size(), c.config().motors, &p, &v);
          for (const auto& vec : p.vectors) {
            if (vec.thousandths[0] == start) atStart = true;
            if (atStart && vec.thousandths[0] != start && !seenOn) ok = false;  // a cut vector before THC_ON
          }
        }
        inPeriod += ok && seenOn ? 1 : 0;
      });
      card.modify([](bx::simcard::CardCore& c) { c.clear_journal(); });
    }
    const double writes = static_cast<double>(thc->profileWrites());
    bx_driver_on_signal_tp(tp, BX_DRIVER_SIGNAL_ENABLE, 0, 0);
    thc.reset();
    bx_driver_stop_tp(tp);
    bxAPI_interp_stop(interp);
    bxAPI_destroy(interp);
    bxAPI_tp_destroy(tp);
    state.counters["cuts"] = cuts;
    state.counters["thc_on_in_its_period"] = inPeriod;
    state.counters["parameter_edits"] = cuts;
    state.counters["profile_writes"] = writes;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Cuts)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

std::unique_ptr<PlasmaUnit> unitOn(const bxtest::PtyPlasmaUnit& peer) {
  auto unit = std::make_unique<PlasmaUnit>(makeSerialLink("COM3", peer.path(), bx::platform::systemClock()),
                                           1, bx::platform::systemClock());
  unit->startThread();
  return unit;
}

void BM_UnitPollCadence(benchmark::State& state) {
  const char* s = std::getenv("BX_THC_BENCH_S");
  const double seconds = s != nullptr && std::atof(s) > 0 ? std::atof(s) : 60.0;
  for (auto _ : state) {
    bxtest::PtyPlasmaUnit peer;
    auto unit = unitOn(peer);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    unit.reset();
    std::vector<double> polls;
    for (const auto& f : peer.frames())
      if (f.fromHost && f.text.rfind(":01042098", 0) == 0) polls.push_back(f.ms);
    double minGap = 1e9, maxGap = 0, sum = 0;
    int outside = 0;
    // The first polls read the ranges as well; the last one is the stop's.
    for (size_t i = 2; i + 1 < polls.size(); ++i) {
      const double gap = polls[i] - polls[i - 1];
      minGap = std::min(minGap, gap);
      maxGap = std::max(maxGap, gap);
      sum += gap;
      outside += gap < 480 || gap > 520;
    }
    const double n = polls.size() > 3 ? static_cast<double>(polls.size() - 3) : 1;
    state.counters["polls"] = static_cast<double>(polls.size());
    state.counters["mean_ms"] = sum / n;
    state.counters["min_ms"] = minGap;
    state.counters["max_ms"] = maxGap;
    state.counters["outside_480_520"] = outside;
  }
}
BENCHMARK(BM_UnitPollCadence)->Iterations(1)->Unit(benchmark::kSecond);

void BM_UnitStop(benchmark::State& state) {
  const bool silent = state.range(0) != 0;
  for (auto _ : state) {
    bxtest::PtyPlasmaUnit peer;
    auto unit = unitOn(peer);
    waitUntil([&] { return unit->snapshot().online; }, 10);
    unit->setProcess(30, 0, 1);
    waitUntil([&] { return unit->snapshot().remote; }, 10);
    if (silent) peer.knobs([](bxtest::PlasmaUnitKnobs& k) { k.silent = true; });
    const auto start = Clock::now();
    unit.reset();
    state.counters["stop_s"] = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["released"] = peer.writes().size() >= 6 && peer.writes().back().second == 0 ? 1 : 0;
  }
}
BENCHMARK(BM_UnitStop)->Arg(0)->Arg(1)->ArgNames({"silent"})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
