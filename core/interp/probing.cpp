// Probing moves (G38.2-G38.5, G31-G31.3) run by the card.

#include "interp/handler_support.h"
#include "interp/interp.h"

BxMaybeError BxInterp::dispatch_probe(const BxBlock& b, int32_t code) {
  return bx::interp::not_available(b, bx::interp::g_code_text(code), "probing");
}

BxMaybeError BxInterp::probe(const BxPose&, bool, bool, int32_t) {
  return bx_error_gcode("Probing cannot be executed: this interpreter has no probing yet.", line_counter);
}
