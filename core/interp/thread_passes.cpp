// Threading passes collected from G32/G33 blocks and sent to the card as one
// cycle. Nothing collects passes until threading is written, so flushing has
// nothing to send.

#include "interp/handler_support.h"
#include "interp/interp.h"

BxMaybeError BxInterp::flush_thread_passes() {
  if (!thread_passes_pending()) return std::nullopt;
  return bx_error_gcode("Threading passes cannot be sent: this interpreter has no threading cycle yet.",
                        last_line());
}

void BxInterp::discard_thread_request() { pending_thread_ = BxThreadRequest{}; }
