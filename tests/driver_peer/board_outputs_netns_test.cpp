// Synchronized outputs on a card whose board has outputs 32-63: the card is
// found by the connection scan (only a scan tells the driver its board), so
// this runs only under tests/netns/run.sh, on a network of its own; anywhere
// else it skips and nothing is ever broadcast on the machine's real adapters.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "link/card_protocol.h"
#include "motion_packet.h"
#include "platform/network_adapters.h"
#include "sim_card.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bx::simcard::CardCore;
using bx::simcard::SimCard;
using bx::simcard::SimCardConfig;

class DriverNetnsOutputs : public OnSimCard {
 protected:
  void SetUp() override {
    const char* marked = std::getenv("BX_NETNS");
    if (marked == nullptr || bx::platform::network_namespace_id() != marked) {
      GTEST_SKIP() << "runs only inside the network namespace of tests/netns/run.sh";
    }
  }

  // A Q310 (64 outputs) found by the scan; M62 P1 is its output 3, P2 its
  // output 40.
  void start(const SimCardConfig& config = {}) {
    card_ = std::make_unique<SimCard>(config);
    ASSERT_TRUE(card_->start("10.77.0.2", 62095)) << card_->error();
    machine_ = std::make_unique<Machine>(R"({
  "config_version": 2, "metric_units": true, "machine_type": "mill",
  "tp": { "max_velocity": 100, "max_accel": 1000 },
  "axes": [ { "axis_idx": 0, "master_motor": 0, "max_velocity": 100, "max_accel": 1000 },
            { "axis_idx": 1, "master_motor": 1, "max_velocity": 100, "max_accel": 1000 },
            { "axis_idx": 2, "master_motor": 2, "max_velocity": 50, "max_accel": 500 } ],
  "motors": [ { "motor_idx": 0, "counts_per_unit": 1000 }, { "motor_idx": 1, "counts_per_unit": 1000 },
              { "motor_idx": 2, "counts_per_unit": 1000 } ],
  "io": [ { "signal": "Low", "device": "Q310", "pin": "DO.03", "number": 1 },
          { "signal": "High", "device": "Q310", "pin": "DO.40", "number": 2 } ],
  "tarvik": { "discovery": true, "adapterIp": "10.77.0.1", "fifoPollMs": 10, "detectPeriodMs": 300,
              "linkTimeoutMs": 2000,
              "axes": [ { "motor": 0, "outputType": 1, "outputId": 0, "inputSrc": 3 },
                        { "motor": 1, "outputType": 1, "outputId": 1, "inputSrc": 3 },
                        { "motor": 2, "outputType": 1, "outputId": 2, "inputSrc": 3 } ] }
}
)",
                                         linkedApi());
    machine_->start();
    ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kConnState) == 1; }, 10));
    ASSERT_EQ(machine_->diagText(bxdiag::kConnBoard), "Q310");
    ASSERT_NE(bxAPI_io_output_handle_num(machine_->io(), 2), nullptr) << "output 40 is bound";
    ASSERT_TRUE(arm());
    clearJournal();
  }
  uint64_t outputs() {
    uint64_t o = 0;
    card_->inspect([&](const CardCore& c) { o = c.state().outputs; });
    return o;
  }
};

// Two vectors in one period each changing card outputs in both words fill
// four of the six entries a packet's SYNC_OUTPUTS may hold: the pull stops
// after the second, so a third such vector waits for the next period.
TEST_F(DriverNetnsOutputs, AThirdDoubleWordChangeWaitsForTheNextPacket) {
  start();
  bxAPI_submit_line(machine_->interp(),
                    "G1 X5 F1200\nM62 P1\nM62 P2\nG1 X5.04\nM63 P1\nM63 P2\nG1 X5.08\nM62 P1\nM62 P2\n"
                    "G1 X5.12\nG1 X6");
  ASSERT_TRUE(cardReaches(6000.0));

  struct Change {
    uint32_t vector;
    uint16_t word;
    uint32_t mask, values;
  };
  std::vector<Change> changes;
  bool full = false;
  for (const SeenPacket& p : packets()) {
    const auto& d = p.decoded;
    EXPECT_LE(d.sync.size(), 6u);
    uint32_t lastChanged = 0;
    for (const auto& c : d.sync) {
      changes.push_back({c.vector, c.word, c.mask, c.values});
      lastChanged = std::max(lastChanged, c.vector);
      bool inPacket = false;
      for (const auto& v : d.vectors) inPacket |= v.number == c.vector;
      EXPECT_TRUE(inPacket) << "the change rides with its vector";
    }
    if (d.sync.size() == 4) {
      // Full for this period: the packet ends at its second changed vector.
      ASSERT_FALSE(d.vectors.empty());
      EXPECT_EQ(d.vectors.back().number, lastChanged);
      full = true;
    }
  }
  EXPECT_TRUE(full) << "no packet carried two double-word changes";
  ASSERT_EQ(changes.size(), 6u);
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    const bool on = i / 2 != 1;  // M62, M63, M62
    EXPECT_EQ(changes[i].word, i % 2);
    EXPECT_EQ(changes[i].mask, i % 2 == 0 ? 1u << 3 : 1u << 8);
    EXPECT_EQ(changes[i].values, on ? changes[i].mask : 0u);
    if (i % 2 == 1) {
      EXPECT_EQ(changes[i].vector, changes[i - 1].vector) << "both words on one vector";
    }
    if (i % 2 == 0 && i > 0) {
      EXPECT_GT(changes[i].vector, changes[i - 1].vector);
    }
  }
  EXPECT_EQ(outputs() & ((1ull << 3) | (1ull << 40)), (1ull << 3) | (1ull << 40));
}

// Firmware 1.00 takes output changes as SET_OUTPUTS, which reach outputs
// 0-31 only: output 40 is not switched.
TEST_F(DriverNetnsOutputs, AnOlderCardSwitchesOnlyTheFirstWord) {
  SimCardConfig older;
  older.firmware = 0x0100;
  start(older);
  bxAPI_submit_line(machine_->interp(), "G1 X5 F1200\nM62 P1\nM62 P2\nG1 X10");
  ASSERT_TRUE(cardReaches(10000.0));
  std::vector<std::vector<uint8_t>> sets;
  card_->inspect([&](const CardCore& c) {
    for (const auto& e : c.journal())
      if ((e.id_word & 0xFFFF) == msg::SET_OUTPUTS) sets.push_back(e.bytes);
  });
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(getU32(sets[0].data() + 12), 1u << 3);
  EXPECT_EQ(getU32(sets[0].data() + 16), 1u << 3);
  for (const SeenPacket& p : packets()) EXPECT_TRUE(p.decoded.sync.empty());
  EXPECT_EQ(outputs() & ((1ull << 3) | (1ull << 40)), 1ull << 3);
}

}  // namespace
}  // namespace drivertest
