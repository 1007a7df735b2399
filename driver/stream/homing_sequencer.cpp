#include "stream/homing_sequencer.h"

#include "link/controller.h"

namespace bxtarvik {

void HomingSequencer::request(int axis) {
  if (state_.load() != 0) {
    controller_.logError(24007, "homing already in progress — request ignored");
    return;
  }
  pendingRequest_.store(axis < 0 ? -1 : axis);  // every negative axis means all axes
}

}  // namespace bxtarvik
