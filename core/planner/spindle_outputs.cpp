// The program's spindle and coolant state turned into output signals and
// spindle-role aux motor speeds. Everything here runs on the per-cycle
// thread: outputs are written only on change, through the catalogue's
// lock-free signal operations, and on/off signals honour active-low wiring.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "io/io_catalogue.h"
#include "planner/planner.h"

namespace {

// Compares the wanted spindle and coolant state with the applied values kept in spindle_out_ and
// drives what differs. apply_spindle_state and apply_idle_coolant take the wanted state from the
// modal snapshot, apply_segment_spindle_coolant from the values on a segment; sharing the applied
// values lets control pass between them without needless writes. Mutexes are only tried: a busy
// snapshot leaves the earlier copy in use, a busy aux mutex leaves the speed pending. Atomics such
// as commanded_rpm_ and coolant_output_ publish the outcome.
constexpr double kCssDeadbandRpm = 0.1;
constexpr double kCssMinRadius = 1e-6;

}  // namespace

void BxTP::set_coolant_outputs(int flags) noexcept {
  if (!io_->drive_signal("Coolant Flood", (flags & 1) != 0)) io_->try_note_unbound("Coolant Flood");
  if (!io_->drive_signal("Coolant Mist", (flags & 2) != 0)) io_->try_note_unbound("Coolant Mist");
}

void BxTP::set_spindle_outputs(int direction) noexcept {
  const bool on = io_->drive_signal("Spindle On", direction != kBxSpindleStopped);
  const bool fwd = io_->drive_signal("Spindle Fwd", direction == kBxSpindleForward);
  const bool rev = io_->drive_signal("Spindle Rev", direction == kBxSpindleReverse);
  // With Spindle On driven, missing direction signals are not reported. Without it, Fwd and Rev
  // alone can serve, so only the one the current direction needs is noted; when none of the three
  // is there, Spindle On is the name reported.
  if (on) return;
  if (!fwd && !rev) {
    io_->try_note_unbound("Spindle On");
  } else if (direction == kBxSpindleForward && !fwd) {
    io_->try_note_unbound("Spindle Fwd");
  } else if (direction == kBxSpindleReverse && !rev) {
    io_->try_note_unbound("Spindle Rev");
  }
}

void BxTP::set_spindle_speed_output(double rpm, int direction) noexcept {
  const double max_rpm = spindle_out_.max_rpm.load(std::memory_order_relaxed);
  const double min_rpm = spindle_out_.min_rpm.load(std::memory_order_relaxed);
  double fraction = 0.0;
  if (max_rpm > 0.0 && direction != kBxSpindleStopped && rpm > 0.0) {
    // The minimum lifts slow speeds and the ratio stops at full scale: with limits 100 and 4000,
    // 50 rpm gives 100 / 4000 = 0.025 and 5000 rpm gives 1.
    fraction = std::min(1.0, std::max(min_rpm, rpm) / max_rpm);
  }
  io_->set_signal_value("Spindle Speed", fraction);

  // Waiting here could stall the cycle; the Spindle Speed signal has already been written either
  // way.
  std::unique_lock lock(aux_.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // The next aux step writes it.
    aux_.spindle_pending = true;
    aux_.spindle_rpm = rpm;
    aux_.spindle_dir = direction;
    return;
  }
  aux_.spindle_pending = false;  // an older speed that waited must not win
  write_spindle_aux_locked(rpm, direction);
}

double BxTP::css_rpm(double surface, double css_max, double x, double x_origin) const noexcept {
  const double max_rpm = spindle_out_.max_rpm.load(std::memory_order_relaxed);
  double cap = css_max;
  // The machine's maximum steps in when the program sets no limit or a higher one: with a maximum
  // of 4000, a css_max of 0 or 6000 becomes 4000 and 2500 stays.
  if (max_rpm > 0.0 && (cap <= 0.0 || cap > max_rpm)) cap = max_rpm;
  const double r = std::fabs(x - x_origin);
  // Close to the centre the formula would ask for an unbounded speed, so the cap is used, or 0
  // when there is none. The negated test sends a NaN radius here too.
  if (!(r >= kCssMinRadius)) return cap > 0.0 ? cap : 0.0;
  // Surface speed is per minute in the length unit of x: 100000 at radius 25 gives 100000 /
  // 157.08, about 637 rpm.
  double rpm = surface / (r * 2.0 * std::numbers::pi);
  if (cap > 0.0 && cap < rpm) rpm = cap;
  return rpm;
}

// Copies the commanded state when the snapshot's lock is free; otherwise the
// copy of an earlier cycle stands in.
void BxTP::refresh_commanded_spindle() noexcept {
  std::unique_lock lock(modal_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  spindle_out_.rpm = modal_.spindle_rpm;
  spindle_out_.dir = modal_.spindle_dir;
  spindle_out_.css_speed = modal_.css_speed;
  spindle_out_.css_max_rpm = modal_.css_max_rpm;
  spindle_out_.coolant_word = modal_.coolant_word;
  spindle_out_.work_x = modal_.work_offset.x;
}

void BxTP::apply_spindle_state() noexcept {
  refresh_commanded_spindle();
  const bool hold = spindle_hold_.load(std::memory_order_acquire);
  // The hold replaces direction and speed without touching the commanded copy, so the program's
  // spindle state returns once the hold is cleared.
  const int direction = hold ? kBxSpindleStopped : spindle_out_.dir;
  double rpm = hold ? 0.0 : spindle_out_.rpm;
  if (spindle_out_.css_speed > 0.0 && direction != kBxSpindleStopped) {
    rpm = css_rpm(spindle_out_.css_speed, spindle_out_.css_max_rpm, exec_.pose.x, spindle_out_.work_x);
  }
  const bool direction_changed = direction != spindle_out_.applied_dir;
  if (direction_changed || rpm != spindle_out_.applied_rpm) {
    set_spindle_speed_output(rpm, direction);
    spindle_out_.applied_rpm = rpm;
    // A NaN or infinite speed is published as 0, so readers of commanded_rpm_ get a finite number.
    commanded_rpm_.store(std::isfinite(rpm) ? rpm : 0.0, std::memory_order_relaxed);
  }
  if (direction_changed) {
    set_spindle_outputs(direction);
    spindle_out_.applied_dir = direction;
    commanded_dir_.store(direction, std::memory_order_relaxed);
  }
}

void BxTP::apply_segment_spindle_coolant(const BxTPSegment& segment) noexcept {
  const bool hold = spindle_hold_.load(std::memory_order_acquire);
  const int direction = hold ? kBxSpindleStopped : segment.spindle_dir;
  const bool direction_changed = direction != spindle_out_.applied_dir;
  if (direction_changed) set_spindle_outputs(direction);
  double rpm = hold ? 0.0 : segment.spindle_rpm;
  bool changed = rpm != spindle_out_.applied_rpm;
  if (segment.css_speed > 0.0 && direction != kBxSpindleStopped) {
    // A rapid is short: its end X stands for the whole move.
    const double x = segment.rapid ? segment.end.x : exec_.pose.x;
    rpm = css_rpm(segment.css_speed, segment.css_max_rpm, x, segment.work_offset.x);
    // The speed follows X from cycle to cycle, so tiny changes are skipped. The comparison is with
    // the last written speed, so slow drift still adds up: after 500.00, 500.06 is skipped and
    // 500.12 is written.
    changed = std::fabs(rpm - spindle_out_.applied_rpm) > kCssDeadbandRpm;
    // A difference from NaN never exceeds the deadband, so without this line the first speed after
    // a reset would not be written.
    if (std::isnan(spindle_out_.applied_rpm)) changed = true;
  }
  if (direction_changed || changed) {
    set_spindle_speed_output(rpm, direction);
    spindle_out_.applied_rpm = rpm;
    commanded_rpm_.store(std::isfinite(rpm) ? rpm : 0.0, std::memory_order_relaxed);
  }
  spindle_out_.applied_dir = direction;
  commanded_dir_.store(direction, std::memory_order_relaxed);
  take_coolant_word(segment.coolant_word);
  drive_coolant_flags();
}

void BxTP::reset_applied_spindle_coolant() noexcept {
  spindle_out_.applied_dir = kBxSpindleStopped;
  // NaN differs from every speed, so the next apply writes the speed output even when it is 0.
  spindle_out_.applied_rpm = std::numeric_limits<double>::quiet_NaN();
  // coolant_override_ is not reset here; the next word other than 0 counts as new and ends the
  // override in take_coolant_word.
  spindle_out_.last_coolant_word = 0;
  spindle_out_.last_coolant_copy.store(0, std::memory_order_relaxed);
  spindle_out_.applied_coolant = 0;
  spindle_hold_.store(false, std::memory_order_release);
}

// A new coolant command (its call count differs even for the same outputs)
// ends an operator override.
void BxTP::take_coolant_word(int32_t word) noexcept {
  if (word == spindle_out_.last_coolant_word) return;
  spindle_out_.last_coolant_word = word;
  spindle_out_.last_coolant_copy.store(word, std::memory_order_relaxed);
  coolant_override_.store(-1, std::memory_order_relaxed);
}

void BxTP::drive_coolant_flags() noexcept {
  const int override_bits = coolant_override_.load(std::memory_order_relaxed);
  // A negative override means none, so 0 is a real override that turns both outputs off. Masking
  // drops the call count: words 5 and 9 both give 1, and the outputs are not written again.
  const int flags = override_bits >= 0 ? (override_bits & 3) : (spindle_out_.last_coolant_word & 3);
  if (flags == spindle_out_.applied_coolant) return;
  set_coolant_outputs(flags);
  spindle_out_.applied_coolant = flags;
  coolant_output_.store(flags, std::memory_order_relaxed);
}

// The word has to be taken before the flags are driven, so that a new program command ends an
// operator override in this same cycle.
void BxTP::apply_idle_coolant() noexcept {
  refresh_commanded_spindle();
  take_coolant_word(spindle_out_.coolant_word);
  drive_coolant_flags();
}
