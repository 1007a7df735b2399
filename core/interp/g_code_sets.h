#pragma once
// The whole G numbers each block handler reads. A handler passes over a
// block without any of its codes at once; the executor reads the same sets
// to pass over such handlers, and the position bookkeeping around them,
// without calling them.

#include "interp/block.h"

namespace bx::interp {

inline constexpr BxGSet kDwellCodes = BxGSet::of({4});
inline constexpr BxGSet kPlaneCodes = BxGSet::of({17, 18, 19});
inline constexpr BxGSet kUnitCodes = BxGSet::of({20, 21});
inline constexpr BxGSet kDiameterModeCodes = BxGSet::of({7, 8});
inline constexpr BxGSet kCutterCompCodes = BxGSet::of({40, 41, 42});
inline constexpr BxGSet kToolLengthCodes = BxGSet::of({43, 44, 49});
inline constexpr BxGSet kWorkOffsetCodes = BxGSet::of({54, 55, 56, 57, 58, 59});
inline constexpr BxGSet kTransformCodes = BxGSet::of({15, 16, 50, 51, 65, 66, 67, 68, 69});
inline constexpr BxGSet kPathModeCodes = BxGSet::of({61, 64});
inline constexpr BxGSet kDistanceModeCodes = BxGSet::of({90, 91});
inline constexpr BxGSet kRetractModeCodes = BxGSet::of({98, 99});
inline constexpr BxGSet kGroup0Codes = BxGSet::of({10, 28, 30, 52, 92});
// G96, G97 and G50, read with the S word.
inline constexpr BxGSet kSpindleSpeedCodes = BxGSet::of({50, 96, 97});

}  // namespace bx::interp
