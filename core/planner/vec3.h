#pragma once
// Vector arithmetic on three-axis vectors, shared by the geometry of blends,
// arcs and kinematics.

#include <cmath>

#include "bxcore/types.h"

namespace bx::planner {

inline double dot(const BxVec3& a, const BxVec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm(const BxVec3& a) { return std::sqrt(dot(a, a)); }
inline BxVec3 cross(const BxVec3& a, const BxVec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

}  // namespace bx::planner
