// Any datagram offered to THC's place in the refusal chain while THC_ON waits
// for its answer: only the answer to THC_ON is consumed, a short refusal
// changes nothing, and THC ends in one of its three possible states.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bxcore/bxcore.h"
#include "link/card_protocol.h"
#include "platform/clock.h"
#include "process/thc_control.h"
#include "support/thc_planner.h"
#include "support/thc_ports_double.h"
#include "wire/thc_messages.h"

namespace {

struct Rig {
  Rig() : planner(bxtest::thcPlanner()), thc(ports, bx::platform::systemClock()) {
    ports.settings.thcEnabled = true;
    ports.plannerHandle = planner;
    ports.ioHandle = bxAPI_tp_io(planner);
    thc.registerIo(bxAPI_tp_io(planner));
  }
  BxTP* planner = nullptr;
  bxtest::ThcPortsDouble ports;
  bxtarvik::ThcControl thc;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;  // one THC for the whole run
  bxtarvik::ThcControl& thc = rig->thc;
  rig->ports.cardLink.sent.clear();
  rig->ports.lines.clear();
  thc.onDriveArmed();
  thc.onProcessLine(0, true);
  if (thc.state() != bxtarvik::ThcState::Requested) std::abort();
  const bool consumed = thc.handleRefusal(data, static_cast<int>(size));
  const bool answer = size >= 8 && bxtarvik::getU32(data) == bxtarvik::FRAME_MAGIC &&
                      bxtarvik::baseId(bxtarvik::getU32(data + 4)) == bxtarvik::msg::THC_ON;
  if (consumed != answer) std::abort();
  bxtarvik::ThcOnAnswer decoded;
  if (static_cast<bool>(bxtarvik::decodeThcOnAnswer(data, size, decoded)) != answer) std::abort();
  if (answer && decoded.hasCode != (decoded.refused && size >= 12)) std::abort();
  using bxtarvik::ThcState;
  const ThcState state = thc.state();
  if (!answer && state != ThcState::Requested) std::abort();
  if (state != ThcState::Off && state != ThcState::Requested && state != ThcState::Active) std::abort();
  if (state == ThcState::Off && thc.cardMayRunThc()) std::abort();
  return 0;
}
