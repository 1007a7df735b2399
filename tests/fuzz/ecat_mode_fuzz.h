#pragma once
// The EtherCAT mode of a planner whose profile folder holds a description:
// the targets of the mode's cyclic operations start from here. A fresh planner
// per input: a catalogue keeps the points it retires until it goes.

#include <memory>
#include <string>
#include <string_view>

#include "bxcore/bxcore.h"
#include "ethercat/ethercat_mode.h"
#include "fuzz_scratch.h"
#include "support/ecat_config_writer.h"

namespace bxfuzz {

class EcatModeUnderTest {
 public:
  // json becomes the plain-text description (older scheme, not compressed).
  explicit EcatModeUnderTest(std::string_view json)
      : tp_(bxAPI_tp_create(BxTPConfig{})), mode_(tp_, [](int, int, const std::string&) {}) {
    scratch().write("EtherCAT.config", bxtest::ecatConfigFile(json, bxtest::EcatScheme::kOlder, false,
                                                              bxtarvik::builtInEcatScrambleKeys()));
    const std::string profile = (scratch().path() / "machine.json").string();
    bxAPI_tp_set_config_path(tp_, profile.c_str());
    mode_.start();
    mode_.registerIo(bxAPI_tp_io(tp_));
  }
  ~EcatModeUnderTest() { bxAPI_tp_destroy(tp_); }
  EcatModeUnderTest(const EcatModeUnderTest&) = delete;
  EcatModeUnderTest& operator=(const EcatModeUnderTest&) = delete;

  bxtarvik::EtherCatMode& mode() { return mode_; }

 private:
  BxTP* tp_;
  bxtarvik::EtherCatMode mode_;
};

}  // namespace bxfuzz
