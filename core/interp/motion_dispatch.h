#pragma once
// The table of G codes this controller knows (in tenths: G38.2 is 382).

#include <cstdint>

namespace bx::interp {

bool is_supported_g(int32_t code10);

}  // namespace bx::interp
