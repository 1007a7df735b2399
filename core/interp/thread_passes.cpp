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

BxMaybeError BxInterp::add_thread_pass(const BxPose&, const BxPose&, double, int32_t line) {
  return bx_error_gcode("Threading passes cannot be sent: this interpreter has no threading cycle yet.", line);
}

BxMaybeError BxInterp::check_thread_preconditions(int32_t) { return std::nullopt; }

BxMaybeError BxInterp::thread_move(const BxBlock& b, const BxPose&) {
  return bx::interp::not_available(b, "G32/G33", "threading");
}
