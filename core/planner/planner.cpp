// Construction, settings and the small text queues of the planner.

#include "planner/planner.h"

#include "io/io_catalogue.h"
#include "plasma/plasma_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The pose has to be worked out before it is copied: plan_from_joints runs on exec_.pose first,
// then the jog pose and the published pose take the result, so all three agree before the first
// move.
BxTP::BxTP(const BxTPConfig& config) : config_(config), cycle_config_(config) {
  queue_depth_ = bx_clamp_queue_depth(config.lookahead_segments);
  max_velocity_.store(config.max_velocity);
  max_accel_.store(config.max_accel);
  laser_mode_.store(config.laser_mode);
  laser_max_power_.store(config.laser_max_power);
  exec_.pose = BxPose();
  plan_from_joints(exec_.pose);
  exec_.jog_pose = exec_.pose;
  published_pose_.store(exec_.pose);
  // Axes count as referenced until set_axis_referenced says otherwise.
  for (auto& r : axis_referenced_) r.store(true);
  last_fault_.reserve(256);  // the cycle writes its faults without allocating
  create_catalogue_and_process_state();
  spindle_out_.max_rpm.store(config.max_rpm);
  spindle_out_.min_rpm.store(config.min_rpm);
}

BxTP::~BxTP() {
  // Nobody may be left waiting on a promise this object owns.
  abort_motion(true);
}

// Settings change together under queue_mutex_, so config() cannot return a half-written struct.
// The stored config_ keeps the lookahead as given; only queue_depth_ is clamped.
void BxTP::update_config(const BxTPConfig& config) {
  {
    std::lock_guard lock(queue_mutex_);
    config_ = config;
    max_velocity_.store(config.max_velocity);
    max_accel_.store(config.max_accel);
    laser_mode_.store(config.laser_mode);
    laser_max_power_.store(config.laser_max_power);
    spindle_out_.max_rpm.store(config.max_rpm);
    spindle_out_.min_rpm.store(config.min_rpm);
    queue_depth_ = bx_clamp_queue_depth(config.lookahead_segments);
    // Segments already planned were worked out with the old limits, so they are flagged for
    // replanning.
    replan_request_.store(true, std::memory_order_release);
  }
  // Woken after the lock is released, so a producer does not wake only to block on queue_mutex_. A
  // deeper queue may now have room for it.
  wake_producers();
}

BxTPConfig BxTP::config() const {
  std::lock_guard lock(queue_mutex_);
  return config_;
}

void BxTP::set_queue_depth(int depth) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_depth_ = bx_clamp_queue_depth(depth);
  }
  wake_producers();
}

int BxTP::queue_depth() const {
  std::lock_guard lock(queue_mutex_);
  return queue_depth_;
}

// The setting goes into own_axes_, and refresh_axis_limits derives the effective axes_ entry from
// it. An index out of range is dropped silently.
void BxTP::add_axis_config(const BxAxisConfig& axis) {
  if (axis.axis_idx < 0 || axis.axis_idx >= kBxAxisCount) return;
  own_axes_[static_cast<size_t>(axis.axis_idx)] = axis;
  refresh_axis_limits();
}

// Returns the effective limits, after the motors have capped them, which can be lower than what
// add_axis_config was given.
BxAxisConfig BxTP::axis_config(int axis) const {
  if (axis < 0 || axis >= kBxAxisCount) return BxAxisConfig{};
  return axes_[static_cast<size_t>(axis)];
}

// Finds how far from zero the axis can go before one of its motors passes kBxMaxMotorCounts; the
// tightest motor decides. If that limit were 1000000, a motor with scale 2, 1000 counts per unit
// and offset 50 would give (1000000 - 50000) / 2000 = 475. An axis without motors gets the count
// limit itself.
double BxTP::axis_reach(int axis) const {
  double reach = kBxMaxMotorCounts;
  for (const BxMotorMap& m : motor_map_) {
    if (m.axis_idx != axis) continue;
    const double per_unit = std::fabs(m.scale * m.counts_per_unit);
    if (!(per_unit > 0.0)) continue;  // the motor does not follow the axis
    // The offset uses up part of the count range. Taking its absolute value makes the reach hold
    // in both directions.
    reach = std::min(reach, (kBxMaxMotorCounts - std::fabs(m.offset * m.counts_per_unit)) / per_unit);
  }
  return reach;
}

void BxTP::add_motor_map(const BxMotorMap& entry) {
  if (entry.motor_idx < 0 || entry.motor_idx >= kBxMotorCount || entry.axis_idx < 0 ||
      entry.axis_idx >= kBxAxisCount) {
    std::fprintf(
        stderr,
        "[bxcore] motor map entry rejected: motor_idx=%d axis_idx=%d (motor must be 0-23, axis 0-8)\n",
        entry.motor_idx, entry.axis_idx);
    return;
  }
  // One axis may have several entries; the limits and the reach take the tightest of them.
  motor_map_.push_back(entry);
  refresh_axis_limits();
}

void BxTP::clear_motor_map() { motor_map_.clear(); }

namespace {

// What one motor allows its axis, per second (squared): the motor moves
// |scale| of its units for each unit of the axis. 0: no limit (none set, or
// the motor does not follow the axis).
double motor_bound(double motor_limit, double scale) {
  const double per_unit = std::fabs(scale);
  // Written as !(x > 0.0) so that NaN is also treated as no limit.
  if (!(motor_limit > 0.0) || !(per_unit > 0.0) || !std::isfinite(per_unit)) return 0.0;
  // The sign of the scale does not matter: a limit of 100 with scale -2 allows the axis 50.
  return motor_limit / per_unit;
}

// Zero, negative and NaN mean "not set" and lose to a positive value: (0, 50) gives 50, and so
// does (80, 50).
double lowest_positive(double a, double b) {
  if (!(a > 0.0)) return b;
  if (!(b > 0.0)) return a;
  return std::min(a, b);
}

}  // namespace

// Rebuilds axes_ from own_axes_, the motor map and the global limits. Each value is chosen first,
// then capped by what the motors allow. An axis set to 200 whose motor does 100 at scale 2 ends at
// 50; at scale 0.25 the motor allows 400, so 200 stays.
void BxTP::refresh_axis_limits() {
  const double global_v = max_velocity_.load(), global_a = max_accel_.load();
  for (int axis = 0; axis < kBxAxisCount; ++axis) {
    double v = 0.0, a = 0.0;              // the slowest motor's own figures
    double bound_v = 0.0, bound_a = 0.0;  // what the slowest motor allows the axis
    for (const BxMotorMap& m : motor_map_) {
      if (m.axis_idx != axis) continue;
      if (m.velocity > 0.0 && (v == 0.0 || m.velocity < v)) v = m.velocity;
      if (m.acceleration > 0.0 && (a == 0.0 || m.acceleration < a)) a = m.acceleration;
      bound_v = lowest_positive(bound_v, motor_bound(m.velocity, m.scale));
      bound_a = lowest_positive(bound_a, motor_bound(m.acceleration, m.scale));
    }
    BxAxisConfig& own = own_axes_[static_cast<size_t>(axis)];
    // Without a setting of its own, the axis takes its slowest motor's figure, and the global
    // limit if no motor has one.
    if (!(own.max_velocity > 0.0)) own.max_velocity = v > 0.0 ? v : global_v;
    if (!(own.max_accel > 0.0)) own.max_accel = a > 0.0 ? a : global_a;
    // A motor slower than its axis's setting would be driven past its speed.
    BxAxisConfig& cfg = axes_[static_cast<size_t>(axis)];
    cfg = own;
    cfg.max_velocity = lowest_positive(own.max_velocity, bound_v);
    cfg.max_accel = lowest_positive(own.max_accel, bound_a);
  }
  // Planned segments keep caps worked out from the axis limits.
  replan_request_.store(true, std::memory_order_release);
}

// A global limit is enough to stand in for a missing axis limit, but velocity and acceleration
// must both be covered.
bool BxTP::axis_has_limits(int axis) const {
  if (axis < 0 || axis >= kBxAxisCount) return false;
  const BxAxisConfig& cfg = axes_[static_cast<size_t>(axis)];
  return (cfg.max_velocity > 0.0 || max_velocity_.load() > 0.0) &&
         (cfg.max_accel > 0.0 || max_accel_.load() > 0.0);
}

void BxTP::set_axis_referenced(int axis, bool on) {
  if (axis >= 0 && axis < kBxAxisCount) axis_referenced_[static_cast<size_t>(axis)].store(on);
}

bool BxTP::axis_referenced(int axis) const {
  // An index out of range reads as referenced, so an axis that does not exist is not reported as
  // unreferenced.
  return axis < 0 || axis >= kBxAxisCount || axis_referenced_[static_cast<size_t>(axis)].load();
}

bool BxTP::set_cycle_time(double seconds) {
  // A rejected value leaves the previous cycle time in force.
  if (!std::isfinite(seconds) || seconds <= 0.0) return false;
  cycle_time_.store(seconds);
  return true;
}

void BxTP::post_notice(const std::string& text) {
  std::lock_guard lock(notice_mutex_);
  // When the queue is full the oldest notice gives way, so the queue stays bounded and the newest
  // text is kept.
  if (notices_.size() >= kMaxNotices) notices_.pop_front();
  notices_.push_back(text);
}

void BxTP::set_config_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  config_path_ = path;
}

std::string BxTP::config_path() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return config_path_;
}

bool BxTP::take_notice(std::string* text) {
  std::lock_guard lock(notice_mutex_);
  if (notices_.empty()) return false;
  // With a null pointer the notice is still removed, just not delivered.
  if (text) *text = std::move(notices_.front());
  notices_.pop_front();
  return true;
}

std::string BxTP::last_fault() const {
  std::lock_guard lock(text_mutex_);
  return last_fault_;
}

BxPose BxTP::work_offset() const {
  // While segments are planned, the published offset answers; the modal one is used only once the
  // count reaches zero.
  if (planned_count_.load(std::memory_order_acquire) != 0) return published_work_offset_.load();
  std::lock_guard lock(modal_mutex_);
  return modal_.work_offset;
}

double BxTP::dwell_remaining() const {
  // The spin-up wait is counted in cycles, so it is turned into seconds before the comparison: 500
  // cycles of 0.001 s are 0.5 s. The longer wait is reported, not the sum, so 0.5 s against a
  // dwell of 0.2 s gives 0.5.
  const double spinup = spinup_wait_.load(std::memory_order_relaxed) * cycle_time();
  return std::max(dwell_remaining_.load(std::memory_order_relaxed), spinup);
}

// Null pointers are skipped. The counters are read one by one, so they may not belong to the same
// instant while the cycle is running.
void BxTP::starvation_stats(uint64_t* total, uint32_t* episodes, uint32_t* longest) const {
  if (total) *total = starved_total_.load(std::memory_order_relaxed);
  if (episodes) *episodes = starved_episodes_.load(std::memory_order_relaxed);
  if (longest) *longest = starved_longest_.load(std::memory_order_relaxed);
}

void BxTP::starvation_reset() {
  starved_total_.store(0, std::memory_order_relaxed);
  starved_episodes_.store(0, std::memory_order_relaxed);
  starved_longest_.store(0, std::memory_order_relaxed);
}

BxTPModal BxTP::modal() const {
  std::lock_guard lock(modal_mutex_);
  return modal_;
}
