#pragma once
// The example machine through libbrennix_sdk.so and the real card driver,
// against the simulated card in this process: the card on 127.0.0.1 with a
// port the system picks, a copy of examples/machine.json and its macros that
// names the card's address and port without discovery (so nothing is
// broadcast), ProgramData and LOCALAPPDATA in the test's folder. Homing is set
// up on X, Y and Z, with home switches on the card.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "brennix_sdk.h"
#include "sdk/machine_events.h"
#include "sdk/sdk_fixture.h"
#include "sim_card.h"
#include "support/temp_dir.h"

namespace sdktest {

// The card as the example machine expects it: the R56 board with its E-Stop
// input (active low) held released. lapse > 1 runs the card's servo clock that
// many times faster than the driver's period, so long programs finish sooner
// (the path and the positions are the same).
bx::simcard::SimCardConfig example_card(double lapse = 1.0);

// The example machine file with "tarvik" pointed at ip:port; edit may change
// more before it is written.
std::string example_config_text(uint16_t port, const std::string& ip = "127.0.0.1", bool discovery = false,
                                const std::function<void(nlohmann::json&)>& edit = {});

// Copies examples/macros (as "Macros") into folder.
void copy_example_macros(const std::filesystem::path& folder);

class CardMachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the card (once per test) and writes the machine file for it.
  void start_card(const bx::simcard::SimCardConfig& config = example_card(),
                  const std::function<void(nlohmann::json&)>& edit = {});
  // Opens the machine without an IP (the card the file names) and records its
  // events.
  void open();
  // Enables and waits until the card is armed.
  void enable_and_arm();

  BxSdkStatus status() const;
  int state() const { return status().state; }
  bool wait_status(const std::function<bool(const BxSdkStatus&)>& cond,
                   std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  // The commanded position (counts) of a motor after the last vector the card
  // executed; NaN before the first.
  double card_counts(int motor) const;
  // Waits until the card has executed a vector that moved motor 0.
  bool card_moving() const;
  // Writes a G-code file beside the machine file; its full path.
  std::string program(const std::string& name, const std::string& text) const;
  // Starts a file run that moves X for about ten seconds; its run id.
  int start_long_run();
  // Every queued message, oldest first (the queue is emptied).
  std::vector<Message> messages() { return drain_messages(m_); }

  bxtest::TempDir dir_;
  std::string config_;
  std::unique_ptr<bx::simcard::SimCard> card_;
  BxSdkMachine* m_ = nullptr;
  MachineEvents events_;
};

}  // namespace sdktest
