// A parsed block acts through the handlers in one fixed order, so within a
// block spindle, tool, coolant and modal changes reach the sink before its
// motion, and stops and the remaining M codes after it. The first handler
// error ends the block; what earlier handlers changed stays.

#include <cmath>
#include <string_view>

#include "interp/g_code_sets.h"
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

// A handler with the letters and the G codes without which it does nothing
// (no letters and no codes: it always runs), so a block passes over the
// handlers it cannot concern.
struct HandlerStep {
  Handler handle;
  uint32_t letters;
  BxGSet g_codes;

  bool applies(const BxBlock& b) const {
    return (letters == 0 && g_codes.low == 0 && g_codes.high == 0) || b.may_have(letters) ||
           b.may_have_g(g_codes);
  }
};

constexpr uint32_t letters_of(std::string_view letters) {
  uint32_t mask = 0;
  for (char c : letters) mask |= BxBlock::letter_bit(c);
  return mask;
}

constexpr uint32_t kM = letters_of("M");

// The modal handlers between the feed mode and the path mode: those up to
// the work offset selection, then those after it.
constexpr HandlerStep kModalHandlers[] = {
    {&BxInterp::handle_spindle_speed, letters_of("S"), bx::interp::kSpindleSpeedCodes},
    {&BxInterp::handle_tool_select, letters_of("T"), {}},
    {&BxInterp::handle_tool_change, kM, {}},
    {&BxInterp::handle_spindle, kM, {}},
    {&BxInterp::handle_rigid_tap_mode, kM, {}},
    {&BxInterp::handle_coolant, kM, {}},
    {&BxInterp::handle_override_enables, kM, {}},
    {&BxInterp::handle_dwell, 0, bx::interp::kDwellCodes},
    {&BxInterp::handle_plane, 0, bx::interp::kPlaneCodes},
    {&BxInterp::handle_units, 0, bx::interp::kUnitCodes},
    {&BxInterp::handle_diameter_mode, 0, bx::interp::kDiameterModeCodes},
    {&BxInterp::handle_cutter_comp, 0, bx::interp::kCutterCompCodes},
    {&BxInterp::handle_tool_length, 0, bx::interp::kToolLengthCodes},
    {&BxInterp::select_work_offset, 0, bx::interp::kWorkOffsetCodes},
};
constexpr HandlerStep kFrameHandlers[] = {
    {&BxInterp::handle_transforms, 0, bx::interp::kTransformCodes},
    {&BxInterp::handle_path_mode, 0, bx::interp::kPathModeCodes},
    {&BxInterp::handle_distance_mode, 0, bx::interp::kDistanceModeCodes},
    {&BxInterp::handle_retract_mode, 0, bx::interp::kRetractModeCodes},
    {&BxInterp::handle_group0, 0, bx::interp::kGroup0Codes},
};

// Motion first, then the M codes that follow it. Directives live in the
// comment, which any block may have.
constexpr HandlerStep kAfterPathMode[] = {
    {&BxInterp::execute_motion, letters_of("GXYZABCUVWIJK"), {}},
    {&BxInterp::handle_io_mcodes, kM, {}},
    {&BxInterp::process_directives, 0, {}},
    {&BxInterp::handle_stops, kM, {}},
    {&BxInterp::handle_other_mcodes, kM, {}},
};

// The codes that change the offset among the modal handlers (an M-code
// script may as well).
constexpr BxGSet kOffsetSelectCodes = BxGSet::of({43, 44, 49, 54, 55, 56, 57, 58, 59});

// The letters and codes of a list of steps together: a block that has none
// of them passes over the whole list at once.
template <size_t N>
constexpr HandlerStep union_of(const HandlerStep (&steps)[N]) {
  HandlerStep all{nullptr, 0, {}};
  for (const HandlerStep& h : steps) {
    all.letters |= h.letters;
    all.g_codes.low |= h.g_codes.low;
    all.g_codes.high |= h.g_codes.high;
  }
  return all;
}
constexpr HandlerStep kAnyModal = union_of(kModalHandlers);
constexpr HandlerStep kAnyFrame = union_of(kFrameHandlers);

template <size_t N>
BxMaybeError run_handlers(BxInterp& in, const HandlerStep (&steps)[N], const BxBlock& b) {
  for (const HandlerStep& h : steps) {
    if (!h.applies(b)) continue;
    if (auto err = (in.*h.handle)(b)) return err;
  }
  return std::nullopt;
}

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

  // Only G words (G54.., G52, G92, G43...) change the offset within a block,
  // and only through a handler that the block concerns: a plain move has
  // none, and no offset to keep.
  const bool modal = kAnyModal.applies(b);
  const bool offset_words = b.may_have(BxBlock::letter_bit('G')) && (modal || kAnyFrame.applies(b));
  const BxPose offset_before = offset_words ? total_work_offset() : BxPose();
  if (modal) {
    if (auto err = run_handlers(*this, kModalHandlers, b)) return err;
  }
  if (offset_words && (b.may_have_g(kOffsetSelectCodes) || b.may_have(kM)))
    keep_machine_position(offset_before);
  if (offset_words) {
    if (auto err = run_handlers(*this, kFrameHandlers, b)) return err;
    keep_machine_position(offset_before, true);
  }

  block_exact_stop = state_.path_mode == 0 || state_.path_mode == 1 || exact_stop_here;
  if (sink_ != nullptr) sink_->set_path_mode(block_exact_stop, state_.path_tolerance);

  if (auto err = run_handlers(*this, kAfterPathMode, b)) return err;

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
// name stays where it is. The offset sent at the block's start is the
// previous block's; with send, the block's move is queued against the new
// one.
void BxInterp::keep_machine_position(const BxPose& before, bool send) {
  const BxPose now = total_work_offset();
  for (int a = 0; a < kBxAxisCount; ++a) {
    if (pose_axis(now, a) != pose_axis(before, a)) {
      state_.work_pos = machine_to_work(state_, state_.machine_pos);
      if (send && sink_ != nullptr) sink_->set_work_offset(now);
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
  const BxKinFrame was = tcp_frame();
  state_ = std::move(fresh);
  follow_tcp_frame(was);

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
