// Any datagram through the stream worker's receive dispatch, as if the card
// had sent it: status decoding, diagnostics, positions and the cycles'
// handlers. A non-finite position never becomes the worker's copy, and the
// FIFO level the stream paces by is never below 0.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "controller/controller.h"
#include "controller/stream_worker.h"

namespace {

struct Rig {
  bxtarvik::BxTarvikController controller{nullptr, bxtarvik::DriverConfig{}};
  bxtarvik::StreamWorker worker{controller, 8};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;  // one controller for the whole run
  rig->worker.dispatch(data, size);
  if (rig->worker.fifoVectors < 0) std::abort();
  for (const double p : rig->worker.actualPosition) {
    if (!std::isfinite(p)) std::abort();
  }
  return 0;
}
