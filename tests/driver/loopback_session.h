#pragma once
// Brings a controller that a test steps by hand online, and armed when asked,
// the way a host's comes: one connection attempt against the scripted card on
// loopback, then the enable. The card then leaves and what it had sent is
// dropped, so from there on only what the test hands the worker reaches it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "controller/controller.h"
#include "controller/stream_worker.h"
#include "driver/connect_steps.h"
#include "driver/scripted_card.h"
#include "support/temp_dir.h"

namespace drivertest {

class LoopbackSession {
 public:
  // The card's lock file goes to a folder of this session's own.
  explicit LoopbackSession(int motors = 3) {
    setenv("ProgramData", (dir_.path() / "programdata").string().c_str(), 1);
    card_->motorCount = motors;
  }
  ~LoopbackSession() { unsetenv("ProgramData"); }
  LoopbackSession(const LoopbackSession&) = delete;
  LoopbackSession& operator=(const LoopbackSession&) = delete;

  // Settings that reach the card on loopback only.
  bxtarvik::DriverConfig config() const {
    bxtarvik::DriverConfig config;
    config.discovery = false;
    config.adapterIp = "127.0.0.1";
    config.deviceIp = "127.0.0.1";
    config.devicePort = card_ != nullptr ? card_->port() : 0;
    return config;
  }
  ScriptedCard& card() { return *card_; }

  ::testing::AssertionResult connect(bxtarvik::BxTarvikController& controller, bxtarvik::StreamWorker& worker,
                                     bool arm) {
    if (card_ == nullptr) return ::testing::AssertionFailure() << "the card has left already";
    if (!stepUntilOnline(controller, worker))
      return ::testing::AssertionFailure() << "the controller did not come online";
    if (arm && !armWithin(controller)) return ::testing::AssertionFailure() << "the arm was refused";
    card_.reset();  // its thread has ended: nothing more comes from it
    controller.cardSocket().drain();
    return ::testing::AssertionSuccess();
  }

 private:
  bxtest::TempDir dir_;
  std::unique_ptr<ScriptedCard> card_ = std::make_unique<ScriptedCard>();
};

}  // namespace drivertest
