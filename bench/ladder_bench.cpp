// The ladder's costs where they matter:
// - how long LadderBridge::stop takes while the card stays silent (the stream
//   worker calls it when the card has gone away; goal 300 ms at most);
// - appendExchangeBlock and onReply with all 82 registers pending, on the
//   stream worker's period (goal 10 us each, and no allocation: the counter
//   "allocs" must stay 0).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bxcore/bxcore.h"
#include "link/card_protocol.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "service/ladder_bridge.h"
#include "service/ladder_register_sync.h"
#include "support/alloc_counter.h"
#include "support/ladder_planner.h"

namespace {

using namespace bxtarvik;

std::vector<void*> registerPoints() {
  std::vector<void*> points;
  char path[32];
  for (int n = 0; n < 32; ++n) {
    std::snprintf(path, sizeof path, "Ladder/CB%d", n);
    points.push_back(bxAPI_io_find_point_path(bxAPI_tp_io(bxtest::ladderPlanner()), path, nullptr));
  }
  for (int n = 0; n < 50; ++n) {
    std::snprintf(path, sizeof path, "Ladder/CW%d", n);
    points.push_back(bxAPI_io_find_point_path(bxAPI_tp_io(bxtest::ladderPlanner()), path, nullptr));
  }
  return points;
}

// A register report: every bit and word, applied up to sequence.
std::vector<uint8_t> report(uint32_t applied, uint32_t bits, double words) {
  std::vector<uint8_t> d(32 + 8 * 50);
  putHeader(d.data(), REPLY_BIT | ladder::REGS);
  putU32(d.data() + 8, 3);
  putU32(d.data() + 12, applied);
  putU32(d.data() + 16, bits);
  putI32(d.data() + 20, 50);
  putU32(d.data() + 24, 0xFFFFFFFFu);
  putU32(d.data() + 28, (1u << 18) - 1u);
  for (int k = 0; k < 50; ++k) {
    uint64_t b;
    std::memcpy(&b, &words, 8);
    putU64(d.data() + 32 + 8 * k, b);
  }
  return d;
}

double elapsedSeconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every point gets a new value: all 82 registers become pending.
void changeAll(const std::vector<void*>& points, long i) {
  for (size_t n = 0; n < points.size(); ++n)
    bxAPI_io_write(points[n], n < 32 ? static_cast<double>(i & 1) : static_cast<double>(i));
}

// Bound to the ladder's planner, with the card's first report (all zero) taken.
void bindSettled(LadderRegisterSync& sync) {
  sync.bind(bxtest::ladderPlanner(), true);
  const auto first = report(0, 0, 0.0);
  sync.onReply(first.data(), first.size());
}

void BM_AppendExchangeBlockAllPending(benchmark::State& state) {
  const std::vector<void*> points = registerPoints();
  LadderRegisterSync sync;
  bindSettled(sync);
  uint8_t block[16 + 12 * 16];
  long i = 1, allocations = 0;
  uint64_t now = 1000;
  for (auto _ : state) {
    changeAll(points, i++);
    const long before = bxtest::threadAllocations();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sync.appendExchangeBlock(block, 16, now++));
    state.SetIterationTime(elapsedSeconds(t0));
    allocations += bxtest::threadAllocations() - before;
  }
  state.counters["allocs"] = static_cast<double>(allocations);
}
BENCHMARK(BM_AppendExchangeBlockAllPending)->UseManualTime();

void BM_OnReplyAllPending(benchmark::State& state) {
  const std::vector<void*> points = registerPoints();
  LadderRegisterSync sync;
  bindSettled(sync);
  uint8_t block[16 + 12 * 16];
  long i = 1, allocations = 0;
  uint64_t now = 1000;
  std::vector<uint8_t> reply(32 + 8 * 50);
  for (auto _ : state) {
    // All 82 sent and waiting; the report confirms them all.
    changeAll(points, i);
    for (int b = 0; b < 6; ++b) sync.appendExchangeBlock(block, 16, now);
    const double word = static_cast<double>(i);
    reply = report(sync.exchangeSequence(), (i & 1) != 0 ? 0xFFFFFFFFu : 0u, word);
    ++i;
    ++now;
    const long before = bxtest::threadAllocations();
    const auto t0 = std::chrono::steady_clock::now();
    sync.onReply(reply.data(), reply.size());
    state.SetIterationTime(elapsedSeconds(t0));
    allocations += bxtest::threadAllocations() - before;
  }
  state.counters["allocs"] = static_cast<double>(allocations);
}
BENCHMARK(BM_OnReplyAllPending)->UseManualTime();

// A card that never answers: the bridge is inside a 250 ms wait for its
// status reply when it is told to stop.
void BM_BridgeStopWithSilentCard(benchmark::State& state) {
  bx::platform::UdpSocket silent;
  if (!silent.open("127.0.0.1", 0)) {
    state.SkipWithError("no loopback socket");
    return;
  }
  LadderBridge bridge(bxtest::ladderPlanner(), nullptr, bx::platform::systemClock());
  LadderSettings settings;
  settings.cardAddress = "127.0.0.1";
  settings.cardPort = silent.local().port;
  double worst = 0;
  for (auto _ : state) {
    bridge.start(settings);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    silent.drain();
    const auto t0 = std::chrono::steady_clock::now();
    bridge.stop();
    const double s = elapsedSeconds(t0);
    state.SetIterationTime(s);
    worst = std::max(worst, s);
  }
  state.counters["worst_ms"] = worst * 1e3;
}
BENCHMARK(BM_BridgeStopWithSilentCard)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
