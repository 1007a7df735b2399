// Any datagram through the stream worker's receive dispatch, as if the card
// had sent it: status decoding, diagnostics, positions and the cycles'
// handlers. A non-finite position never becomes the worker's copy, and the
// FIFO level the stream paces by is never below 0.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dispatch_rig.h"
#include "wire/status_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* rig = new bxtarvik::DispatchRig(nullptr);  // one controller for the whole run
  rig->dispatch(data, size);
  if (rig->fifoVectors() < 0) std::abort();
  for (int m = 0; m < bxtarvik::kStatusMotors; ++m) {
    if (!std::isfinite(rig->actualPosition(m))) std::abort();
  }
  return 0;
}
