#include "dispatch_rig.h"

#include "controller/controller.h"
#include "controller/stream_worker.h"

namespace bxtarvik {

struct DispatchRig::Parts {
  explicit Parts(BxTP* planner) : controller(planner, DriverConfig{}) {}
  BxTarvikController controller;
  StreamWorker worker{controller, 8};
};

DispatchRig::DispatchRig(BxTP* planner, const CardInfo& card, uint16_t probe0Inputs)
    : parts_(std::make_unique<Parts>(planner)) {
  parts_->controller.cardInfo = card;
  parts_->controller.probeInputBits[0] = probe0Inputs;
}

DispatchRig::~DispatchRig() = default;

void DispatchRig::dispatch(const uint8_t* datagram, size_t length) {
  parts_->worker.dispatch(datagram, length);
}
ProbeLatch& DispatchRig::probeLatch() { return parts_->controller.probeLatch(); }
int32_t DispatchRig::fifoVectors() const { return parts_->worker.fifoVectors(); }
double DispatchRig::actualPosition(int motor) const { return parts_->worker.actualPosition(motor); }

}  // namespace bxtarvik
