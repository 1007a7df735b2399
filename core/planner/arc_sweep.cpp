#include "planner/arc_sweep.h"

#include <algorithm>
#include <cmath>
#include <numbers>

double arc_sweep_between(double s1, double s2, double e1, double e2, bool ccw) noexcept {
  constexpr double kTurn = 2.0 * std::numbers::pi;
  const double between = std::atan2(s1 * e2 - s2 * e1, s1 * e1 + s2 * e2);  // [-pi, pi]
  const double radius = std::max(std::hypot(s1, s2), std::hypot(e1, e2));
  if (std::fabs(between) * radius <= kArcClosure) return ccw ? kTurn : -kTurn;
  if (ccw) return between > 0.0 ? between : between + kTurn;
  return between < 0.0 ? between : between - kTurn;
}
