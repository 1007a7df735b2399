// The scope's shared state under concurrent writers and readers: rings read
// while a writer laps them, events from two writers for a long run, and the
// exports racing the scope's destruction. Also run under
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "driver/driver_fixture.h"
#include "service/scope_monitor.h"
#include "service/scope_shared.h"
#include "support/scope_ports_double.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using Clock = std::chrono::steady_clock;

// A reader that keeps falling nearly a ring behind a fast writer gets only
// whole records: every value of a sample carries its sample number.
TEST(ScopeThreads, AReaderLappedByTheWriterGetsNoTornSample) {
  auto shared = std::make_unique<ScopeShared>(bx::platform::systemClock());
  StreamRing& ring = shared->streams[0];
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const auto end = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < end) {
      // The time is checked once per 1000 pushes, so the writer spends its time pushing and gets
      // round the ring ahead of the reader.
      for (int k = 0; k < 1000; ++k) {
        ScopeStreamSample s{};
        // With a single writer, the count written so far is also the number of the next sample.
        s.number = ring.written();
        // The number fills every field, so parts of two samples cannot pass as one. The narrower
        // fields keep its low bits: number 65537 gives flags 1 and timeMs 65537.
        for (double& v : s.values) v = static_cast<double>(s.number);
        s.timeMs = static_cast<uint32_t>(s.number);
        s.flags = static_cast<uint16_t>(s.number);
        ring.push(s);
      }
    }
    done = true;
  });
  std::vector<ScopeStreamSample> batch(kScopeSampleSlots);
  uint64_t taken = 0, last = 0;
  bool any = false;
  while (!done.load()) {
    const int n = ring.take(batch.data(), static_cast<int>(batch.size()));
    for (int i = 0; i < n; ++i) {
      const ScopeStreamSample& s = batch[static_cast<size_t>(i)];
      for (double v : s.values) ASSERT_EQ(v, static_cast<double>(s.number)) << "torn sample";
      ASSERT_EQ(s.timeMs, static_cast<uint32_t>(s.number));
      ASSERT_EQ(s.flags, static_cast<uint16_t>(s.number));
      if (any) {
        ASSERT_GT(s.number, last);
      }
      last = s.number;
      any = true;
    }
    taken += static_cast<uint64_t>(n);
    // The pause lets the writer run ahead, which provokes the overwriting that this test is about.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  writer.join();
  // With the writer joined, what is left can be drained completely. Only then must taken and
  // dropped add up to everything written.
  int n;
  while ((n = ring.take(batch.data(), static_cast<int>(batch.size()))) > 0) taken += static_cast<uint64_t>(n);
  EXPECT_EQ(taken + static_cast<uint64_t>(ring.dropped()), ring.written());
  EXPECT_GT(ring.dropped(), 0) << "the writer never lapped the reader; the test proves nothing";
}

TEST(ScopeThreads, TwoEventWritersAndAReaderForTenSeconds) {
  auto shared = std::make_shared<ScopeShared>(bx::platform::systemClock());
  std::atomic<bool> done{false};
  auto writer = [&](uint16_t code) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    for (int i = 0; Clock::now() < end; ++i) {
      char text[32];
      std::snprintf(text, sizeof text, "%u:%d", code, i);
      // Value and text both repeat the code and the index: code 2 at i = 5 gives 20000005 and
      // "2:5". The reader works the index back out of the value and compares the text with it.
      shared->recordEvent(code, code * 1e7 + i, text);
      if (i % 64 == 0) std::this_thread::yield();
    }
  };
  uint64_t seen = 0, last = 0;
  std::thread reader([&] {
    ScopeEvent batch[128];
    for (;;) {
      // done is read before the events, not after. If it was already set and the read still
      // returns nothing, no writer can add more, so the ring is empty for good. The other way
      // round, events written in between could be left behind.
      const bool finished = done.load();
      const int n = shared->readEvents(batch, 128);
      for (int i = 0; i < n; ++i) {
        const ScopeEvent& e = batch[i];
        if (seen > 0) {
          ASSERT_GT(e.sequence, last);
        }
        last = e.sequence;
        ++seen;
        ASSERT_TRUE(e.code == 1 || e.code == 2);
        char text[32];
        std::snprintf(text, sizeof text, "%u:%d", e.code, static_cast<int>(e.value - e.code * 1e7));
        ASSERT_STREQ(e.text, text) << "torn event " << e.sequence;
      }
      if (finished && n == 0) return;
    }
  });
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  done = true;
  reader.join();
  // The shared counter has moved once per recorded event, so it must equal the events read plus
  // those dropped.
  EXPECT_EQ(seen + static_cast<uint64_t>(shared->events.dropped()), shared->eventSequence.load());
  EXPECT_GT(seen, 0u);
}

// Tool threads call every export while scopes of their planner come and go:
// each call gets a result of its table (no scope, not alive, or a
// success), never freed memory.
TEST(ScopeThreads, ExportsRacingTheScopesDestruction) {
  // One planner lives through the whole test, so the handle stays valid while the scopes under it
  // come and go.
  BxTP* tp = bxAPI_tp_create(BxTPConfig{});
  ASSERT_NE(tp, nullptr);
  bxtest::ScopePortsDouble ports;
  ports.plannerHandle = tp;
  std::atomic<bool> done{false};
  // The tool threads only count bad results. The check is made once on the main thread after they
  // have joined.
  std::atomic<int> unexpected{0};
  auto tool = [&] {
    ScopeStreamSample samples[8];
    ScopeChannelSample channelSamples[8];
    ScopeEvent events[8];
    ScopeStatus status;
    ScopeChannelStatus channelStatus;
    const ScopeRequest request{3, {0, 1}, 0, 500};
    const ScopeChannelDescriptor channel{3, "motor0.actual", 0, 0, 0, 0};
    double value = 0;
    char text[64];
    while (!done.load()) {
      const int r = bx_tarvik_scope_request(tp, &request);
      // A request may also answer -2, which the other calls here may not.
      if (r != 0 && r != -1 && r != -2) ++unexpected;
      if (const int s = bx_tarvik_scope_status(tp, &status); s != 0 && s != -1) ++unexpected;
      // The reads return a count of zero or more, or -1 when there is no living scope. Anything
      // lower would mean that an argument was refused, and the arguments here are valid.
      if (bx_tarvik_scope_read(tp, 1, samples, 8) < -1) ++unexpected;
      if (bx_tarvik_scope_read_events(tp, events, 8) < -1) ++unexpected;
      if (const int c = bx_tarvik_scope_channels_set(tp, &channel, 1); c != 0 && c != -1) ++unexpected;
      if (bx_tarvik_scope_channel_status(tp, 0, &channelStatus) < -1) ++unexpected;
      if (bx_tarvik_scope_channel_read(tp, 0, channelSamples, 8) < -1) ++unexpected;
      // No card is online in this test, so the read cannot succeed and even 0 would be wrong. Only
      // -1 and -5 are allowed.
      if (const int v = bx_tarvik_scope_var_read(tp, 0x80000000, 6, 0, &value, text, sizeof text);
          v != -1 && v != -5)
        ++unexpected;
      bx_tarvik_scope_release(tp);
    }
  };
  // Two tools run at once, so the exports race each other as well as the scope's destruction.
  std::thread t1(tool), t2(tool);
  // Each round builds a scope, records one event and destroys it while the tools keep calling. A
  // call may therefore land before, during or after its life.
  for (int round = 0; round < 10; ++round) {
    auto scope = std::make_unique<ScopeMonitor>(ports);
    scope->shared()->recordEvent(13, round, "round");
    scope.reset();
  }
  // The tools are stopped and joined before the planner is destroyed, since they use its handle
  // until then.
  done = true;
  t1.join();
  t2.join();
  EXPECT_EQ(unexpected.load(), 0);
  bxAPI_tp_destroy(tp);
}

}  // namespace
}  // namespace drivertest
