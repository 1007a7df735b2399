// Cutter radius compensation. Until the offset paths are written, a
// compensated move is refused rather than cut on the programmed path.

#include <cmath>

#include "interp/interp.h"

BxMaybeError BxInterp::comp_line(const BxPose&, const BxPose&, double, bool) {
  return bx_error_gcode("Cutter compensation (G41/G42) cannot be executed yet. Cancel it with G40.", last_line());
}

BxMaybeError BxInterp::comp_arc(const BxPose&, const BxPose&, const double[3], bool, double) {
  return bx_error_gcode("Cutter compensation (G41/G42) cannot be executed yet. Cancel it with G40.", last_line());
}

bool BxInterp::comp_moves_in_plane(const BxPose& a, const BxPose& b) const {
  static constexpr int kAxes[3][2] = {{0, 1}, {2, 0}, {1, 2}};
  const int p = state_.plane >= 0 && state_.plane < 3 ? state_.plane : 0;
  return std::hypot(pose_axis(b, kAxes[p][0]) - pose_axis(a, kAxes[p][0]),
                    pose_axis(b, kAxes[p][1]) - pose_axis(a, kAxes[p][1])) >= 1e-9;
}

BxMaybeError BxInterp::comp_flush(bool) { return std::nullopt; }

void BxInterp::comp_clear() {
  comp_has_pending = false;
  comp_normal_valid = false;
}
