// Hosts build the planner's settings records from the public header's copy;
// the library reads them with its own definition. Both must agree field by
// field, in offset, type and default value.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "planner/planner_config.h"

// The host's view: the public header as a program outside the core sees it.
#undef BXCORE_BUILDING
namespace host_view {
#include "bxcore/planner_settings.h"
}  // namespace host_view

#include <gtest/gtest.h>

namespace {

// The global ::Record comes from the core's own header and host_view::Record from the public one,
// so a wrong pairing stops the build, with #Record "::" #field naming the field. The last
// assertion has no semicolon because the use supplies it. The two namespaces make distinct types,
// so a field whose own type is declared in the public header would fail is_same_v even if both
// copies match.
#define BX_SAME_FIELD(Record, field)                                                                   \
  static_assert(offsetof(host_view::Record, field) == offsetof(::Record, field), #Record "::" #field); \
  static_assert(std::is_same_v<decltype(host_view::Record::field), decltype(::Record::field)>,         \
                #Record "::" #field)

// Equal sizes catch a field appended to one copy, but one that fits into tail padding leaves the
// size unchanged. A new field therefore needs its own line here and in the test below.
static_assert(sizeof(host_view::BxTPConfig) == sizeof(BxTPConfig));
BX_SAME_FIELD(BxTPConfig, max_velocity);
BX_SAME_FIELD(BxTPConfig, max_accel);
BX_SAME_FIELD(BxTPConfig, junction_deviation);
BX_SAME_FIELD(BxTPConfig, rotary_feed);
BX_SAME_FIELD(BxTPConfig, queue_depth);
BX_SAME_FIELD(BxTPConfig, enable_blend_arcs);
BX_SAME_FIELD(BxTPConfig, enable_overlap_blend);
BX_SAME_FIELD(BxTPConfig, lookahead_segments);
BX_SAME_FIELD(BxTPConfig, laser_mode);
BX_SAME_FIELD(BxTPConfig, laser_max_power);
BX_SAME_FIELD(BxTPConfig, max_rpm);
BX_SAME_FIELD(BxTPConfig, min_rpm);

static_assert(sizeof(host_view::BxAxisConfig) == sizeof(BxAxisConfig));
BX_SAME_FIELD(BxAxisConfig, axis_idx);
BX_SAME_FIELD(BxAxisConfig, counts_per_unit);
BX_SAME_FIELD(BxAxisConfig, max_velocity);
BX_SAME_FIELD(BxAxisConfig, max_accel);
BX_SAME_FIELD(BxAxisConfig, min_limit);
BX_SAME_FIELD(BxAxisConfig, max_limit);

// Swapping two neighbours of the same type in one copy keeps the size and both types; only the
// offsetof comparison notices it.
static_assert(sizeof(host_view::BxMotorMap) == sizeof(BxMotorMap));
BX_SAME_FIELD(BxMotorMap, motor_idx);
BX_SAME_FIELD(BxMotorMap, axis_idx);
BX_SAME_FIELD(BxMotorMap, is_master);
BX_SAME_FIELD(BxMotorMap, scale);
BX_SAME_FIELD(BxMotorMap, offset);
BX_SAME_FIELD(BxMotorMap, reverse_direction);
BX_SAME_FIELD(BxMotorMap, counts_per_unit);
BX_SAME_FIELD(BxMotorMap, velocity);
BX_SAME_FIELD(BxMotorMap, acceleration);

static_assert(host_view::kBxMotorCount == kBxMotorCount);

// Layout checks cannot see default values, so these are compared at run time. A const object
// without an initializer compiles only if the record's members have defaults or it has its own
// default constructor.
TEST(SettingsRecords, HostAndCoreStartFromTheSameDefaults) {
  const host_view::BxTPConfig h;
  const BxTPConfig c;
  // Exact equality suits these values, since no arithmetic touches them. EXPECT_EQ carries on
  // after a mismatch, so one run reports every field that differs.
  EXPECT_EQ(h.max_velocity, c.max_velocity);
  EXPECT_EQ(h.max_accel, c.max_accel);
  EXPECT_EQ(h.junction_deviation, c.junction_deviation);
  EXPECT_EQ(h.rotary_feed, c.rotary_feed);
  EXPECT_EQ(h.queue_depth, c.queue_depth);
  EXPECT_EQ(h.enable_blend_arcs, c.enable_blend_arcs);
  EXPECT_EQ(h.enable_overlap_blend, c.enable_overlap_blend);
  EXPECT_EQ(h.lookahead_segments, c.lookahead_segments);
  EXPECT_EQ(h.laser_mode, c.laser_mode);
  EXPECT_EQ(h.laser_max_power, c.laser_max_power);
  EXPECT_EQ(h.max_rpm, c.max_rpm);
  EXPECT_EQ(h.min_rpm, c.min_rpm);

  const host_view::BxAxisConfig ha;
  const BxAxisConfig ca;
  EXPECT_EQ(ha.axis_idx, ca.axis_idx);
  EXPECT_EQ(ha.counts_per_unit, ca.counts_per_unit);
  EXPECT_EQ(ha.max_velocity, ca.max_velocity);
  EXPECT_EQ(ha.max_accel, ca.max_accel);
  // An infinite limit would compare equal to itself here, but a NaN default would fail even when
  // both copies have it.
  EXPECT_EQ(ha.min_limit, ca.min_limit);
  EXPECT_EQ(ha.max_limit, ca.max_limit);

  const host_view::BxMotorMap hm;
  const BxMotorMap cm;
  EXPECT_EQ(hm.motor_idx, cm.motor_idx);
  EXPECT_EQ(hm.axis_idx, cm.axis_idx);
  EXPECT_EQ(hm.is_master, cm.is_master);
  EXPECT_EQ(hm.scale, cm.scale);
  EXPECT_EQ(hm.offset, cm.offset);
  EXPECT_EQ(hm.reverse_direction, cm.reverse_direction);
  EXPECT_EQ(hm.counts_per_unit, cm.counts_per_unit);
  EXPECT_EQ(hm.velocity, cm.velocity);
  EXPECT_EQ(hm.acceleration, cm.acceleration);
}

}  // namespace
