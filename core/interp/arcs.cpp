// The centre of a G2/G3 arc, from a radius (R) or from centre words (I, J,
// K, relative or absolute), and the check that the centre is as far from the
// end as from the start. The offset runs from the start to the centre, in
// machine millimetres.

#include <cmath>
#include <numbers>

#include "interp/handler_support.h"
#include "interp/interp.h"
#include "interp/numeric.h"

using bx::interp::concat;
using bx::interp::cut_to_buffer;
using bx::interp::fixed_text;
using bx::interp::plane_axes;

namespace {

// How far (mm) half the chord may pass an R-form radius for the arc to be
// taken as a half circle.
constexpr double kHalfCircleSlack = 0.002;

double scale_of(const BxInterpState& s, int axis) {
  return axis == 0 ? s.scale_x : axis == 1 ? s.scale_y : s.scale_z;
}

}  // namespace

BxMaybeError BxInterp::arc_offset(const BxBlock& b, const BxPose& target, bool& ccw, double offset[3]) {
  const double u = state_.units == Inches ? kBxMmPerInch : 1.0;
  int f = 0, s = 1, n = 2;
  plane_axes(state_.plane, f, s, n);
  offset[0] = offset[1] = offset[2] = 0.0;

  if (const BxWord* r_word = b.first('R')) {
    double r = r_word->value * u;
    if (state_.scaling_active) r *= std::fabs(state_.scale_x);
    const double d = pose_axis(target, f) - pose_axis(state_.machine_pos, f);
    const double e = pose_axis(target, s) - pose_axis(state_.machine_pos, s);
    const double c2 = d * d + e * e;
    if (c2 < 1e-12) return bx_error_gcode("G2/G3 R: start and end points coincide", b.line);
    double h = 4 * r * r - c2;
    // A chord longer than the diameter by no more than the slack is a half
    // circle: R written as half a chord whose ends are rounded (or summed
    // in binary) would otherwise be refused for a hair's breadth.
    if (h < 0 && std::sqrt(c2) / 2 - std::fabs(r) <= kHalfCircleSlack) h = 0;
    if (h < 0) return bx_error_gcode("G2/G3 R: radius too small for the move", b.line);
    double q = std::sqrt(h) / std::sqrt(c2);
    if (!ccw) q = -q;
    if (r < 0) q = -q;
    offset[f] = (d - q * e) / 2;
    offset[s] = (q * d + e) / 2;
    return std::nullopt;
  }

  static constexpr char kCentreLetters[3] = {'I', 'J', 'K'};
  const char letter_f = kCentreLetters[f], letter_s = kCentreLetters[s];
  if (!b.has_word(letter_f) && !b.has_word(letter_s)) {
    const char* letters = state_.plane == 1 ? "I/K" : state_.plane == 2 ? "J/K" : "I/J";
    return bx_error_gcode(
        concat({"G2/G3 needs an arc centre (", letters,
                ") or a radius (R) - this line has neither. If the arc was meant to be modal "
                "from an earlier line, that line's G2/G3 is not in effect here"}),
        b.line);
  }
  const double i = b.value_or('I', 0.0) * u, j = b.value_or('J', 0.0) * u, k = b.value_or('K', 0.0) * u;
  if (state_.arc_distance_mode == 0) {
    offset[0] = i, offset[1] = j, offset[2] = k;
    if (state_.scaling_active) {
      offset[0] *= state_.scale_x;
      offset[1] *= state_.scale_y;
      offset[2] *= state_.scale_z;
    }
    if (state_.rotation_active) {
      const double a = state_.rotation_angle * std::numbers::pi / 180.0;
      const double first = offset[f], second = offset[s];
      offset[f] = first * std::cos(a) - second * std::sin(a);
      offset[s] = second * std::cos(a) + first * std::sin(a);
    }
  } else {
    BxPose centre;
    centre.x = i, centre.y = j, centre.z = k;
    apply_program_transform(centre);
    centre = work_to_machine(state_, centre);
    for (int a = 0; a < 3; ++a) offset[a] = pose_axis(centre, a) - pose_axis(state_.machine_pos, a);
    offset[n] = 0.0;
  }
  // A mirror in one of the plane's axes turns the arc the other way.
  if (state_.scaling_active && (scale_of(state_, f) < 0) != (scale_of(state_, s) < 0)) ccw = !ccw;
  return check_arc_centre(target, offset, b.line);
}

BxMaybeError BxInterp::check_arc_centre(const BxPose& end, const double offset[3], int32_t line) const {
  int f = 0, s = 1, n = 2;
  plane_axes(state_.plane, f, s, n);
  const double rs = std::hypot(offset[f], offset[s]);
  const double re = std::hypot(pose_axis(end, f) - pose_axis(state_.machine_pos, f) - offset[f],
                               pose_axis(end, s) - pose_axis(state_.machine_pos, s) - offset[s]);
  // The slack keeps a difference of exactly 0.05 on the passing side after
  // rounding.
  if (std::fabs(rs - re) <= 0.05 + 1e-12) return std::nullopt;
  const bool inches = state_.units == Inches;
  const int decimals = inches ? 4 : 3;
  const double scale = inches ? 1.0 / kBxMmPerInch : 1.0;
  const char* unit = inches ? "in" : "mm";
  return bx_error_gcode(
      cut_to_buffer(
          concat({"Arc centre is ", fixed_text(rs * scale, decimals), " ", unit, " from the start but ",
                  fixed_text(re * scale, decimals), " ", unit,
                  " from the end. A G2/G3 centre must be the same distance from both ends: check I/J/K, "
                  "or use R"}),
          320),
      line);
}
