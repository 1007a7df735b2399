// The scope's event ring: written by the stream worker and the planner's
// thread at once, read by a tool through the export, numbers dense and no
// event torn.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "driver/driver_fixture.h"
#include "process/thc_control.h"
#include "service/scope_monitor.h"
#include "service/scope_shared.h"
#include "support/manual_clock.h"
#include "support/scope_ports_double.h"
#include "support/thc_ports_double.h"

namespace drivertest {
namespace {

// A planner with a scope of its own, found by the exports.
struct ScopeOnPlanner {
  // The planner handle and the clock go into the ports before the monitor is built from them. The
  // handle is what the exports later look the scope up by.
  ScopeOnPlanner() {
    ports.plannerHandle = tp;
    ports.clockSource = &clock;
    scope = std::make_unique<bxtarvik::ScopeMonitor>(ports);
  }
  // The scope is destroyed before its planner, because it is registered under that planner's
  // handle.
  ~ScopeOnPlanner() {
    scope.reset();
    bxAPI_tp_destroy(tp);
  }
  void record(uint16_t code, double value, const char* text) {
    scope->shared()->recordEvent(code, value, text);
  }

  bxtest::ManualClock clock;
  bxtest::ScopePortsDouble ports;
  BxTP* tp = bxAPI_tp_create(BxTPConfig{});
  std::unique_ptr<bxtarvik::ScopeMonitor> scope;
};

TEST(ScopeEvents, TwoWritersAndAReaderSeeDenseWholeEvents) {
  ScopeOnPlanner rig;
  BxTP* tp = rig.tp;
  ASSERT_NE(tp, nullptr);
  constexpr int kPerWriter = 3000;
  std::atomic<bool> done{false};
  auto writer = [&](uint16_t code) {
    for (int i = 0; i < kPerWriter; ++i) {
      // Each event carries its writer in the code, the value and the text.
      const std::string text = std::to_string(code) + ":" + std::to_string(i);
      // The value packs writer and index together. Code 20 at i = 5 gives 2000005 with the text
      // "20:5". With i below 3000 the two writers' values cannot overlap.
      rig.record(code, code * 100000.0 + i, text.c_str());
    }
  };
  std::vector<ScopeEvent> seen;
  std::thread reader([&] {
    ScopeEvent batch[64];
    while (!done.load()) {
      const int n = bx_tarvik_scope_read_events(tp, batch, 64);
      seen.insert(seen.end(), batch, batch + n);
    }
    // Events may still arrive between the last read and the moment done is seen, so the ring is
    // read until empty. Without this the total below would come up short.
    int n;
    while ((n = bx_tarvik_scope_read_events(tp, batch, 64)) > 0) seen.insert(seen.end(), batch, batch + n);
  });
  std::thread a(writer, 10);
  std::thread b(writer, 20);
  a.join();
  b.join();
  done = true;
  reader.join();

  const auto shared = bxtarvik::findScopeShared(tp);
  ASSERT_NE(shared, nullptr);
  // Each of the 6000 events was either read or counted as dropped.
  EXPECT_EQ(seen.size() + static_cast<uint64_t>(shared->events.dropped()), 2u * kPerWriter);
  for (size_t i = 0; i < seen.size(); ++i) {
    const ScopeEvent& e = seen[i];
    if (i > 0) {
      // Only a rising order is asked for here, because dropped events leave holes in the numbers.
      ASSERT_GT(e.sequence, seen[i - 1].sequence);
    }
    ASSERT_TRUE(e.code == 10 || e.code == 20);
    // Undoes the writer's packing: code 10 with value 1000042 gives n = 42, so the text must be
    // "10:42". A mix of two events would break the match.
    const int n = static_cast<int>(e.value - e.code * 100000.0);
    ASSERT_EQ(std::string(e.text), std::to_string(e.code) + ":" + std::to_string(n)) << "torn event " << i;
  }
  if (static_cast<uint64_t>(shared->events.dropped()) == 0) {
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].sequence, i);
  }
  // A null buffer or a count of zero gives -3, and a handle without a scope gives -1.
  EXPECT_EQ(bx_tarvik_scope_read_events(tp, nullptr, 4), -3);
  ScopeEvent one;
  EXPECT_EQ(bx_tarvik_scope_read_events(tp, &one, 0), -3);
  EXPECT_EQ(bx_tarvik_scope_read_events(reinterpret_cast<BxTP*>(0x20), &one, 1), -1);

  rig.scope.reset();
  EXPECT_EQ(bxtarvik::findScopeShared(tp), nullptr);
}

TEST(ScopeEvents, AReaderBehindByMoreThanTheRingLosesTheOldest) {
  bxtest::ManualClock clock;
  auto state = std::make_unique<bxtarvik::ScopeShared>(clock);
  bxtarvik::ScopeShared& shared = *state;
  for (int i = 0; i < 1500; ++i) shared.recordEvent(1, i, "event text longer than thirty-one characters");
  ScopeEvent out[8];
  ASSERT_EQ(shared.readEvents(out, 8), 8);
  // The ring keeps 1024 events, so of 1500 the first 476 are gone and the oldest one left has
  // sequence 476.
  EXPECT_EQ(shared.events.dropped(), 1500 - 1024);
  EXPECT_EQ(out[0].sequence, 1500u - 1024u);
  EXPECT_EQ(std::strlen(out[0].text), 31u);
}

TEST(ScopeEvents, ProcessLinesFromThePlannerAreRecorded) {
  ScopeOnPlanner rig;
  bxtest::ThcPortsDouble ports;
  ports.plannerHandle = rig.tp;
  ports.ioHandle = bxAPI_tp_io(rig.tp);
  ports.scopeEventSink = [&](uint16_t code, double value, const char* text) {
    rig.record(code, value, text);
  };
  bxtarvik::ThcControl thc(ports, rig.clock);
  thc.onProcessLine(1, true);
  thc.onProcessLine(9, false);
  ScopeEvent out[4];
  ASSERT_EQ(bx_tarvik_scope_read_events(rig.tp, out, 4), 2);
  EXPECT_EQ(out[0].code, 20);
  EXPECT_STREQ(out[0].text, "LASER");
  EXPECT_EQ(out[1].code, 21);
  EXPECT_STREQ(out[1].text, "?");
}

}  // namespace
}  // namespace drivertest
