#include "sdk/peer/card_machine.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "card_core.h"

namespace fs = std::filesystem;

namespace sdktest {

bx::simcard::SimCardConfig example_card(double lapse) {
  bx::simcard::SimCardConfig c;
  c.board_id = 0x5C55;          // R56
  c.inputs[1] |= 1u << 31;      // input 63, the E-Stop (active low): released
  c.servo_hz = 1000.0 * lapse;  // the example's servoRateHz is 1000
  // On a loaded machine the card's worker can stall for a few hundred ms, which
  // a real card never does; meanwhile the driver keeps filling on the last
  // level the card reported. A deep FIFO takes that in instead of overflowing.
  c.fifo_capacity = 20000;
  return c;
}

std::string example_config_text(uint16_t port, const std::string& ip, bool discovery,
                                const std::function<void(nlohmann::json&)>& edit) {
  std::ifstream in(fs::path(BX_EXAMPLES_DIR) / "machine.json", std::ios::binary);
  // The example carries comments.
  nlohmann::json machine = nlohmann::json::parse(in, nullptr, true, true);
  machine["driver"] = "tarvik_driver.so";
  nlohmann::json& tarvik = machine["tarvik"];
  tarvik["deviceIp"] = ip;
  tarvik["devicePort"] = port;
  tarvik["discovery"] = discovery;
  // Inside a test's network namespace the PC is 10.77.0.1.
  tarvik["adapterIp"] = ip.rfind("10.77.0.", 0) == 0 ? "10.77.0.1" : "";
  if (edit) edit(machine);
  return machine.dump(2) + "\n";
}

void copy_example_macros(const fs::path& folder) {
  fs::copy(fs::path(BX_EXAMPLES_DIR) / "macros", folder / "Macros", fs::copy_options::recursive);
}

void CardMachineTest::SetUp() {
  // Lock files, the board copies and the driver's log stay in the test's folder.
  setenv("ProgramData", (dir_.path() / "programdata").c_str(), 1);
  setenv("LOCALAPPDATA", (dir_.path() / "localappdata").c_str(), 1);
}

void CardMachineTest::TearDown() {
  if (m_ != nullptr) {
    Watchdog watchdog("bx_sdk_close", std::chrono::seconds(60));
    bx_sdk_close(m_);
    m_ = nullptr;
  }
  if (card_) {
    std::map<std::string, uint64_t> texts;
    card_->inspect([&](const bx::simcard::CardCore& c) { texts = c.violation_texts(); });
    for (const auto& [text, n] : texts) ADD_FAILURE() << "the card saw a violation " << n << "x: " << text;
    card_.reset();
  }
}

void CardMachineTest::start_card(const bx::simcard::SimCardConfig& config,
                                 const std::function<void(nlohmann::json&)>& edit) {
  card_ = std::make_unique<bx::simcard::SimCard>(config);
  ASSERT_TRUE(card_->start()) << card_->error();
  config_ = dir_.write("machine.json", example_config_text(card_->port(), "127.0.0.1", false, edit)).string();
  copy_example_macros(dir_.path());
}

void CardMachineTest::open() {
  if (!card_) start_card();
  m_ = open_or_fail(config_);
  ASSERT_NE(m_, nullptr);
  events_.attach(m_);
}

void CardMachineTest::enable_and_arm() {
  // The last enable or disable may still be settling.
  int rc = 0;
  ASSERT_TRUE(wait_for([&] { return (rc = bx_sdk_enable(m_, 1)) != BX_SDK_E_BUSY; }));
  ASSERT_EQ(rc, 0) << machine_error(m_);
  ASSERT_TRUE(wait_status([](const BxSdkStatus& s) { return s.is_armed == 1; }))
      << "the card did not arm; messages: " << ::testing::PrintToString(events_.messages());
}

BxSdkStatus CardMachineTest::status() const {
  BxSdkStatus s{};
  s.size = sizeof s;
  EXPECT_EQ(bx_sdk_get_status(m_, &s), 0) << machine_error(m_);
  return s;
}

bool CardMachineTest::wait_status(const std::function<bool(const BxSdkStatus&)>& cond,
                                  std::chrono::milliseconds deadline) const {
  return wait_for([&] { return cond(status()); }, deadline);
}

double CardMachineTest::card_counts(int motor) const {
  double counts = std::numeric_limits<double>::quiet_NaN();
  card_->inspect([&](const bx::simcard::CardCore& c) {
    const auto& executed = c.state().motion.executed;
    if (!executed.empty()) counts = executed.back().position[static_cast<size_t>(motor)];
  });
  return counts;
}

bool CardMachineTest::card_moving() const {
  return card_->wait_until([](const bx::simcard::CardCore& c) { return bx::simcard::motor_moving(c, 0); },
                           20000);
}

std::string CardMachineTest::program(const std::string& name, const std::string& text) const {
  const fs::path path = dir_.path() / name;
  write_text(path, text);
  return path.string();
}

int CardMachineTest::start_long_run() {
  const std::string path = program("long.ngc", "G21 G90\nG1 X100 F600\nG1 X0\n");
  int id = 0;
  EXPECT_EQ(bx_sdk_run_file(m_, path.c_str(), &id), 0) << machine_error(m_);
  return id;
}

}  // namespace sdktest
