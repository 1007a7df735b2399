// The three ways the interpreter moves the machine: rapid, feed and arc. Each
// takes a target already in machine coordinates, checks it, keeps the CSS
// spindle speed current, routes the move through tool-centre-point control
// or cutter compensation and hands it to the sink. Nothing is committed to
// the position before every check has passed.

#include <cmath>
#include <numbers>

#include "interp/handler_support.h"
#include "interp/interp.h"
#include "interp/numeric.h"

using bx::interp::concat;

namespace {

constexpr double kZeroVector[3] = {0.0, 0.0, 0.0};

// A NaN or infinite value from an expression would reach the planner as a
// move to nowhere; it is refused before anything is sent.
BxMaybeError check_finite(const BxPose& target, const double* offset, int32_t line) {
  for (int a = 0; a < kBxAxisCount; ++a) {
    if (std::isfinite(pose_axis(target, a))) continue;
    return bx_error_gcode(
        concat({"Move refused: the target of axis ", bx::interp::kAxisLetterTexts[a],
                " is not a finite number. Check the expressions and parameters that give it."}),
        line);
  }
  if (offset != nullptr &&
      !(std::isfinite(offset[0]) && std::isfinite(offset[1]) && std::isfinite(offset[2]))) {
    return bx_error_gcode(
        "Arc refused: the centre is not a finite number. Check the expressions and parameters that give I, "
        "J, K or R.",
        line);
  }
  return std::nullopt;
}

// Distance between two poses in the active plane.
double in_plane_distance(const BxPose& a, const BxPose& b, int32_t plane) {
  switch (plane) {
    case 1:
      return std::hypot(a.z - b.z, a.x - b.x);
    case 2:
      return std::hypot(a.y - b.y, a.z - b.z);
    default:
      return std::hypot(a.x - b.x, a.y - b.y);
  }
}

}  // namespace

// Straight move after its checks and CSS update: compensated, or through
// TCP to the sink. feed 0 with rapid set is a G0.
BxMaybeError BxInterp::rapid_move(const BxPose& target) {
  if (auto err = check_finite(target, nullptr, last_line())) return err;
  if (auto err = check_axis_limits_configured(state_.machine_pos, target, nullptr)) return err;
  update_css_spindle(target);
  if (state_.cutter_comp != 0 && !state_.tcp_active) {
    if (in_plane_distance(state_.machine_pos, target, state_.plane) < 1e-9) {
      return compensated_line(target, 0.0, true);
    }
    if (auto err = comp_flush(true)) return err;
  }
  if (comp_lead_out_next) {
    BxPose to = target;
    if (auto err = comp_lead_out(to)) return err;
    return direct_line(to, 0.0, true);
  }
  return direct_line(target, 0.0, true);
}

// The program's own G0 under compensation runs beside the contour like a
// feed move (a rapid away from a corner and back must not visit it).
BxMaybeError BxInterp::program_rapid(const BxPose& target) {
  if (state_.cutter_comp == 0 || state_.tcp_active) return rapid_move(target);
  if (auto err = check_finite(target, nullptr, last_line())) return err;
  if (auto err = check_axis_limits_configured(state_.machine_pos, target, nullptr)) return err;
  update_css_spindle(target);
  return compensated_line(target, 0.0, true);
}

BxMaybeError BxInterp::feed_move(const BxPose& target) {
  const double feed = effective_feed();
  if (!(feed > 0)) return bx_error_gcode("Feed move requires a positive feed rate (F)", last_line());
  if (auto err = check_finite(target, nullptr, last_line())) return err;
  if (auto err = check_axis_limits_configured(state_.machine_pos, target, nullptr)) return err;
  update_css_spindle(target);
  if (state_.cutter_comp != 0 && !state_.tcp_active) return compensated_line(target, feed, false);
  if (comp_lead_out_next) {
    BxPose to = target;
    if (auto err = comp_lead_out(to)) return err;
    return direct_line(to, feed, false);
  }
  return direct_line(target, feed, false);
}

BxMaybeError BxInterp::direct_line(const BxPose& target, double feed, bool rapid) {
  const bool in_planner = planner_tcp();
  const double tool[3] = {-state_.tlo_offset.x, -state_.tlo_offset.y, -state_.tlo_offset.z};
  if (sink_ != nullptr) sink_->set_tcp(in_planner, tool);
  BxPose joints = target;
  if (state_.tcp_active) bx_kin_inverse(&joints, &target, tool, &kinematics);
  if (auto err = check_soft_limits(joints)) return err;
  state_.machine_pos = target;
  if (sink_ != nullptr) sink_->straight_move(in_planner ? target : joints, feed, rapid);
  clear_reentry_point();
  publish_work_offset();
  return std::nullopt;
}

BxMaybeError BxInterp::compensated_line(const BxPose& target, double feed, bool rapid) {
  if (sink_ != nullptr) sink_->set_tcp(false, kZeroVector);
  if (auto err = check_soft_limits(target)) return err;
  const BxPose previous = state_.machine_pos;
  state_.machine_pos = target;
  clear_reentry_point();
  if (auto err = comp_line(previous, target, feed, rapid)) return err;
  publish_work_offset();
  return std::nullopt;
}

BxMaybeError BxInterp::arc_move(const BxPose& end, const double offset[3], bool ccw) {
  const double feed = effective_feed();
  if (!(feed > 0)) return bx_error_gcode("Arc move requires a positive feed rate (F)", last_line());
  if (auto err = check_finite(end, offset, last_line())) return err;
  if (auto err = check_axis_limits_configured(state_.machine_pos, end, offset)) return err;
  if (state_.tcp_active &&
      (std::fabs(end.a - state_.machine_pos.a) > 1e-9 || std::fabs(end.b - state_.machine_pos.b) > 1e-9 ||
       std::fabs(end.c - state_.machine_pos.c) > 1e-9)) {
    return bx_error_gcode("G2/G3 with rotary (A/B/C) motion is not allowed under TCP (G43.4)", last_line());
  }
  update_css_spindle(end);
  if (auto err = check_arc_soft_limits(state_.machine_pos, end, offset, ccw)) return err;

  const BxPose previous = state_.machine_pos;
  state_.machine_pos = end;
  if (state_.cutter_comp != 0 && !state_.tcp_active) {
    if (sink_ != nullptr) sink_->set_tcp(false, kZeroVector);
    if (auto err = comp_arc(previous, end, offset, ccw, feed)) return err;
  } else {
    if (comp_lead_out_next) {
      // After G40 the arc starts where the last wall ended; its centre
      // stays where the program put it.
      if (auto err = comp_flush(false)) return err;
      comp_end_section();
      reentry_point = comp_left_at;
      reentry_valid = true;
    }
    const bool in_planner = planner_tcp();
    const double tool[3] = {-state_.tlo_offset.x, -state_.tlo_offset.y, -state_.tlo_offset.z};
    if (sink_ != nullptr) sink_->set_tcp(in_planner, tool);
    BxPose sent = end;
    if (state_.tcp_active && !in_planner) bx_kin_inverse(&sent, &end, tool, &kinematics);
    double centre[3] = {offset[0], offset[1], offset[2]};
    if (reentry_valid) {
      // The path was re-entered off the programmed point: the centre stays
      // where the program put it.
      centre[0] += previous.x - reentry_point.x;
      centre[1] += previous.y - reentry_point.y;
      centre[2] += previous.z - reentry_point.z;
      reentry_valid = false;
    }
    if (sink_ != nullptr) sink_->arc_move(sent, centre, ccw, state_.plane, feed);
  }
  publish_work_offset();
  return std::nullopt;
}

void BxInterp::update_css_spindle(const BxPose& target) {
  if (state_.css_active == 0 || state_.spindle_dir == kBxSpindleStopped || sink_ == nullptr) return;
  css_to_sink();
  sink_->set_spindle(0, css_rpm(target.x), state_.spindle_dir);
}

double BxInterp::css_rpm(double target_x) const {
  const double radius = std::fabs(target_x - (state_.machine_pos.x - state_.work_pos.x));
  if (radius < 1e-6) return state_.css_max_rpm > 0 ? state_.css_max_rpm : 10000.0;
  const double per_minute = state_.units == Inches ? 304.8 : 1000.0;
  const double rpm = per_minute * state_.css_surface_speed / (2 * std::numbers::pi * radius);
  return state_.css_max_rpm > 0 && rpm > state_.css_max_rpm ? state_.css_max_rpm : rpm;
}
