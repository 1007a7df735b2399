/*
 * Builds single segments straight from poses, with no planner involved, so that tests can choose
 * the exact shape and feed. The line and arc builders set the geometry first and call
 * compute_length() last, so the length is taken from finished fields. The two checks go through
 * pose_axis over the full kBxAxisCount, so a wrong value outside x, y and z is caught too.
 */
#pragma once
// Segments built by hand for the geometry and velocity tests, and the checks
// they share.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "bxcore/types.h"
#include "planner/segment.h"

namespace bxtest {

inline BxPose at(double x, double y, double z) { return BxPose(x, y, z, 0, 0, 0, 0, 0, 0); }

inline BxTPSegment line(const BxPose& from, const BxPose& to, double feed = 600.0, double tolerance = -1.0) {
  BxTPSegment s;
  s.kind = kSegLine;
  s.motion_code = kMotionFeed;
  s.start = s.line_start = from;
  s.end = to;
  s.feed = feed;
  s.tolerance = tolerance;
  s.compute_length();
  return s;
}

inline BxTPSegment arc(const BxPose& from, const BxPose& to, BxVec3 centre_offset, bool ccw, int plane = 0,
                       double feed = 600.0, double tolerance = -1.0) {
  BxTPSegment s;
  s.kind = kSegArc;
  s.motion_code = kMotionArc;
  s.start = s.line_start = from;
  s.end = to;
  s.centre_offset = centre_offset;
  s.ccw = ccw;
  s.plane = plane;
  s.feed = feed;
  s.tolerance = tolerance;
  s.compute_length();
  return s;
}

inline bool pose_finite(const BxPose& p) {
  for (int i = 0; i < kBxAxisCount; ++i) {
    if (!std::isfinite(pose_axis(p, i))) return false;
  }
  return true;
}

inline void expect_pose_eq(const BxPose& a, const BxPose& b, double tol, const std::string& what) {
  for (int i = 0; i < kBxAxisCount; ++i)
    EXPECT_NEAR(pose_axis(a, i), pose_axis(b, i), tol) << what << " axis " << i;
}

// Advances the caller's generator, so a run repeats with the same seed. The extent must not be
// negative, or the distribution's range is invalid.
inline BxPose random_point(std::mt19937_64& rng, double extent) {
  std::uniform_real_distribution<double> u(-extent, extent);
  return at(u(rng), u(rng), u(rng));
}

}  // namespace bxtest
