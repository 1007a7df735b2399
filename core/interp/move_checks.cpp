// The checks every move passes before it reaches the sink: the target is a
// number, each moving axis has a velocity and an acceleration to plan with
// and motors that can be commanded to the target, and the tool stays inside
// the soft travel limits, including the extremes an arc sweeps through
// between two ends that are both inside.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "interp/handler_support.h"
#include "interp/interp.h"
#include "interp/numeric.h"
#include "planner/arc_sweep.h"
#include "planner/planner.h"

using bx::interp::concat;
using bx::interp::cut_to_buffer;
using bx::interp::fixed_text;
using bx::interp::plane_axes;

namespace {

// Three significant digits: 1.15e+13.
std::string short_text(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 3);
  return std::string(buf, r.ptr);
}

// Plane axes in (first, second) order: (X, Y), (Z, X), (Y, Z).
}  // namespace

BxMaybeError BxInterp::check_soft_limits(const BxPose& p) {
  if (!soft_limits_enabled()) return std::nullopt;
  for (int a = 0; a < kBxAxisCount; ++a) {
    if (!soft_limit_axis_enabled[a]) continue;
    if (planner_ != nullptr && !planner_->axis_referenced(a)) continue;
    const double v = pose_axis(p, a);
    if (v < soft_limit_min[a] - 1e-6 || v > soft_limit_max[a] + 1e-6) {
      return bx_error_gcode(
          cut_to_buffer(concat({"Soft travel limit: ", bx::interp::kAxisLetterTexts[a], "=", fixed_text(v, 4),
                                " outside [", fixed_text(soft_limit_min[a], 4), ", ",
                                fixed_text(soft_limit_max[a], 4), "]"}),
                        160),
          last_line());
    }
  }
  return std::nullopt;
}

// The arc's swept extremes are tested in its own plane: under G18 and G19 the
// quarter points lie on Z/X and Y/Z, not on X/Y.
BxMaybeError BxInterp::check_arc_soft_limits(const BxPose& start, const BxPose& end, const double offset[3],
                                             bool ccw) {
  BxPose joint_end = end;
  if (state_.tcp_active) {
    const double tool[3] = {-state_.tlo_offset.x, -state_.tlo_offset.y, -state_.tlo_offset.z};
    bx_kin_inverse(&joint_end, &end, tool, &kinematics);
  }
  if (auto err = check_soft_limits(joint_end)) return err;

  int f = 0, s = 1;
  plane_axes(state_.plane, f, s);
  if (!soft_limits_enabled() || (!soft_limit_axis_enabled[f] && !soft_limit_axis_enabled[s])) {
    return std::nullopt;
  }
  const double cf = pose_axis(start, f) + offset[f];
  const double cs = pose_axis(start, s) + offset[s];
  const double radius = std::hypot(offset[f], offset[s]);
  if (radius < 1e-9) return std::nullopt;

  const double a0 = std::atan2(-offset[s], -offset[f]);
  const double sweep =
      arc_sweep_between(-offset[f], -offset[s], pose_axis(end, f) - cf, pose_axis(end, s) - cs, ccw);

  for (int quarter = 0; quarter < 4; ++quarter) {
    const double q = quarter * std::numbers::pi / 2;
    double v = std::fmod(q - a0, 2 * std::numbers::pi);
    if (sweep > 0 && v < 0) v += 2 * std::numbers::pi;
    if (sweep < 0 && v > 0) v -= 2 * std::numbers::pi;
    const bool inside = sweep > 0 ? v <= sweep : v >= sweep;
    if (!inside) continue;
    BxPose extreme = end;
    pose_axis(extreme, f) = cf + radius * std::cos(q) + (pose_axis(joint_end, f) - pose_axis(end, f));
    pose_axis(extreme, s) = cs + radius * std::sin(q) + (pose_axis(joint_end, s) - pose_axis(end, s));
    if (auto err = check_soft_limits(extreme)) return err;
  }
  return std::nullopt;
}

// A machine file lists the axes the machine has; a planner told of none
// judges no axis by it.
bool BxInterp::axis_missing(int axis) const {
  if (planner_ == nullptr || planner_->axis_config(axis).axis_idx >= 0) return false;
  for (int a = 0; a < kBxAxisCount; ++a) {
    if (planner_->axis_config(a).axis_idx >= 0) return true;
  }
  return false;
}

// "Axis words A and C: this machine has no A or C axis (its machine file
// configures X, Y and Z)."; on a lathe U and W are named as axes, not as
// incremental X and Z.
BxError BxInterp::missing_axes_error(uint32_t missing, int32_t line) const {
  auto listed = [](const std::vector<std::string>& names, const char* last_joint) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += i + 1 == names.size() ? last_joint : ", ";
      out += names[i];
    }
    return out;
  };
  std::vector<std::string> lacking, present;
  bool u_or_w = false;
  for (int a = 0; a < kBxAxisCount; ++a) {
    if ((missing >> a) & 1u) {
      lacking.emplace_back(bx::interp::kAxisLetterTexts[a]);
      u_or_w = u_or_w || a == 6 || a == 8;
    } else if (planner_ != nullptr && planner_->axis_config(a).axis_idx >= 0) {
      present.emplace_back(bx::interp::kAxisLetterTexts[a]);
    }
  }
  std::string text = concat(
      {lacking.size() == 1 ? "Axis word " : "Axis words ", listed(lacking, " and "), ": this machine has no ",
       listed(lacking, " or "), " axis (its machine file configures ", listed(present, " and "),
       "). The line is refused rather than run without it - check that the program is written for this "
       "machine."});
  if (config_.lathe && u_or_w) {
    text +=
        " U and W are axes of their own here, not incremental X and Z: move incrementally with G91 and X, Z.";
  }
  return bx_error_gcode(text, line);
}

// A letter the block lacks is passed over on its bit, before the block is
// asked for the word.
BxMaybeError BxInterp::check_configured_axis_words(const BxBlock& b) const {
  // The lathe's one-line G76 takes A as its tool angle, not as an axis.
  const bool a_is_tool_angle = config_.lathe && bx::interp::first_g_of(b, {760}) >= 0;
  uint32_t missing = 0;
  for (int a = 0; a < kBxAxisCount; ++a) {
    if (a == 3 && a_is_tool_angle) continue;
    const char letter = bx::interp::kAxisLetterChars[a];
    if (!b.may_have(BxBlock::letter_bit(letter)) || !b.has_word(letter)) continue;
    if (axis_missing(a)) missing |= 1u << a;
  }
  if (missing == 0) return std::nullopt;
  return missing_axes_error(missing, b.line);
}

BxMaybeError BxInterp::check_axis_limits_configured(const BxPose& start, const BxPose& end,
                                                    const double* offset) {
  if (planner_ == nullptr) return std::nullopt;
  const bool global_velocity = planner_->global_max_velocity() > 0;
  const bool global_accel = planner_->global_max_accel() > 0;
  for (int a = 0; a < kBxAxisCount; ++a) {
    bool moves = std::fabs(pose_axis(end, a) - pose_axis(start, a)) > 1e-9;
    if (a < 3 && offset != nullptr && std::fabs(offset[a]) > 1e-9) moves = true;
    if (!moves) continue;
    if (axis_missing(a)) return missing_axes_error(1u << a, last_line());
    const BxAxisConfig axis = planner_->axis_config(a);
    if (!((axis.max_velocity > 0 || global_velocity) && (axis.max_accel > 0 || global_accel))) {
      return bx_error_gcode(
          cut_to_buffer(
              concat({"Axis ", bx::interp::kAxisLetterTexts[a],
                      " has no velocity/acceleration configured - motion refused. Set Velocity and Accel "
                      "for its motor(s) on the Motors tab."}),
              192),
          last_line());
    }
    if (auto err = check_reach(a, start, end, offset)) return err;
  }
  return std::nullopt;
}

// A target the motors cannot be commanded to would be a move that never
// ends: its length overflows, or its motor counts pass what the motion
// stream carries. An arc is held to its whole circle.
BxMaybeError BxInterp::check_reach(int axis, const BxPose& start, const BxPose& end, const double* offset) {
  const double reach = planner_->axis_reach(axis);
  double furthest = std::fabs(pose_axis(end, axis));
  if (axis < 3 && offset != nullptr) {
    const double radius = std::hypot(offset[0], offset[1], offset[2]);
    furthest = std::max(furthest, std::fabs(pose_axis(start, axis) + offset[axis]) + radius);
  }
  if (furthest <= reach) return std::nullopt;
  return bx_error_gcode(
      concat({"Move refused: axis ", bx::interp::kAxisLetterTexts[axis], " cannot be sent to ",
              short_text(furthest), " - its motors can be commanded to at most ", short_text(reach),
              " either way. Check the program's numbers and units."}),
      last_line());
}
