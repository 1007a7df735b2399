// EtherCAT slaves through the driver and the simulated card on loopback, in
// both motion-packet layouts: outputs the host sets reach the card's slave
// images, the card's inputs come back into the points, and the master's
// status reaches the "ecat." keys. The card checks every output block.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bx_diag_keys.h"
#include "driver/driver_fixture.h"
#include "driver_peer/card_machine.h"
#include "ethercat/ecat_model.h"
#include "link/ecat_scramble_keys.h"
#include "sim_card.h"
#include "support/ecat_config_writer.h"

namespace drivertest {
namespace {

using namespace bxtarvik;
using bx::simcard::CardCore;
using bx::simcard::SimCard;

// Entries differ only in kind, width and index. The default index 0x6000 is neither of the two
// that cardLayout gives a fixed value.
EcatPdoEntry ecatEntry(int32_t kind, int32_t bits, int32_t index = 0x6000) {
  EcatPdoEntry e;
  e.name = "Value";
  e.index = index;
  e.subIndex = 1;
  e.bitLen = bits;
  e.machData.type = kind;
  return e;
}

// Marked as checked because cardLayout skips a map that is not.
EcatPdoMap ecatMap(std::vector<EcatPdoEntry> entries) {
  EcatPdoMap m;
  m.isChecked = true;
  m.pdoObjects = std::move(entries);
  return m;
}

// An I/O terminal (eight input bits, eight output bits, one output value)
// and a drive (status word and position).
std::vector<EcatDevice> slaves() {
  EcatDevice io;
  io.name = "IO8";
  io.profile.txPdoMaps = {ecatMap(std::vector<EcatPdoEntry>(8, ecatEntry(kEcatDigitalInputs, 1)))};
  // Eight single bits, then one 32-bit value: the card is later expected to hold them apart, as
  // one output byte and one entry in its values.
  std::vector<EcatPdoEntry> outputs(8, ecatEntry(kEcatDigitalOutputs, 1));
  outputs.push_back(ecatEntry(kEcatOutputValue, 32));
  io.profile.rxPdoMaps = {ecatMap(outputs)};
  EcatDevice drive;
  drive.name = "Drive";
  drive.profile.txPdoMaps = {
      ecatMap({ecatEntry(kEcatStatusWord, 16, 0x6041), ecatEntry(kEcatInputValue, 32, 0x6064)})};
  return {io, drive};
}

// The card's layout of the same slaves: the entries of their checked input
// maps, digital ones from the input image, the drive's with fixed values.
std::vector<bx::simcard::SimEcatSlave> cardLayout(const std::vector<EcatDevice>& devices) {
  // One slave per device and in the same order, even for a device without a checked map, so an
  // index into the card's slaves is an index into the devices.
  std::vector<bx::simcard::SimEcatSlave> out;
  for (const EcatDevice& d : devices) {
    bx::simcard::SimEcatSlave slave;
    for (const EcatPdoMap& m : d.profile.txPdoMaps) {
      if (!m.isChecked) continue;
      for (const EcatPdoEntry& e : m.pdoObjects) {
        uint64_t value = 0;
        if (e.index == 0x6041) value = 0x0437;
        // As a signed 32-bit number 0xFFFFFFF6 is -10, which the drive test expects back, so a
        // lost sign would show there.
        if (e.index == 0x6064) value = 0xFFFFFFF6u;
        slave.inputs.push_back({e.bitLen, e.machData.type == kEcatDigitalInputs, value});
      }
    }
    out.push_back(slave);
  }
  return out;
}

// Needs the port of a card that has already started.
std::string profile(uint16_t port) {
  return profileText("\"devicePort\": " + std::to_string(port) +
                     ", \"fifoPollMs\": 10, \"detectPeriodMs\": 300, \"linkTimeoutMs\": 2000, "
                     "\"axes\": [ { \"motor\": 0, \"outputType\": 1, \"outputId\": 0, \"inputSrc\": 3 } ]");
}

// The parameter is the firmware version the card reports, which decides the packet layout under
// test.
class EcatOnCard : public ::testing::TestWithParam<uint16_t> {
 protected:
  // Card and driver are both set up from slaves(), so their layouts agree. A fatal failure here
  // skips the test body, but TearDown still runs.
  void SetUp() override {
    bx::simcard::SimCardConfig config;
    config.firmware = GetParam();
    config.ecat_slaves = cardLayout(slaves());
    // Wired, the card feeds its digital outputs back to its digital inputs; without this DI.03
    // would never follow DO.03.
    config.ecat_wired = true;
    card_ = std::make_unique<SimCard>(config);
    ASSERT_TRUE(card_->start()) << card_->error();
    machine_ = std::make_unique<Machine>(profile(card_->port()), linkedApi());
    // The file goes into the machine's own folder, so the machine must exist first, and it must be
    // written before start. The stream is a temporary, closed at the end of this statement, so the
    // file is complete by then.
    std::ofstream(machine_->folder() / "EtherCAT.config", std::ios::binary) << bxtest::ecatConfigFile(
        bxtest::ecatDevicesJson(slaves()), bxtest::EcatScheme::kNewer, true, builtInEcatScrambleKeys());
    machine_->start();
    ASSERT_TRUE(waitFor([&] { return machine_->diag(bxdiag::kConnState) == 1; }, 10));
  }
  void TearDown() override {
    // The machine is empty when the card did not start.
    if (machine_) machine_->shutdown();
    if (card_) {
      expectNoCardViolations(*card_);
    }
    machine_.reset();
    card_.reset();
  }
  // Device names count slaves from 1 while the diagnostic keys count from 0: "[2] Drive" and
  // "ecat.s1" are the same slave.
  void* point(const char* device, const char* pin) const {
    return bxAPI_io_find_point(machine_->io(), device, pin);
  }

  std::unique_ptr<SimCard> card_;
  std::unique_ptr<Machine> machine_;
};

TEST_P(EcatOnCard, OutputsGoOutAndWiredInputsComeBack) {
  EXPECT_EQ(machine_->diag(bxdiag::kEcatEnabled), 1);
  EXPECT_EQ(machine_->diag(bxdiag::kEcatDevices), 2);
  void* out3 = point("[1] IO8", "DO.03");
  void* in3 = point("[1] IO8", "DI.03");
  void* in4 = point("[1] IO8", "DI.04");
  ASSERT_NE(out3, nullptr);
  ASSERT_NE(in3, nullptr);
  // The fraction is cut off, not rounded: -1234.9 must arrive as -1234, where rounding would give
  // -1235.
  bxAPI_io_write(point("[1] IO8", "DROO.00"), -1234.9);
  bxAPI_io_write(out3, 1.0);
  EXPECT_TRUE(waitFor([&] { return bxAPI_io_read(in3) == 1.0; }, 10));
  // The neighbouring input must stay off, which catches a bit shifted by one.
  EXPECT_EQ(bxAPI_io_read(in4), 0.0);
  EXPECT_TRUE(card_->wait_until(
      [](const CardCore& c) {
        const auto& image = c.state().ecat.slaves[0];
        // Digital pins count from 1, so DO.03 is bit 2 of the byte: 1 << 2 = 0x04.
        return image.out_bytes == 1 && image.out[0] == 0x04 && image.values == std::vector<int64_t>{-1234};
      },
      10000));

  // Switching off again shows that the input follows the output and is not merely latched.
  bxAPI_io_write(out3, 0.0);
  EXPECT_TRUE(waitFor([&] { return bxAPI_io_read(in3) == 0.0; }, 10));
  EXPECT_GT(machine_->diag(bxdiag::kEcatRx), 0);
}

TEST_P(EcatOnCard, DriveInputsAndMasterStatusReachPointsAndKeys) {
  card_->modify([](CardCore& c) {
    auto& e = c.state().ecat;
    e.master_status = 8;
    e.error_code = -3;
    e.error_vendor = 0x1234;
    e.slave_words[1] = 0x0012;
  });
  // The slave words are published after the status and the error fields.
  EXPECT_TRUE(waitFor(
      [&] { return machine_->diag(bxdiag::kEcatStatus) == 8 && machine_->diag("ecat.s1.cw") == 0x12; }, 10));
  EXPECT_EQ(machine_->diag(bxdiag::kEcatErrCode), -3);
  EXPECT_EQ(machine_->diag(bxdiag::kEcatErrVendor), 0x1234);
  EXPECT_EQ(machine_->diag("ecat.s1.cw"), 0x12);
  EXPECT_TRUE(waitFor([&] { return machine_->diag("ecat.s1.drivePos") == -10; }, 10));
  // These reads do not wait; they rely on the drive's position having arrived just above.
  EXPECT_EQ(bxAPI_io_read(point("[2] Drive", "TR.00")), 1.0);
  EXPECT_EQ(bxAPI_io_read(point("[2] Drive", "DRO.00")), -10.0);
  // The status word 0x0437 is shown in hex without its leading zero.
  EXPECT_EQ(machine_->diagText("ecat.s1.pdo0"), "0x437");
}

// One firmware on each side of 0x10FF: 0x1101 runs as Newer, 0x1050 as Older.
INSTANTIATE_TEST_SUITE_P(PacketLayouts, EcatOnCard, ::testing::Values(uint16_t{0x1101}, uint16_t{0x1050}),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return info.param > 0x10FF ? std::string("Newer") : std::string("Older");
                         });

}  // namespace
}  // namespace drivertest
