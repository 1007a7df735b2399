// Handlers of the program transforms: polar coordinates (G15/G16), scaling
// (G50/G51), rotation (G68/G69), the tilted work plane (G68.2/G68.3) and the
// refused macro calls G65 to G67.

#include <cmath>
#include <numbers>

#include "interp/g_code_sets.h"
#include "interp/handler_support.h"
#include "interp/interp.h"

using bx::interp::g_code_of;
using bx::interp::kTransformCodes;
using bx::interp::rotary_index;
using bx::interp::unit_factor;

namespace {

BxVec3 to_vec(const double v[3]) { return BxVec3{v[0], v[1], v[2]}; }

}  // namespace

// Codes take effect in the order they are written. "G69 G68.2" ends the rotation before
// tilt_plane_by_angles checks for one, while the reverse order can be refused. An error returns at
// once and leaves the codes before it applied.
BxMaybeError BxInterp::handle_transforms(const BxBlock& b) {
  if (!b.may_have_g(kTransformCodes)) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    // The cases are G numbers times ten, which gives the decimal codes whole numbers of their own:
    // G68 is 680 and G68.2 is 682.
    switch (g_code_of(w.value)) {
      case 150:
        state_.polar_active = false;
        break;
      case 160:
        state_.polar_active = true;
        state_.polar_origin = state_.work_pos;
        break;
      case 500:
        // G50 ends scaling only in dialect 1; in other dialects this handler leaves the scaling
        // state alone.
        if (config_.dialect == 1) {
          state_.scaling_active = false;
          state_.scale_x = state_.scale_y = state_.scale_z = 1.0;
        }
        break;
      case 510:
        start_scaling(b);
        break;
      case 650:
      case 660:
      case 670:
        return bx_error_gcode(
            "G65/G66/G67 macro calls are not supported \u2014 use an O-word subroutine (o<n> call) or M98",
            b.line);
      case 680:
        start_rotation(b);
        break;
      case 682:
        if (auto err = tilt_plane_by_angles(b)) return err;
        break;
      case 683:
        tilt_plane_to_tool();
        break;
      case 690:
        // G69 falls back to the plate angle about the origin rather than to no rotation, the same
        // state that apply_plate_angle sets. Rotation is off afterwards only when that angle is
        // practically zero.
        state_.rotation_centre = BxPose();
        state_.rotation_angle = last_plate_angle;
        state_.rotation_active = std::fabs(last_plate_angle) > 1e-9;
        state_.tilted_active = false;
        state_.tilted_matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

void BxInterp::start_scaling(const BxBlock& b) {
  const double u = unit_factor(state_);
  // The centre starts as the current work position, and each axis word replaces just its own
  // coordinate. Only these lengths take the unit factor; the scale factors are plain ratios.
  state_.scaling_centre = state_.work_pos;
  if (const BxWord* x = b.first('X')) state_.scaling_centre.x = x->value * u;
  if (const BxWord* y = b.first('Y')) state_.scaling_centre.y = y->value * u;
  if (const BxWord* z = b.first('Z')) state_.scaling_centre.z = z->value * u;
  const double p = b.value_or('P', 0.0);
  // P0 counts as no P, because a common factor of 0 would fold all three axes onto the centre. "P2
  // K1" scales X and Y by 2 and leaves Z at 1.
  const double fallback = p != 0 ? p : 1.0;
  state_.scale_x = b.value_or('I', fallback);
  state_.scale_y = b.value_or('J', fallback);
  state_.scale_z = b.value_or('K', fallback);
  state_.scaling_active = state_.scale_x != 1.0 || state_.scale_y != 1.0 || state_.scale_z != 1.0;
}

void BxInterp::start_rotation(const BxBlock& b) {
  const double u = unit_factor(state_);
  // Only X and Y can be given, so the centre's Z stays at the current position.
  // apply_program_transform uses that Z when the plane is G18 or G19.
  state_.rotation_centre = state_.work_pos;
  if (const BxWord* x = b.first('X')) state_.rotation_centre.x = x->value * u;
  if (const BxWord* y = b.first('Y')) state_.rotation_centre.y = y->value * u;
  state_.rotation_angle = b.value_or('R', 0.0);
  state_.rotation_active = std::fabs(state_.rotation_angle) > 1e-9;
}

BxMaybeError BxInterp::tilt_plane_by_angles(const BxBlock& b) {
  // Checked before any state is written, so a refused block leaves the earlier tilt in place.
  if (state_.rotation_active) {
    return bx_error_gcode("G68.2 cannot combine with G68 in-plane rotation (G69 first)", b.line);
  }
  const double u = unit_factor(state_);
  state_.tilted_origin = state_.work_pos;
  if (const BxWord* x = b.first('X')) state_.tilted_origin.x = x->value * u;
  if (const BxWord* y = b.first('Y')) state_.tilted_origin.y = y->value * u;
  if (const BxWord* z = b.first('Z')) state_.tilted_origin.z = z->value * u;
  const double al = b.value_or('I', 0.0) * std::numbers::pi / 180.0;
  const double be = b.value_or('J', 0.0) * std::numbers::pi / 180.0;
  const double ga = b.value_or('K', 0.0) * std::numbers::pi / 180.0;
  // Missing angles count as 0, and three zeros give the identity. With J90 alone cb is 0 and sb is
  // 1, so the rows become 1 0 0, 0 0 -1 and 0 1 0; the third column, the plane's normal, points
  // along -Y.
  const double ca = std::cos(al), sa = std::sin(al), cb = std::cos(be), sb = std::sin(be);
  const double cg = std::cos(ga), sg = std::sin(ga);
  // Rz(alpha) Rx(beta) Rz(gamma), row by row.
  state_.tilted_matrix = {cg * ca - sg * cb * sa,
                          -sg * ca - cg * cb * sa,
                          sb * sa,
                          cg * sa + sg * cb * ca,
                          cg * cb * ca - sg * sa,
                          -sb * ca,
                          sg * sb,
                          cg * sb,
                          cb};
  state_.tilted_active = true;
  return std::nullopt;
}

// G68.3: the plane square to the tool as the rotary axes hold it now.
void BxInterp::tilt_plane_to_tool() {
  state_.tilted_origin = state_.work_pos;
  if (kinematics.type == kBxKinNone) return;
  const int r1 = rotary_index(kinematics.rot1_axis), r2 = rotary_index(kinematics.rot2_axis);
  // The tool direction starts along +Z and is turned by the second rotary axis, then by the first;
  // swapping the two turns gives another direction when both are off zero. If either axis has no
  // valid index it stays +Z, and the matrix below comes out as the identity.
  BxVec3 t{0.0, 0.0, 1.0};
  if (r1 >= 0 && r2 >= 0) {
    t = rotate_about_axis(to_vec(kinematics.rot2_dir), pose_axis(state_.machine_pos, r2), t);
    t = rotate_about_axis(to_vec(kinematics.rot1_dir), pose_axis(state_.machine_pos, r1), t);
  }
  // This is the machine X axis with its part along the tool removed, which makes it square to t.
  // It shrinks to nothing when the tool lies along X, so Y is used there instead of dividing by a
  // length near zero.
  BxVec3 x{1.0 - t[0] * t[0], -t[0] * t[1], -t[0] * t[2]};
  const double len = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  if (len < 1e-12) {
    x = {0.0, 1.0, 0.0};
  } else {
    for (double& v : x) v /= len;
  }
  // The cross product of t and x, in that order, makes x, y, t a right-handed frame. The three
  // become the columns of the matrix, which is stored row by row as in tilt_plane_by_angles.
  const BxVec3 y{t[1] * x[2] - t[2] * x[1], t[2] * x[0] - t[0] * x[2], t[0] * x[1] - t[1] * x[0]};
  state_.tilted_matrix = {x[0], y[0], t[0], x[1], y[1], t[1], x[2], y[2], t[2]};
  state_.tilted_active = true;
}
