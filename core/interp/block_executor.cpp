// A parsed block acts through the handlers in one fixed order, so within a
// block spindle, tool, coolant and modal changes reach the sink before its
// motion, and stops and the remaining M codes after it. The first handler
// error ends the block; what earlier handlers changed stays.

#include <cmath>

#include "interp/interp.h"
#include "interp/numeric.h"

using bx::interp::g_code_of;

namespace {

// Whether a block carries on the threading passes collected so far: only
// G32/G33 words with F, K, N and X/Y/Z, and some axis motion.
bool continues_thread(const BxBlock& b, int32_t motion_mode) {
  if (b.percent || b.o_kind != BxOKind::None) return false;
  bool axis = false, thread_word = false;
  for (const BxWord& w : b.words) {
    switch (w.letter) {
      case 'X':
      case 'Y':
      case 'Z':
        axis = true;
        break;
      case 'F':
      case 'K':
        break;
      case 'G': {
        const int32_t c = g_code_of(w.value);
        if (c != 320 && c != 330) return false;
        thread_word = true;
        break;
      }
      default:
        return false;
    }
  }
  return axis && (thread_word || motion_mode == kBxMotionThread);
}

// The whole numbers of the feed mode and exact stop codes read below.
constexpr BxGSet kFeedAndStopCodes = BxGSet::of({9, 93, 94, 95});

using Handler = BxMaybeError (BxInterp::*)(const BxBlock&);

// The modal handlers between the feed mode and the path mode: those up to
// the work offset selection, then those after it.
constexpr Handler kModalHandlers[] = {
    &BxInterp::handle_spindle_speed,
    &BxInterp::handle_tool_select,
    &BxInterp::handle_tool_change,
    &BxInterp::handle_spindle,
    &BxInterp::handle_rigid_tap_mode,
    &BxInterp::handle_coolant,
    &BxInterp::handle_override_enables,
    &BxInterp::handle_dwell,
    &BxInterp::handle_plane,
    &BxInterp::handle_units,
    &BxInterp::handle_diameter_mode,
    &BxInterp::handle_cutter_comp,
    &BxInterp::handle_tool_length,
    &BxInterp::select_work_offset,
};
constexpr Handler kFrameHandlers[] = {
    &BxInterp::handle_transforms,   &BxInterp::handle_path_mode, &BxInterp::handle_distance_mode,
    &BxInterp::handle_retract_mode, &BxInterp::handle_group0,
};

// Motion first, then the M codes that follow it.
constexpr Handler kAfterPathMode[] = {
    &BxInterp::execute_motion, &BxInterp::handle_io_mcodes,    &BxInterp::process_directives,
    &BxInterp::handle_stops,   &BxInterp::handle_other_mcodes,
};

}  // namespace

BxMaybeError BxInterp::execute_block(const BxBlock& b) {
  if (thread_passes_pending() && !b.words.empty() && !continues_thread(b, state_.motion_mode)) {
    if (auto err = flush_thread_passes()) return err;
  }
  if (b.percent || b.o_kind != BxOKind::None) return std::nullopt;

  if (!replaying) last_line_.store(b.line, std::memory_order_relaxed);
  if (sink_ != nullptr) sink_->set_line_number(b.line);
  set_work_offset_to_sink();

  if (auto err = filter_unsupported_g(b)) return err;

  const bool exact_stop_here = b.may_have_g(kFeedAndStopCodes) && apply_feed_mode_words(b);
  if (const BxWord* f = b.first('F')) state_.feed_rate = f->value;
  if (sink_ != nullptr) sink_->set_feed_mode(state_.feed_mode, state_.feed_rate);

  // Only G words (G54.., G52, G92, G43...) change the offset within a block.
  const bool offset_words = b.may_have(BxBlock::letter_bit('G'));
  const BxPose offset_before = offset_words ? total_work_offset() : BxPose();
  for (Handler h : kModalHandlers) {
    if (auto err = (this->*h)(b)) return err;
  }
  if (offset_words) keep_machine_position(offset_before);
  for (Handler h : kFrameHandlers) {
    if (auto err = (this->*h)(b)) return err;
  }
  if (offset_words) {
    keep_machine_position(offset_before);
    send_changed_work_offset(offset_before);
  }

  const bool exact = state_.path_mode == 0 || state_.path_mode == 1 || exact_stop_here;
  if (sink_ != nullptr) sink_->set_path_mode(exact, state_.path_tolerance);

  for (Handler h : kAfterPathMode) {
    if (auto err = (this->*h)(b)) return err;
  }

  publish_work_offset();
  if (!replaying) set_work_offset_to_sink();
  return std::nullopt;
}

// G93, G94 and G95 set the feed mode; true when the block holds a G9 (exact
// stop for this block only).
bool BxInterp::apply_feed_mode_words(const BxBlock& b) {
  bool exact_stop_here = false;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    switch (g_code_of(w.value)) {
      case 930:
        state_.feed_mode = 1;
        break;
      case 940:
        state_.feed_mode = 0;
        break;
      case 950:
        state_.feed_mode = 2;
        break;
      case 90:
        exact_stop_here = true;
        break;
      default:
        break;
    }
  }
  return exact_stop_here;
}

BxPose BxInterp::total_work_offset() const {
  const BxPose work = machine_to_work(state_, state_.machine_pos);
  BxPose total;
  for (int a = 0; a < kBxAxisCount; ++a) {
    pose_axis(total, a) = pose_axis(state_.machine_pos, a) - pose_axis(work, a);
  }
  return total;
}

// An offset that changed within the block moves the program position, not
// the machine: the centres of G68/G51/G16 and the targets of the block's axis
// words start from where the machine stands, so an axis the block does not
// name stays where it is.
void BxInterp::keep_machine_position(const BxPose& before) {
  const BxPose now = total_work_offset();
  for (int a = 0; a < kBxAxisCount; ++a) {
    if (pose_axis(now, a) != pose_axis(before, a)) {
      state_.work_pos = machine_to_work(state_, state_.machine_pos);
      return;
    }
  }
}

// The offset sent at the block's start is the previous block's; when this
// block's own offset words changed it, its move must be queued against the
// new one.
void BxInterp::send_changed_work_offset(const BxPose& before) {
  if (sink_ == nullptr) return;
  const BxPose now = total_work_offset();
  for (int a = 0; a < kBxAxisCount; ++a) {
    if (pose_axis(now, a) != pose_axis(before, a)) {
      sink_->set_work_offset(now);
      return;
    }
  }
}

BxResult<void> BxInterp::reset() {
  BxStateGuard guard(state_lock_);
  noted_g_codes.clear();
  tap_notice_given = false;
  thread_notice_given = false;
  discard_thread_request();

  BxInterpState fresh;
  fresh.units = config_.units;
  fresh.diameter_mode = config_.lathe && config_.x_diameter;
  fresh.wcs_offsets = state_.wcs_offsets;
  fresh.params = std::move(state_.params);
  fresh.named_params = std::move(state_.named_params);
  fresh.miter_corners = config_.miter_outer_corners;
  fresh.machine_pos = state_.machine_pos;
  fresh.current_tool = state_.current_tool;
  fresh.tlo_mode = state_.tlo_mode;
  fresh.tlo_offset = state_.tlo_offset;
  state_ = std::move(fresh);

  apply_plate_angle();
  state_.work_pos = machine_to_work(state_, state_.machine_pos);
  if (sink_ != nullptr) {
    set_work_offset_to_sink();
    sink_->set_css(0.0, 0.0);
  }
  spindle_pocket = 0;
  line_counter = 0;
  last_line_.store(0);

  flow.clear();
  frames = BxFlowFrames();
  comp_clear();
  clear_error();
  if (sink_ != nullptr) sink_->program_start();
  return BxResult<void>();
}
