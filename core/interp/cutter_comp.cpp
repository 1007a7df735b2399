// Cutter radius compensation. Compensation cannot be switched on until it is
// written, so there is never a held segment to send or forget.

#include "interp/interp.h"

BxMaybeError BxInterp::comp_flush(bool) { return std::nullopt; }

void BxInterp::comp_clear() {}
