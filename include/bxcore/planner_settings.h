#pragma once
// The planner's settings records: planner limits (BxTPConfig), one axis
// (BxAxisConfig) and one motor-map entry (BxMotorMap). The configuration
// loaders and hosts fill them; they pass by value and pointer across the
// library boundary, so their layout is fixed. Plain records with the defaults
// a fresh one carries; validation happens where they are loaded or applied.

#include <cstdint>

struct BxTPConfig {
  double max_velocity = 0.0;         // units/s; times 60 is the rapid feed
  double max_accel = 0.0;            // units/s^2
  double junction_deviation = 0.01;  // corner deviation of the look-ahead
  double rotary_feed = 0.0;          // feed for pure rotary moves
  int32_t queue_depth = 4096;        // carried only; the planner sizes by lookahead_segments
  bool enable_blend_arcs = true;
  bool enable_overlap_blend = true;
  int32_t lookahead_segments = 256;  // clamped to 8..1024: queue and segment window
  bool laser_mode = false;
  double laser_max_power = 1000.0;
  double max_rpm = 0.0;  // spindle maximum
  double min_rpm = 0.0;  // spindle minimum
};

// One per axis 0..8 (X Y Z A B C U V W).
struct BxAxisConfig {
  int32_t axis_idx = -1;  // -1: not configured
  double counts_per_unit = 1.0;
  double max_velocity = 0.0;  // 0 or less: unset
  double max_accel = 0.0;     // 0 or less: unset
  double min_limit = 0.0;
  double max_limit = 0.0;
};

// One motor following one axis; several motors may follow the same axis.
struct BxMotorMap {
  int32_t motor_idx = 0;  // 0..23
  int32_t axis_idx = 0;   // 0..8
  bool is_master = true;
  double scale = 1.0;
  double offset = 0.0;
  bool reverse_direction = false;
  double counts_per_unit = 1.0;
  double velocity = 0.0;      // 0: no motor limit
  double acceleration = 0.0;  // 0: no motor limit
};

constexpr int kBxMotorCount = 24;
constexpr int kBxMinQueueDepth = 8;
constexpr int kBxMaxQueueDepth = 1024;

// The queue and segment window depth for a requested depth.
inline int32_t bx_clamp_queue_depth(int32_t depth) {
  return depth < kBxMinQueueDepth ? kBxMinQueueDepth : depth > kBxMaxQueueDepth ? kBxMaxQueueDepth : depth;
}
