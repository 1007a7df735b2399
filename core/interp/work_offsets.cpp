// Selection of the work coordinate system (G54 .. G59.3, G54.1 P). Until it
// is written, a block that selects one is refused.

#include "interp/handler_support.h"
#include "interp/interp.h"

BxMaybeError BxInterp::select_work_offset(const BxBlock& b) {
  const int32_t c = bx::interp::first_g_of(b, {540, 541, 550, 560, 570, 580, 590, 591, 592, 593});
  if (c < 0) return std::nullopt;
  return bx::interp::not_available(b, bx::interp::g_code_text(c), "work offset selection");
}
