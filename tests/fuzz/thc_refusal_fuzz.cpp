// Any datagram offered to THC's place in the refusal chain while THC_ON waits
// for its answer: only the answer to THC_ON is consumed, a short refusal
// changes nothing, and THC ends in one of its three possible states.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bxcore/bxcore.h"
#include "link/card_protocol.h"
#include "link/controller.h"
#include "support/thc_planner.h"
#include "wire/thc_messages.h"

namespace {

struct Rig {
  Rig() {
    planner = bxtest::thcPlanner();
    bxtarvik::DriverConfig driver;
    driver.thcEnabled = true;
    controller = new bxtarvik::BxTarvikController(planner, driver);
    controller->log().setSink([](const bxtarvik::LogEntry&) {});
    controller->thc.registerIo(bxAPI_tp_io(planner));
  }
  BxTP* planner = nullptr;
  bxtarvik::BxTarvikController* controller = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;  // one controller for the whole run
  bxtarvik::ThcControl& thc = rig->controller->thc;
  thc.onDriveArmed();
  thc.onProcessLine(0, true);
  if (thc.state() != bxtarvik::kThcRequested) std::abort();
  const bool consumed = thc.handleRefusal(data, static_cast<int>(size));
  const bool answer = size >= 8 && bxtarvik::getU32(data) == bxtarvik::FRAME_MAGIC &&
                      bxtarvik::baseId(bxtarvik::getU32(data + 4)) == bxtarvik::msg::THC_ON;
  if (consumed != answer) std::abort();
  bxtarvik::ThcOnAnswer decoded;
  if (static_cast<bool>(bxtarvik::decodeThcOnAnswer(data, size, decoded)) != answer) std::abort();
  if (answer && decoded.hasCode != (decoded.refused && size >= 12)) std::abort();
  const int state = thc.state();
  if (!answer && state != bxtarvik::kThcRequested) std::abort();
  if (state != bxtarvik::kThcOff && state != bxtarvik::kThcRequested && state != bxtarvik::kThcActive)
    std::abort();
  if (state == bxtarvik::kThcOff && thc.cardMayRunThc()) std::abort();
  return 0;
}
