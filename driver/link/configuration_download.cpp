// What the controller sends the card when a session begins: the session
// itself, then (with the download proper) the counts, bindings, packet
// layout, misc and laser settings, every motor channel and the spindles.

#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "link/controller.h"
#include "stream/stream_worker.h"

namespace bxtarvik {

int BxTarvikController::motorRole(int motor) const {
  return planner_ != nullptr ? bxAPI_tp_motor_role(planner_, motor) : 0;
}

const MotorRecord* BxTarvikController::motorRecord(int motor) const {
  for (const MotorRecord& r : config_.axes) {
    if (r.motor == motor) return &r;
  }
  return nullptr;
}

bool BxTarvikController::pcEstopActive() const {
  BxIO* catalogue = io();
  if (catalogue == nullptr || !bxAPI_io_has_signal(catalogue, "E-Stop")) return false;
  // Only the card's own E-Stop input, bound on the card in session, is
  // watched by the card itself; every other binding is checked here.
  const std::string& card = currentBoard().name;
  const int count = bxAPI_io_binding_count(catalogue);
  for (int i = 0; i < count; ++i) {
    if (std::string("E-Stop") == bxAPI_io_binding_signal(catalogue, i) &&
        bxAPI_io_binding_enabled(catalogue, i) && card == bxAPI_io_binding_device(catalogue, i) &&
        std::string("DI.ESTP") == bxAPI_io_binding_pin(catalogue, i))
      return false;
  }
  return bxAPI_io_get_signal(catalogue, "E-Stop");
}

bool BxTarvikController::configureOnConnect(StreamWorker& worker) {
  const double period = 0.95 * config_.fifoPollMs;
  cardInfo = session.setSessionId(period > 2 ? static_cast<uint32_t>(period) : 2u, 400, 1, true);
  if (!cardInfo.valid) return false;
  if (BxIO* catalogue = io()) {
    bxAPI_io_diag_set(catalogue, "conn.motorCount", cardInfo.motorCount);
    bxAPI_io_diag_set(catalogue, "conn.encoderCount", cardInfo.encoderCount);
    bxAPI_io_diag_set(catalogue, "conn.adcCount", cardInfo.adcCount);
    bxAPI_io_diag_set_text(catalogue, "conn.deviceIp", config_.deviceIp.c_str());
  }
  worker.configurePacketLayout(cardInfo.motorCount);
  return true;
}

void BxTarvikController::resetUnusedAnalogOutputs() {
  // Joins with the analog outputs' owners (motors, spindles, laser).
}

}  // namespace bxtarvik
