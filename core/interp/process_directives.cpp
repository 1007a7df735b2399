// Process directives written in comments ("@BX#-" ...). Until they are
// written, a comment that carries one stops its block instead of being
// dropped.

#include "interp/handler_support.h"
#include "interp/interp.h"

BxMaybeError BxInterp::process_directives(const BxBlock& b) {
  if (b.comment.find("@BX#-") == std::string::npos) return std::nullopt;
  return bx::interp::not_available(b, "The process directive in this comment", "process directive handler");
}
