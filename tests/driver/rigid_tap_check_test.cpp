// The speed plan of a rigid tap along the hole: where the slow-down starts,
// where the spindle is cut off, and when the hole is too short for the
// settings or the speed.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stream/rigid_tap_cycle.h"

namespace {

using bxtarvik::checkJob;
using bxtarvik::TapCheck;

constexpr const char* kAboveZero = "rigid tap: depth, pitch and RPM must all be above zero";
constexpr const char* kTooShallowSettings =
    "rigid tap: the hole is too shallow for the slow-down settings (Spindles/Threading/Tap tab: slow speed, "
    "time at slow speed, coast-down)";
constexpr const char* kTooShallowSpeed =
    "rigid tap: the hole is too shallow for this speed - lower S, or the slow-down settings on the "
    "Spindles/Threading/Tap tab";

// minTapRpm 100, minTapTimeS 0.5, driftRevs 0.5, decelTimeS 0.2 throughout.
TapCheck plan(double depth, double pitch, double rpm, double maxRpm) {
  return checkJob(depth, pitch, rpm, maxRpm, 100, 0.5, 0.5, 0.2);
}

TEST(RigidTapCheck, PlansTheSlowDownAlongTheHole) {
  struct Case {
    const char* name;
    double depth, rpm, maxRpm;
    double wantRpm, slowAt, cutOff;
    bool lowered;
  };
  const Case cases[] = {
      // slowDist 0.8333 + decelDist 1.1667 + drift 0.5 = 2.5 of 10.
      {"deep hole", 10, 600, 0, 600, 0.75, 0.95, false},
      {"spindle maximum equal to the speed", 10, 600, 600, 600, 0.75, 0.95, false},
      // decelDist shrinks to 0.6667: |0.6667 / 0.2 x 120 - 100| = 300.
      {"short hole lowers the speed", 2, 600, 0, 300, 0.0, 0.75, true},
      // The maximum caps the speed; decel time stays 0.2 x 400 / 400.
      {"speed above the spindle maximum", 10, 600, 500, 500, 0.76667, 0.95, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TapCheck r = plan(c.depth, 1.0, c.rpm, c.maxRpm);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NEAR(r.rpm, c.wantRpm, 1e-6);
    EXPECT_NEAR(r.slowAt, c.slowAt, 1e-4);
    EXPECT_NEAR(r.cutOff, c.cutOff, 1e-9);
    EXPECT_EQ(r.lowered, c.lowered);
  }
}

TEST(RigidTapCheck, RefusesWhatCannotBeTapped) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double depth, pitch, rpm;
    const char* error;  // null: "not a finite number"
  };
  const Case cases[] = {
      {"zero depth", 0, 1, 600, kAboveZero},
      {"negative pitch", 10, -1, 600, kAboveZero},
      {"zero speed", 10, 1, 0, kAboveZero},
      // The lowered speed, 60, would fall under the slow speed 100.
      {"too shallow for the speed", 1.4, 1, 600, kTooShallowSpeed},
      // Slow distance and drift alone are longer than the hole.
      {"too shallow for the settings", 1.0, 1, 600, kTooShallowSettings},
      {"infinite depth", inf, 1, 600, nullptr},
      {"pitch not a number", 10, nan, 600, nullptr},
      {"infinite speed", 10, 1, inf, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TapCheck r = plan(c.depth, c.pitch, c.rpm, 0);
    EXPECT_FALSE(r.ok);
    if (c.error != nullptr) {
      EXPECT_EQ(r.error, c.error);
    } else {
      EXPECT_NE(r.error.find("not a finite number"), std::string::npos) << r.error;
    }
  }
}

}  // namespace
