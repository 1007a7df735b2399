// The scope (Release build):
// - storing: a stream packet and a card channel packet into the rings, with
//   operator new and mutex locks counted (expected 0 per packet);
// - soak: 16 card channels at 1 kHz and both streams from the simulated card,
//   read every 100 ms for BX_SCOPE_SOAK_SECONDS (default 60): samples lost by
//   the reader and gaps;
// - bx_tarvik_scope_var_read round trips on loopback: median and p99 in us.
//
//   build/bench/bin/scope_bench 2>/dev/null

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bx_driver.h"
#include "bxcore/bxcore.h"
#include "card_bench_support.h"
#include "link/card_protocol.h"
#include "service/scope_channels.h"
#include "service/scope_monitor.h"
#include "sim_card.h"
#include "support/alloc_counter.h"
#include "support/scope_ports_double.h"

// Mutex locks, counted on the storing thread only (the driver's own threads
// may lock as they like); allocations likewise, by thread.
namespace {
// Measures the scope's storing path in isolation and its reading path through a running driver.
// The two store benchmarks hand-build a packet and pass it straight to the monitor or the channel
// set; one lambda serves both countPerPacket and the timed loop, so its totals span both passes.
// The other two benchmarks build a Rig and use the driver's public scope calls. This counter joins
// the replaced pthread_mutex_lock to countPerPacket, which takes differences of it and never
// resets it.
thread_local uint64_t t_locks = 0;
}  // namespace

// std::mutex locks through pthread_mutex_lock; the C library's other name
// for it does the work.
extern "C" int bx_libc_mutex_lock(pthread_mutex_t* m);
// Binds the private name to glibc's own symbol. Calling pthread_mutex_lock from the replacement
// below would enter the replacement again without end. The version string must exist in the
// target's glibc, as it does on x86-64.
__asm__(".symver bx_libc_mutex_lock, __pthread_mutex_lock@GLIBC_2.2.5");
// A definition in the executable comes before the C library's in symbol lookup, so
// std::mutex::lock lands here. The count rises before the real call, whose result is passed on
// unchanged.
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  ++t_locks;
  return bx_libc_mutex_lock(m);
}

namespace {

using bxbench::Clock;
using bxbench::waitUntil;
using namespace bxtarvik;

// Allocations and locks per stored packet, counted over a run of stores of
// their own: the framework's bookkeeping around the timed loop locks too.
void countPerPacket(benchmark::State& state, const std::function<void()>& store) {
  constexpr int kPackets = 10000;
  // Locks a mutex of its own to prove that the replacement is in effect; otherwise a result of 0
  // locks could just mean that nothing was being counted.
  std::mutex probe;
  const uint64_t before = t_locks;
  { std::lock_guard<std::mutex> guard(probe); }
  if (t_locks == before) state.SkipWithError("locks are not counted");
  // The baselines follow the probe lock and the conversion of the lambda to std::function, so
  // neither is charged to the packets.
  const long allocations = bxtest::threadAllocations();
  const uint64_t locks = t_locks;
  for (int i = 0; i < kPackets; ++i) store();
  // In C++17 the right side is evaluated before the counter's map entry is created, so that
  // allocation stays out. One allocation in the 10000 stores would show as 0.0001.
  state.counters["allocations_per_packet"] =
      static_cast<double>(bxtest::threadAllocations() - allocations) / kPackets;
  state.counters["locks_per_packet"] = static_cast<double>(t_locks - locks) / kPackets;
}

void BM_StoreStreamPacket(benchmark::State& state) {
  BxTP* tp = bxAPI_tp_create(BxTPConfig{});
  bxtest::ScopePortsDouble ports;
  ports.plannerHandle = tp;
  auto scope = std::make_unique<ScopeMonitor>(ports);
  std::vector<uint8_t> packet(kStream1Bytes, 0);
  putHeader(packet.data(), msg::SCOPE_STREAM_1);
  const std::string sender;
  uint64_t now = 1000, packets = 0, stored = 0;
  const auto store = [&] {
    // The time advances with each packet: the first store passes 1020, the second 1040.
    stored += scope->onStreamData(1, packet.data(), packet.size(), sender, now += 20) ? 1 : 0;
    ++packets;
  };
  countPerPacket(state, store);
  for (auto _ : state) store();
  if (stored != packets) state.SkipWithError("a packet was not stored");
  state.SetItemsProcessed(static_cast<int64_t>(packets) * kStream1Samples);
  // The monitor works through ports that carry tp, so it is destroyed before tp is.
  scope.reset();
  bxAPI_tp_destroy(tp);
}
BENCHMARK(BM_StoreStreamPacket);

// Plays the card's side by hand, in a fixed order: describe the channels, tick the set, feed it an
// accepting reply, then send data.
void BM_StoreChannelPacket(benchmark::State& state) {
  auto shared = std::make_unique<ScopeShared>(bx::platform::systemClock());
  ScopeChannelSet set(nullptr);
  for (int c = 0; c < kScopeChannels; ++c) {
    shared->descriptors[c].kind = 3;
    std::snprintf(shared->descriptors[c].name, sizeof shared->descriptors[c].name, "motor%d.actual", c);
  }
  shared->channelCount = kScopeChannels;
  shared->generation = 1;
  set.tick(*shared, 1000, true, nullptr);
  uint8_t accept[12];
  putHeader(accept, msg::SCOPE_CHANNELS | REPLY_BIT);
  putU32(accept + 8, 0xFFFF);
  set.onReply(*shared, accept, sizeof accept, 1000);
  constexpr int m = 20;
  // 16 bytes of header, then 4 bytes per sample and channel: with 16 channels of 20 samples, 16 +
  // 1280 = 1296 bytes.
  std::vector<uint8_t> packet(16 + 4 * m * kScopeChannels, 0);
  putHeader(packet.data(), msg::SCOPE_CHANNEL_DATA | REPLY_BIT);
  // Read after the tick and the reply, so that the data carries the id the set holds by then.
  putU16(packet.data() + 12, set.setId());
  packet[14] = kScopeChannels;
  packet[15] = m;
  uint32_t first = 0;
  uint64_t now = 1000;
  // The first-sample index runs 0, 20, 40 and so on, which keeps the packets contiguous; the time
  // moves by the same 20.
  for (int i = 0; i < ScopeChannelSet::kStartupPackets; ++i, first += m) {  // past the start-up buffer
    putU32(packet.data() + 8, first);
    set.onData(*shared, packet.data(), packet.size(), now += m);
  }
  uint64_t packets = 0;
  // Taken after the start-up packets, which the packets counter does not include either.
  const uint64_t written = shared->channels[kScopeChannels - 1].ring.written();
  const auto store = [&] {
    putU32(packet.data() + 8, first);
    first += m;
    set.onData(*shared, packet.data(), packet.size(), now += m);
    ++packets;
  };
  countPerPacket(state, store);
  for (auto _ : state) store();
  // Compares the last channel's ring only: 10000 packets must have added 200000 samples to it.
  if (shared->channels[kScopeChannels - 1].ring.written() - written != packets * m)
    state.SkipWithError("a packet was not stored");
  state.SetItemsProcessed(static_cast<int64_t>(packets) * m * kScopeChannels);
}
BENCHMARK(BM_StoreChannelPacket);

// A machine on the simulated card, as the driver's tests set one up.
struct Rig {
  // Declared first and so destroyed last: the card outlives the driver that ~Rig stops.
  bx::simcard::SimCard card;
  std::filesystem::path folder;
  std::string profile;
  BxTP* tp = nullptr;
  BxIO* io = nullptr;

  Rig() {
    card.start();
    card.modify([](bx::simcard::CardCore& c) { c.state().scope.channels.samples_per_packet = 10; });
    // The port in the name keeps the folders of rigs alive at the same time apart.
    folder = std::filesystem::temp_directory_path() / ("bx-scope-bench-" + std::to_string(card.port()));
    std::filesystem::create_directories(folder);
    setenv("ProgramData", folder.c_str(), 1);
    profile = (folder / "machine.json").string();
    // The stream is a temporary, closed at the end of this statement, so the profile is complete
    // on disk before it is loaded below.
    std::ofstream(profile) << R"({ "config_version": 2, "metric_units": true,
  "tp": { "max_velocity": 100, "max_accel": 1000 },
  "axes": [ { "axis_idx": 0, "master_motor": 0, "max_velocity": 100, "max_accel": 1000 } ],
  "motors": [ { "motor_idx": 0, "counts_per_unit": 1000 } ],
  "tarvik": { "discovery": false, "deviceIp": "127.0.0.1", "devicePort": )"
                           << card.port()
                           << R"(, "fifoPollMs": 10, "detectPeriodMs": 300, "linkTimeoutMs": 2000,
    "axes": [ { "motor": 0, "outputId": 0 } ] } })";
    BxTPConfig config;
    bxAPI_tp_config_load_json(profile, &config);
    tp = bxAPI_tp_create(config);
    bxAPI_tp_set_config_path(tp, profile.c_str());
    bxAPI_tp_load_motor_map_json(profile, tp);
    io = bxAPI_tp_io(tp);
    bx_driver_start(tp);
    waitUntil([&] { return bxAPI_io_diag_get(io, "conn.state") == 1; }, 10);
  }
  ~Rig() {
    // The driver works on tp, so it stops before tp is destroyed.
    bx_driver_stop_tp(tp);
    bxAPI_tp_destroy(tp);
    std::filesystem::remove_all(folder);
  }
};

void BM_SixteenChannelsAndBothStreams(benchmark::State& state) {
  const char* env = std::getenv("BX_SCOPE_SOAK_SECONDS");
  // Text that is not a number gives 0, and the reading loop then does not run at all.
  const double seconds = env ? std::atof(env) : 60.0;
  Rig rig;
  std::vector<ScopeChannelDescriptor> channels(kScopeChannels);
  for (int c = 0; c < kScopeChannels; ++c) {
    channels[c].kind = 3;
    // Channels 0 to 5 become motor0 to motor5, channels 6 to 15 become adc0 to adc9.
    std::snprintf(channels[c].name, sizeof channels[c].name, c < 6 ? "motor%d.actual" : "adc%d.mv",
                  c < 6 ? c : c - 6);
  }
  uint64_t streamSamples[2] = {}, channelSamples = 0;
  int64_t channelDropped = 0;
  for (auto _ : state) {
    const ScopeRequest request{3, {0, 1}, 2, 1000};
    bx_tarvik_scope_request(rig.tp, &request);
    bx_tarvik_scope_channels_set(rig.tp, channels.data(), kScopeChannels);
    std::vector<ScopeStreamSample> streamBuffer(kScopeSampleSlots);
    std::vector<ScopeChannelSample> channelBuffer(kScopeSampleSlots);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto next = Clock::now();
    while (Clock::now() < end) {
      // Steps from the previous deadline, not from the current time, so delays do not add up:
      // after a round of 30 ms the sleep is about 70 ms.
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
      for (int s = 1; s <= 2; ++s) {
        int n;
        // Reads until nothing is left, so a backlog larger than one buffer is still drained in
        // this round.
        while ((n = bx_tarvik_scope_read(rig.tp, s, streamBuffer.data(),
                                         static_cast<int>(streamBuffer.size()))) > 0)
          streamSamples[s - 1] += static_cast<uint64_t>(n);
      }
      for (int c = 0; c < kScopeChannels; ++c) {
        const int n = bx_tarvik_scope_channel_read(rig.tp, c, channelBuffer.data(),
                                                   static_cast<int>(channelBuffer.size()));
        // A negative result must not reach the cast, which would turn it into a huge unsigned
        // count.
        if (n > 0) channelSamples += static_cast<uint64_t>(n);
      }
    }
  }
  // Status and ring counters are read while the rig still exists; its destructor stops the driver
  // on return.
  ScopeStatus status;
  bx_tarvik_scope_status(rig.tp, &status);
  const auto shared = findScopeShared(rig.tp);
  int cardChannels = 0;
  for (const ChannelRing& ring : shared->channels) {
    channelDropped += ring.ring.dropped();
    cardChannels += ring.cardServed.load() != 0 ? 1 : 0;
  }
  state.counters["card_channels"] = cardChannels;
  state.counters["seconds"] = seconds;
  state.counters["stream1_samples"] = static_cast<double>(streamSamples[0]);
  state.counters["stream2_samples"] = static_cast<double>(streamSamples[1]);
  state.counters["channel_samples"] = static_cast<double>(channelSamples);
  state.counters["stream_dropped"] = status.lost[0] + status.lost[1];
  state.counters["channel_dropped"] = static_cast<double>(channelDropped);
  state.counters["stream1_gaps"] = status.gaps[0];
  state.counters["stream2_gaps"] = status.gaps[1];
}
// One iteration is the whole soak; more would multiply the run time and add to the same totals.
BENCHMARK(BM_SixteenChannelsAndBothStreams)->Iterations(1)->Unit(benchmark::kSecond);

void BM_VariableReadRoundTrip(benchmark::State& state) {
  Rig rig;
  rig.card.modify([](bx::simcard::CardCore& c) { bx::simcard::poke_scope_memory(c, 0x80000040, 42, 4); });
  std::vector<double> us;
  int failures = 0;
  for (auto _ : state) {
    // Cleared for each read, so a 42 left from the previous one cannot hide a read that delivered
    // nothing.
    double value = 0;
    const auto t0 = Clock::now();
    const int r = bx_tarvik_scope_var_read(rig.tp, 0x80000040, 6, 0, &value, nullptr, 0);
    // The end time is taken before push_back runs, so growth of the vector stays out of the
    // sample.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // The whole condition is added as 0 or 1, so a read that both fails and returns a wrong value
    // counts once.
    failures += r != 0 || value != 42;
  }
  std::sort(us.begin(), us.end());
  // The fixed 2000 iterations keep the vector from being empty here; the median is element 1000
  // and the p99 element 1980 of the sorted times.
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["failures"] = failures;
}
BENCHMARK(BM_VariableReadRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
