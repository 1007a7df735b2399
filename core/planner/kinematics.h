#pragma once
// Vector helpers of the five-axis transforms, shared with the kinematics
// loader, and the frames poses are given in. The transforms themselves are
// the bx_kin_ entry points of bxcore/kinematics.h.

#include "bxcore/kinematics.h"
#include "bxcore/types.h"

// Pose index of an axis letter: X 0, Y 1, Z 2, A 3, B 4, C 5, U 6, V 7, W 8,
// any other -1.
int kin_axis_index(char letter) noexcept;

// v turned about the unit direction axis by degrees (right-hand rule).
BxVec3 kin_rotate(const double axis[3], double degrees, const BxVec3& v) noexcept;

// R1(a1) (R2(a2) v + pivot2_offset) + pivot1_offset: where the head puts the
// tip relative to the controlled point.
BxVec3 kin_head_offset(const BxKinematics& kin, const BxVec3& v, double a1, double a2) noexcept;

// True when direction is parallel or anti-parallel to Z (false when it has no
// length).
bool kin_axis_is_vertical(const double direction[3]) noexcept;

// out = v / |v| unless |v| is below min_length (then false and out untouched).
bool normalize_direction(const double v[3], double out[3], double min_length) noexcept;

// Unit direction of the tool (from spindle to tip) in work coordinates for the
// two rotary angles: the forward transform's image of (0, 0, -1). The layout
// must have a type other than none.
BxVec3 kin_tool_direction(const BxKinematics& kin, double a1, double a2) noexcept;

// What a pose stands for: the tool tip under tool-centre-point control (for
// the tool vector it was worked out with), else the joints themselves. Two
// frames without tool-centre-point control are the same whatever their tool
// vectors.
struct BxKinFrame {
  bool tcp = false;
  BxVec3 tool_vector{};

  bool operator==(const BxKinFrame& o) const noexcept {
    return tcp == o.tcp && (!tcp || tool_vector == o.tool_vector);
  }
};

// The pose p, given in frame from, given in frame to: the same joints, taken
// through the forward transform when to is a tip's.
BxPose kin_reframe(const BxPose& p, const BxKinFrame& from, const BxKinFrame& to,
                   const BxKinematics& kin) noexcept;
