// A threading job in the card's terms: passes in motor units, the job
// message, the time limit and when the spindle is ready for the job.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "link/card_protocol.h"
#include "stream/threading_cycle.h"

namespace {

using namespace bxtarvik;

BxPose at(double x, double y, double z) {
  BxPose p;
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

// Passes given as {start, end, revolutions} in program units.
struct PassSpec {
  BxPose start, end;
  double revolutions;
};

BxThreadRequest job(const std::vector<PassSpec>& passes) {
  BxThreadRequest r;
  r.line = 7;
  r.rpm = 500;
  r.pass_count = static_cast<int32_t>(passes.size());
  for (size_t i = 0; i < passes.size() && i < kBxMaxThreadPasses; ++i) {
    r.passes[i].start = passes[i].start;
    r.passes[i].end = passes[i].end;
    r.passes[i].lead = 1.5;
    r.passes[i].revolutions = passes[i].revolutions;
  }
  return r;
}

// X on motor 0, Y on motor 1, Z on motor 2; 1000 counts per unit, so the
// scales are 1 and the start positions in units.
std::array<ThreadAxis, 3> mill() {
  return {ThreadAxis{0, 1.0, 5.0}, ThreadAxis{1, 1.0, 3.0}, ThreadAxis{2, 1.0, 0.0}};
}

// Two passes cutting along Z at two depths in X, the tool returning in X
// between them (a lathe-style job on X and Z).
BxThreadRequest xzJob() {
  return job({{at(5, 3, 0), at(5, 3, -10), 10},
              {at(5, 3, -10), at(4.9, 3, -10), 0.1},
              {at(4.9, 3, -10), at(4.9, 3, 0), 10}});
}

TEST(ThreadPasses, TurnsEveryPassIntoMotorUnits) {
  std::array<ThreadAxis, 3> axes = mill();
  axes[2].scale = -2.0;  // a reversed Z with twice the counts per unit
  const ThreadPlan plan = buildPasses(xzJob(), axes);
  ASSERT_TRUE(plan.ok) << plan.error;
  ASSERT_EQ(plan.count, 3);
  struct Want {
    double advance, x, z;
  };
  const Want want[] = {{2.0, 5.0, 20.0}, {1.0, 4.9, 20.0}, {2.0, 4.9, 0.0}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ThreadPass& p = plan.passes[static_cast<size_t>(i)];
    EXPECT_NEAR(p.advance, want[i].advance, 1e-9);
    EXPECT_EQ(p.motors[0], 0);
    EXPECT_EQ(p.motors[1], -1) << "Y does not move in the job";
    EXPECT_EQ(p.motors[2], 2);
    EXPECT_NEAR(p.targets[0], want[i].x, 1e-9);
    EXPECT_EQ(p.targets[1], 0.0);
    EXPECT_NEAR(p.targets[2], want[i].z, 1e-9);
  }
}

TEST(ThreadPasses, RefusesJobsTheCardCannotCut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<PassSpec> seventeen(17, PassSpec{at(0, 0, 0), at(0, 0, -1), 1});
  BxThreadRequest noPasses = job({});
  BxThreadRequest tooMany = job(seventeen);
  tooMany.pass_count = 17;
  // The second pass ends where the first did.
  BxThreadRequest still = job({{at(5, 3, 0), at(5, 3, -10), 10}, {at(5, 3, -10), at(5, 3, -10), 1}});
  BxThreadRequest laterNoRevs = job({{at(5, 3, 0), at(5, 3, -10), 10}, {at(5, 3, -10), at(5, 3, 0), 0}});
  BxThreadRequest noRevs = job({{at(5, 3, 0), at(5, 3, -10), 0}});
  BxThreadRequest nanRevs = job({{at(5, 3, 0), at(5, 3, -10), nan}});
  std::array<ThreadAxis, 3> noZ = mill();
  noZ[2].motor = -1;
  std::array<ThreadAxis, 3> badScale = mill();
  badScale[2].scale = std::numeric_limits<double>::infinity();
  const BxThreadRequest plain = job({{at(5, 3, 0), at(5, 3, -10), 10}});

  struct Case {
    const char* name;
    const BxThreadRequest& request;
    std::array<ThreadAxis, 3> axes;
    const char* error;
  };
  const Case cases[] = {
      {"no passes", noPasses, mill(), "threading: the job has no passes"},
      {"17 passes", tooMany, mill(), "threading: the job has no passes"},
      {"a pass ending at the previous target", still, mill(), "threading: a pass does not move"},
      {"a later pass without revolutions", laterNoRevs, mill(),
       "threading: a pass has no revolutions (lead or length is zero)"},
      {"zero revolutions", noRevs, mill(), "threading: a pass has no revolutions (lead or length is zero)"},
      {"revolutions not a number", nanRevs, mill(),
       "threading: a pass has no revolutions (lead or length is zero)"},
      {"moving axis without a motor", plain, noZ, "threading: no motor is mapped to the Z axis"},
      {"infinite scale", plain, badScale,
       "threading: a pass works out to a length or target that is not a finite number - check the thread "
       "moves "
       "and the axis scales"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ThreadPlan plan = buildPasses(c.request, c.axes);
    EXPECT_FALSE(plan.ok);
    EXPECT_EQ(plan.error, c.error);
  }
}

TEST(ThreadPasses, TheJobMessageHoldsEveryPassRecord) {
  const ThreadPlan plan = buildPasses(xzJob(), mill());
  ASSERT_TRUE(plan.ok);
  uint8_t bytes[24 + 80 * 16];
  std::memset(bytes, 0xAB, sizeof bytes);
  const int length = encodeThreadJob(plan, bytes, sizeof bytes);
  ASSERT_EQ(length, 24 + 80 * 3);
  EXPECT_EQ(getU32(bytes), FRAME_MAGIC);
  EXPECT_EQ(getU32(bytes + 4), msg::THREAD_JOB);
  EXPECT_EQ(getU32(bytes + 8), 1u);
  EXPECT_EQ(getU32(bytes + 12), 0u);
  EXPECT_EQ(getU32(bytes + 16), 3u);
  EXPECT_EQ(getU32(bytes + 20), 0u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* r = bytes + 24 + 80 * i;
    const ThreadPass& p = plan.passes[static_cast<size_t>(i)];
    EXPECT_EQ(getF64(r), p.advance);
    EXPECT_EQ(getI32(r + 8), 0);
    EXPECT_EQ(getI32(r + 12), -1);
    EXPECT_EQ(getI32(r + 16), 2);
    for (int b = 20; b < 32; ++b) EXPECT_EQ(r[b], 0xFF) << b;
    EXPECT_EQ(getF64(r + 32), p.targets[0]);
    EXPECT_EQ(getF64(r + 40), 0.0);
    EXPECT_EQ(getF64(r + 48), p.targets[2]);
    for (int b = 56; b < 80; ++b) EXPECT_EQ(r[b], 0) << b;
  }
  EXPECT_EQ(encodeThreadJob(plan, bytes, 24 + 80 * 2), 0) << "a buffer too small takes nothing";
}

TEST(ThreadPasses, TimeLimitFollowsTheMeasuredSpeed) {
  struct Case {
    double revolutions, measured, programmed, limit;
  };
  const Case cases[] = {
      {40, 480, 500, 20.0},   // 40 x 2 / 8 + 10
      {40, -480, 500, 20.0},  // turning counter-clockwise
      {40, 2, 600, 18.0},     // the encoder reads too little: the programmed speed
      {1, 0, 0, 130.0},       // no speed at all counts as 1 rpm
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(threadTimeLimitS(c.revolutions, c.measured, c.programmed), c.limit, 1e-9)
        << c.revolutions << " revs at " << c.measured;
  }
}

TEST(ThreadPasses, TheSpindleMustRunAtItsSpeedOrTheWaitEnds) {
  struct Case {
    double command, measured;
    bool waitOver;
    SpindleVerdict verdict;
  };
  const Case cases[] = {
      {500, 460, false, SpindleVerdict::kSend},    // within 10 %: at once
      {-500, -460, false, SpindleVerdict::kSend},  // M4
      {500, 300, false, SpindleVerdict::kWait},    // still spinning up
      {500, 300, true, SpindleVerdict::kSend},     // after 10 s at whatever it reads
      {500, 2, false, SpindleVerdict::kWait},
      {500, 2, true, SpindleVerdict::kNoSpeed},  // the encoder reads (next to) nothing
      {0.4, 0, false, SpindleVerdict::kNotOn},
      {0, 460, true, SpindleVerdict::kNotOn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spindleVerdict(c.command, c.measured, c.waitOver), c.verdict)
        << c.command << " commanded, " << c.measured << " measured, wait over " << c.waitOver;
  }
}

}  // namespace

namespace {

// The card gears the axes to the spindle with no limit of its own: a job
// whose lead times rpm drives a motor beyond its maximum is named before it
// is sent. One pass of 10 units along Z in 10 revolutions (1 unit per
// revolution), Z's motor allowed 10 units/s.
TEST(ThreadPasses, APassFasterThanItsMotorIsNamedWithItsSpeedAndLimit) {
  std::array<ThreadAxis, 3> axes = mill();
  axes[2].velocity = 10.0;
  const BxThreadRequest request = job({{at(5, 3, 0), at(5, 3, -10), 10}});
  const ThreadPlan plan = buildPasses(request, axes);
  ASSERT_TRUE(plan.ok) << plan.error;
  struct Case {
    double rpm;
    const char* text;
  };
  const Case cases[] = {
      {600, ""},  // exactly 10 units/s
      {601,
       "threading: line 7 at 601 rpm drives the Z axis (motor 2) at 10.02 units/s, above its maximum of "
       "10.00 - lower S"},
      {3000,
       "threading: line 7 at 3000 rpm drives the Z axis (motor 2) at 50.00 units/s, above its maximum "
       "of 10.00 - lower S"},
  };
  for (const Case& c : cases) EXPECT_EQ(passTooFast(plan, request, axes, c.rpm), c.text) << c.rpm;
  // A motor without a known maximum is not held to one; X stands still.
  axes[2].velocity = 0;
  axes[0].velocity = 0.001;
  EXPECT_EQ(passTooFast(plan, request, axes, 3000), "");
}

}  // namespace
