// The lathe's multi-pass threading cycle G76.

#include "interp/handler_support.h"
#include "interp/interp.h"

BxMaybeError BxInterp::run_g76_thread(const BxBlock& b) {
  return bx::interp::not_available(b, "G76", "threading cycle");
}
