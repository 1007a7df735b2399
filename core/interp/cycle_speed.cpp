/*
 * Checks, axis by axis, whether a move geared to the spindle would need more speed than the
 * machine's axes have, and words the refusal. The needed speed is first raised by the highest
 * spindle override, then held against the axis's own limit or, failing that, the planner's. The
 * first axis over its limit, in the order X, Y, Z, ends the search with a text; an empty result
 * means that none was found too fast.
 */
#include "interp/cycle_speed.h"

#include <algorithm>
#include <cmath>

#include "interp/numeric.h"
#include "planner/planner.h"

namespace bx::interp {
namespace {

constexpr double kOperatorOverrideMax = 2.0;
constexpr char kLetters[3][2] = {"X", "Y", "Z"};

// The fastest an axis may move (mm/s): its own limit, else the planner's.
double axis_limit(BxTP* planner, int axis) {
  const double own = planner->axis_config(axis).max_velocity;
  if (own > 0) return own;
  const double global = planner->global_max_velocity();
  return global > 0 ? global : 0.0;
}

std::string speed_text(double v, bool fine = false) { return fixed_text(v, fine || v < 10 ? 2 : 0); }

}  // namespace

double highest_spindle_override(BxTP* planner) {
  // A missing planner or an override that is not finite leaves 2.0. A lower setting never reduces
  // it: 1.2 gives 2.0, while 2.5 gives 2.5.
  const double now = planner != nullptr ? planner->get_spindle_override() : 0.0;
  return std::isfinite(now) ? std::max(kOperatorOverrideMax, now) : kOperatorOverrideMax;
}

std::optional<std::string> spindle_cycle_too_fast(BxTP* planner, const BxPose& start, const BxPose& end,
                                                  double lead, double rpm, std::string_view what,
                                                  std::string_view lead_name) {
  // Negated comparisons, so that a NaN lead or speed leaves here too.
  if (planner == nullptr || !(lead > 0) || !(rpm > 0)) return std::nullopt;
  const double d[3] = {std::fabs(end.x - start.x), std::fabs(end.y - start.y), std::fabs(end.z - start.z)};
  const double longest = std::max({d[0], d[1], d[2]});
  if (!(longest > 0)) return std::nullopt;
  const double factor = highest_spindle_override(planner);
  for (int a = 0; a < 3; ++a) {
    const double limit = axis_limit(planner, a);
    if (d[a] <= 0 || !(limit > 0)) continue;
    // With lead 1.5 and a move of X 1, Z 10, Z travels 1.5 mm per revolution and X 0.15.
    const double per_rev = lead * d[a] / longest;  // this axis's travel per revolution
    const double speed = per_rev * rpm / 60.0;
    const double fastest = speed * factor;
    if (!(fastest > limit * (1.0 + 1e-9))) continue;
    // Rounded down to stay within the limit: 40 mm/s, 1.5 mm per revolution and factor 2 give
    // S800.
    const double s_max = std::floor(limit * 60.0 / (per_rev * factor));
    const std::string axis = kLetters[a];
    // Whole numbers unless the speed needed and the limit would read the same.
    const bool fine = speed_text(fastest) == speed_text(limit);
    const std::string needs =
        concat({lead_name, " ", double_text(lead), " mm x S", double_text(rpm), " moves ", axis, " at ",
                speed_text(speed), " mm/s, ", speed_text(fastest, fine), " mm/s at the ",
                int_text(std::llround(factor * 100)), "% spindle override the machine allows"});
    // Below 1 the rounded value would advise S0, so no number is given.
    const std::string remedy =
        s_max >= 1 ? concat({"Lower S to ", int_text(static_cast<long long>(s_max)), " or less."})
                   : std::string("Lower S.");
    return concat({what, " refused - too fast for the ", axis, " axis: ", needs, ", and ", axis,
                   " moves at most ", speed_text(limit, fine), " mm/s. ", remedy, " Nothing was sent."});
  }
  return std::nullopt;
}

}  // namespace bx::interp
