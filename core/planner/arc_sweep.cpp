#include "planner/arc_sweep.h"

#include <algorithm>
#include <cmath>
#include <numbers>

double arc_sweep_between(double s1, double s2, double e1, double e2, bool ccw) noexcept {
  constexpr double kTurn = 2.0 * std::numbers::pi;
  const double cross = s1 * e2 - s2 * e1;  // |s| |e| sin(turn)
  const double dot = s1 * e1 + s2 * e2;
  // Squares only: this runs for every cycle's point on an arc.
  const double shorter = std::min(s1 * s1 + s2 * s2, e1 * e1 + e2 * e2);
  if (dot > 0.0 && cross * cross <= kArcClosure * kArcClosure * shorter) return ccw ? kTurn : -kTurn;
  const double between = std::atan2(cross, dot);  // [-pi, pi]
  if (ccw) return between > 0.0 ? between : between + kTurn;
  return between < 0.0 ? between : between - kTurn;
}
