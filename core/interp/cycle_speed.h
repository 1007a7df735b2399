#pragma once
// The axis speed a spindle-synchronised cycle (a thread pass, a rigid tap)
// asks of the card. The card gears the axes to the spindle and is never told
// an axis limit, so the planner's clamping does not apply: a pass whose lead
// times rpm is faster than an axis can move is refused here, before anything
// is sent.

#include <optional>
#include <string>
#include <string_view>

#include "bxcore/types.h"

class BxTP;

namespace bx::interp {

// The spindle override a cycle must be safe at: the operator's override
// range ends at 200 %, and a host may have set the planner's higher.
double highest_spindle_override(BxTP* planner);

// Each of X, Y and Z that moves from start to end, at `lead` (mm) of the
// longest of them per spindle revolution and `rpm` times the highest
// override, against its limit. The refusal text names the cycle (`what`,
// "Thread" or "Rigid tap"), the lead word (`lead_name`, "lead" or "pitch"),
// the speed needed and the limit. Nothing without a planner.
std::optional<std::string> spindle_cycle_too_fast(BxTP* planner, const BxPose& start, const BxPose& end,
                                                  double lead, double rpm, std::string_view what,
                                                  std::string_view lead_name);

}  // namespace bx::interp
