// The SDK's message queue: a push (with the driver-text rewrite every posted
// message goes through) and a pop cost the same whether the queue is empty
// or full.

#include <benchmark/benchmark.h>

#include <string>

#include "sdk/events.h"

namespace {

std::string driver_text() {
  std::string text = "Axis X following error exceeded the limit set for its motor; check the drive, the tuning ";
  while (text.size() < 200) text += "and the mechanics ";
  text.resize(200);
  return text;
}

void BM_PushPopEmptyQueue(benchmark::State& state) {
  BxSdkMessageRing ring;
  const std::string text = driver_text();
  BxSdkMessage out;
  for (auto _ : state) {
    ring.push(1, rewrite_driver_message(text));
    ring.pop(out);
    benchmark::DoNotOptimize(out.text.data());
  }
}
BENCHMARK(BM_PushPopEmptyQueue);

void BM_PushIntoFullQueue(benchmark::State& state) {
  BxSdkMessageRing ring;
  const std::string text = driver_text();
  for (size_t i = 0; i < BxSdkMessageRing::kCapacity; ++i) ring.push(0, text);
  for (auto _ : state) {
    ring.push(1, rewrite_driver_message(text));  // drops the oldest
    benchmark::ClobberMemory();
  }
  state.counters["queued"] = static_cast<double>(ring.size());
}
BENCHMARK(BM_PushIntoFullQueue);

// A full queue: pop the oldest, push a new one; the same pair as on an empty
// queue.
void BM_PopPushFullQueue(benchmark::State& state) {
  BxSdkMessageRing ring;
  const std::string text = driver_text();
  for (size_t i = 0; i < BxSdkMessageRing::kCapacity; ++i) ring.push(0, text);
  BxSdkMessage out;
  for (auto _ : state) {
    ring.pop(out);
    benchmark::DoNotOptimize(out.text.data());
    ring.push(1, rewrite_driver_message(text));
  }
  state.counters["queued"] = static_cast<double>(ring.size());
}
BENCHMARK(BM_PopPushFullQueue);

void BM_RewriteWithThePhrase(benchmark::State& state) {
  std::string text = driver_text();
  text.replace(40, 57, "Config > Driver Config > Controller > Controller Firmware");
  for (auto _ : state) benchmark::DoNotOptimize(rewrite_driver_message(text));
}
BENCHMARK(BM_RewriteWithThePhrase);

}  // namespace

BENCHMARK_MAIN();
