#pragma once
// A planner whose profile folder holds an EtherCAT description written from
// device records, and the EtherCAT mode of that planner with its log lines
// collected. Small builders make the devices of a test readable.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bxcore/bxcore.h"
#include "ethercat/ethercat_mode.h"
#include "support/temp_dir.h"

namespace ecattest {

struct LogLine {
  int level;
  int code;
  std::string text;
};

bxtarvik::EcatPdoEntry entry(int32_t kind, int32_t bits, int32_t index = 0x6000,
                             uint32_t bitmask = 0xFFFFFFFFu, const std::string& name = "Value");
bxtarvik::EcatPdoMap map(std::vector<bxtarvik::EcatPdoEntry> entries, bool checked = true);
// A device with one TxPDO map (inputs) and one RxPDO map (outputs), each left
// out when empty.
bxtarvik::EcatDevice device(const std::string& name, std::vector<bxtarvik::EcatPdoEntry> inputs,
                            std::vector<bxtarvik::EcatPdoEntry> outputs = {});

class EcatModeTest : public testing::Test {
 protected:
  EcatModeTest();
  ~EcatModeTest() override;

  // Writes the description (newer scheme, compressed) and starts the mode;
  // registers the points unless told not to.
  void startWith(const std::vector<bxtarvik::EcatDevice>& devices, bool registerPoints = true);
  std::string descriptionPath() const;

  BxIO* io() const { return bxAPI_tp_io(tp_); }
  // Pins of a catalogue device in creation order.
  std::vector<std::string> pins(const std::string& device) const;
  std::vector<std::string> deviceNames() const;
  void* point(const std::string& device, const std::string& pin) const;
  double diag(const std::string& key) const;
  std::string diagText(const std::string& key) const;
  bool hasDiag(const std::string& key) const;
  int logCount(int code) const;

  bxtest::TempDir dir_;
  BxTP* tp_ = nullptr;
  std::vector<LogLine> logs_;
  bxtarvik::EtherCatMode mode_;
};

}  // namespace ecattest
