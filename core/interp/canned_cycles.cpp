// Drilling, boring and tapping cycles (G73, G74, G76, G81-G89).

#include "interp/handler_support.h"
#include "interp/interp.h"

BxMaybeError BxInterp::run_canned_cycle(const BxBlock& b) {
  return bx::interp::not_available(b, "This canned cycle", "canned cycles");
}
