// A thread that paces itself on its clock stops as soon as its owner stops
// it, also on a test's clock that nobody moves: the stop must not wait for a
// deadline that never comes. A stop still hanging after seconds fails, and
// the clock is then moved so that the suite goes on. Also run under
// ThreadSanitizer.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "controller/controller.h"
#include "link/udp_socket.h"
#include "service/scope_shared.h"
#include "service/variable_poller.h"
#include "support/eventually.h"
#include "support/manual_clock.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bxtest::ManualClock;

// Runs stop on a thread of its own: success when it returns within seconds.
::testing::AssertionResult stopsPromptly(ManualClock& clock, const std::function<void()>& stop) {
  std::promise<void> done;
  std::future<void> stopped = done.get_future();
  std::thread stopper([&] {
    stop();
    done.set_value();
  });
  const bool prompt = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A stop that waits for the clock is let go, so the test can fail instead of hang.
  while (stopped.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock.advanceMs(100);
  stopper.join();
  if (prompt) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the stop waited for the clock to move";
}

TEST(StopOnStillClock, AStartedControllerStops) {
  ManualClock clock(1'000'000'000, ManualClock::Sleep::Block);
  DriverConfig config;
  config.discovery = false;
  config.adapterIp = "127.0.0.1";  // and no card address: it waits for one and sends nothing
  BxTarvikController controller(nullptr, config, clock);
  ASSERT_TRUE(controller.start());
  // The variable poller's nap and the stream worker's wait for its next period.
  ASSERT_TRUE(bxtest::eventually([&] { return clock.sleepers() >= 2; }));
  EXPECT_TRUE(stopsPromptly(clock, [&] { controller.stop(); }));
}

// Scope state asking for one controller variable of the card at port.
std::shared_ptr<ScopeShared> pollingOneVariable(ManualClock& clock, uint16_t port) {
  auto shared = std::make_shared<ScopeShared>(clock);
  {
    std::lock_guard<std::mutex> guard(shared->lock);
    ScopeChannelDescriptor& d = shared->descriptors[0];
    d.kind = 4;
    d.address = 0x80000000;
    d.type = 6;
    shared->channelCount = 1;
    shared->cardAddress = "127.0.0.1";
    shared->cardPort = port;
  }
  shared->online = 1;
  shared->renewDeadline(shared->nowMs());
  shared->generation.fetch_add(1);
  return shared;
}

TEST(StopOnStillClock, AVariablePollerBetweenReadsStops) {
  // At 0 the first read is due at 3 ms: the poller waits for its period.
  ManualClock clock(0, ManualClock::Sleep::Block);
  VariablePoller poller(pollingOneVariable(clock, 9));  // never asked while the clock stands
  ASSERT_TRUE(bxtest::eventually([&] { return clock.sleepers() >= 1; }));
  EXPECT_TRUE(stopsPromptly(clock, [&] { poller.stop(); }));
}

TEST(StopOnStillClock, AVariablePollerAwaitingAnAnswerStops) {
  bxtarvik::UdpSocket card;  // reads the request and never answers
  ASSERT_TRUE(card.open("127.0.0.1", 0));
  ManualClock clock(1'000'000'000, ManualClock::Sleep::Block);
  VariablePoller poller(pollingOneVariable(clock, card.local().port));
  ASSERT_TRUE(bxtest::eventually([&] {
    uint8_t request[kMaxDatagram];
    UdpPeer from;
    return card.tryRecvFrom(request, sizeof request, &from) > 0;
  }));
  EXPECT_TRUE(stopsPromptly(clock, [&] { poller.stop(); }));
}

}  // namespace
}  // namespace drivertest
