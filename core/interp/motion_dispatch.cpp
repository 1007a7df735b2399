// Whether and how a block moves: the filter of G codes this controller does
// not know (refused or noted once), and the dispatcher that turns the block's
// axis words into a rapid, feed, arc, cycle, thread or probe move.

#include "interp/motion_dispatch.h"

#include <cmath>

#include "interp/handler_support.h"
#include "interp/interp.h"
#include "interp/planner_link.h"

using bx::interp::concat;
using bx::interp::first_g_of;
using bx::interp::g_code_of;
using bx::interp::g_code_text;
using bx::interp::int_text;
using bx::interp::rotary_index;

namespace bx::interp {

bool is_supported_g(int32_t c) {
  static constexpr int32_t kSupported[] = {
      0,   10,  20,  30,  40,  90,  100, 120, 130, 150, 160, 170, 180, 190, 200, 210, 280, 300,
      310, 311, 312, 313, 320, 330, 382, 383, 384, 385, 400, 401, 402, 410, 411, 420, 421, 430,
      431, 432, 434, 435, 440, 490, 500, 510, 520, 530, 531, 540, 541, 550, 560, 570, 580, 590,
      591, 592, 593, 610, 611, 640, 650, 660, 670, 680, 682, 683, 690, 730, 740, 760, 800, 900,
      901, 910, 911, 920, 921, 922, 923, 930, 940, 950, 960, 970, 980, 990};
  if (c >= 810 && c <= 890) return true;
  for (int32_t k : kSupported) {
    if (k == c) return true;
  }
  return false;
}

}  // namespace bx::interp

namespace {

// Codes whose axis words would otherwise run as an ordinary move.
bool refused_g(int32_t c) {
  static constexpr int32_t kRefused[] = {50,  52,  62,  71,  121, 131, 331, 340,
                                         700, 710, 720, 750, 770, 780, 790};
  for (int32_t k : kRefused) {
    if (k == c) return true;
  }
  return false;
}

bool is_canned(int32_t c) { return c == 730 || c == 740 || c == 760 || (c >= 810 && c <= 890); }

// Machine axis 3, 4, 5 of a rotary letter, or -1.

constexpr uint32_t kAxisLetterBits = BxBlock::letter_bit('X') | BxBlock::letter_bit('Y') |
                                     BxBlock::letter_bit('Z') | BxBlock::letter_bit('A') |
                                     BxBlock::letter_bit('B') | BxBlock::letter_bit('C');
constexpr uint32_t kMoveLetters = kAxisLetterBits | BxBlock::letter_bit('U') | BxBlock::letter_bit('V') |
                                  BxBlock::letter_bit('W') | BxBlock::letter_bit('I') |
                                  BxBlock::letter_bit('J') | BxBlock::letter_bit('K');

bool has_any(const BxBlock& b, uint32_t letters) {
  if (!b.may_have(letters)) return false;
  for (const BxWord& w : b.words) {
    if (w.letter >= 'A' && w.letter <= 'Z' && (BxBlock::letter_bit(w.letter) & letters) != 0) return true;
  }
  return false;
}

}  // namespace

BxMaybeError BxInterp::filter_unsupported_g(const BxBlock& b) {
  if (!b.may_have(BxBlock::letter_bit('G'))) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    const int32_t c = g_code_of(w.value);
    if (bx::interp::is_supported_g(c) || ((c == 70 || c == 80) && config_.lathe)) continue;
    if (refused_g(c)) {
      return bx_error_gcode(
          concat({g_code_text(c),
                  " is not supported on this controller. The line stops here rather than running "
                  "its axis words as an ordinary move."}),
          b.line);
    }
    if (planner_ == nullptr) continue;
    bool noted = false;
    for (int32_t k : noted_g_codes) noted = noted || k == c;
    if (noted) continue;
    noted_g_codes.push_back(c);
    bx::interp::planner_post_notice(planner_, concat({g_code_text(c), " on line ", int_text(b.line),
                                                      " is not supported here and was ignored."}));
  }
  return std::nullopt;
}

// Axis words that belong to another code of the block are that code's
// arguments, never a move under the modal G0/G1.
bool BxInterp::words_belong_elsewhere(const BxBlock& b) const {
  if (first_g_of(b, {100, 280, 300, 920, 431, 520, 510, 680, 682}) >= 0) return true;
  return config_.dialect == 1 && first_g_of(b, {40}) >= 0 && (b.has_word('X') || b.has_word('U'));
}

BxMaybeError BxInterp::execute_motion(const BxBlock& b) {
  if (replaying) {
    for (const BxWord& w : b.words) {
      if (w.letter != 'G') continue;
      const int32_t c = g_code_of(w.value);
      if (c == 760 && config_.lathe && !b.has_word('X') && !b.has_word('Z')) (void)run_g76_thread(b);
      set_motion_mode(c, b);
    }
    return std::nullopt;
  }
  if (!b.may_have(BxBlock::letter_bit('G') | kMoveLetters)) return std::nullopt;
  if (words_belong_elsewhere(b)) return std::nullopt;
  // Before anything of the block moves: a program for another machine (or
  // a lathe programmer's U and W) never runs with a word left out.
  if (auto err = check_axis_words(b)) return err;
  if (first_g_of(b, {530}) >= 0) return move_in_machine_coordinates(b);
  if (first_g_of(b, {531}) >= 0) return orient_to_tilted_plane(b);
  const int32_t circle = first_g_of(b, {120, 130});
  if (circle >= 0) return circle_pocket(b, circle);

  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    const int32_t c = g_code_of(w.value);
    if (c == 760 && config_.lathe) return run_g76_thread(b);
    if (!set_motion_mode(c, b)) {
      if ((c >= 382 && c <= 385) || (c >= 310 && c <= 313)) return dispatch_probe(b, c);
      continue;
    }
    if (is_canned(c)) return run_canned_cycle(b);
  }
  return modal_motion(b);
}

BxMaybeError BxInterp::modal_motion(const BxBlock& b) {
  const int32_t mode = state_.motion_mode;
  if (mode == kBxMotionNone) return std::nullopt;
  if (mode == kBxMotionCanned) return has_any(b, kAxisLetterBits) ? run_canned_cycle(b) : std::nullopt;
  if (!has_any(b, kMoveLetters)) return std::nullopt;
  BxPose target = target_from_words(b);
  if (state_.tcp_active && state_.tcp_ijk && (mode == kBxMotionRapid || mode == kBxMotionFeed) &&
      (b.has_word('I') || b.has_word('J') || b.has_word('K'))) {
    orient_by_ijk(b, target);
  }
  if (state_.feed_mode == kBxFeedInverseTime && mode >= kBxMotionFeed && mode <= kBxMotionCcw &&
      !b.has_word('F')) {
    return bx_error_gcode("G93 inverse-time requires an F word on each feed (G1/G2/G3) block", b.line);
  }
  switch (mode) {
    case kBxMotionRapid:
      return program_rapid(target);
    case kBxMotionFeed:
      return feed_move(target);
    case kBxMotionCw:
    case kBxMotionCcw: {
      // Other controls read P on an arc as a number of turns; run once, such
      // a circle would leave the rest uncut without a word.
      if (b.has_word('P') && first_g_of(b, {40, 640}) < 0 && !b.has_word('M')) {
        return bx_error_gcode(
            "G2/G3 with a P word (a number of turns) is not supported. Remove the P word and write each "
            "turn as an arc of its own",
            b.line);
      }
      bool ccw = mode == kBxMotionCcw;
      double offset[3];
      if (auto err = arc_offset(b, target, ccw, offset)) return err;
      return arc_move(target, offset, ccw);
    }
    case kBxMotionThread:
      return thread_move(b, target);
    default:
      return std::nullopt;
  }
}

// G43.5: I, J, K give the tool direction; the rotary axes follow it when the
// kinematics can point the tool that way.
void BxInterp::orient_by_ijk(const BxBlock& b, BxPose& target) const {
  const int r1 = rotary_index(kinematics.rot1_axis), r2 = rotary_index(kinematics.rot2_axis);
  if (r1 < 0 || r2 < 0) return;
  const double dir[3] = {b.value_or('I', 0.0), b.value_or('J', 0.0), b.value_or('K', 0.0)};
  double a1 = 0, a2 = 0;
  if (!bx_kin_angles_from_direction(dir, &kinematics, pose_axis(target, r1), pose_axis(target, r2), &a1, &a2,
                                    nullptr)) {
    return;
  }
  pose_axis(target, r1) = a1;
  pose_axis(target, r2) = a2;
}

BxMaybeError BxInterp::move_in_machine_coordinates(const BxBlock& b) {
  if (first_g_of(b, {10}) >= 0) {
    state_.motion_mode = kBxMotionFeed;
    state_.canned_levels_kept = false;
  } else if (first_g_of(b, {0}) >= 0) {
    state_.motion_mode = kBxMotionRapid;
    state_.canned_levels_kept = false;
  }
  const double u = state_.units == Inches ? kBxMmPerInch : 1.0;
  static constexpr char kLetters[kBxAxisCount] = {'X', 'Y', 'Z', 'A', 'B', 'C', 'U', 'V', 'W'};
  BxPose target = state_.machine_pos;
  for (int a = 0; a < kBxAxisCount; ++a) {
    if (const BxWord* w = b.first(kLetters[a]))
      pose_axis(target, a) = a >= 3 && a <= 5 ? w->value : w->value * u;
  }
  // The move goes to joints; the machine position is a tip again after it.
  const BxKinFrame was = tcp_frame();
  state_.tcp_active = false;
  BxMaybeError result = state_.motion_mode == kBxMotionFeed ? feed_move(target) : rapid_move(target);
  const BxKinFrame moved = result ? was : tcp_frame();
  state_.tcp_active = was.tcp;
  follow_tcp_frame(moved);
  return result;
}

BxMaybeError BxInterp::orient_to_tilted_plane(const BxBlock& b) {
  if (!state_.tilted_active)
    return bx_error_gcode("G53.1 requires an active tilted work plane (G68.2)", b.line);
  const int r1 = rotary_index(kinematics.rot1_axis), r2 = rotary_index(kinematics.rot2_axis);
  const std::array<double, 9>& m = state_.tilted_matrix;
  const double dir[3] = {-m[2], -m[5], -m[8]};
  double a1 = 0, a2 = 0;
  if (r1 < 0 || r2 < 0 ||
      !bx_kin_angles_from_direction(dir, &kinematics, pose_axis(state_.machine_pos, r1),
                                    pose_axis(state_.machine_pos, r2), &a1, &a2, nullptr)) {
    return bx_error_gcode("G53.1: no tool-orienting kinematics configured", b.line);
  }
  BxPose target = state_.machine_pos;
  pose_axis(target, r1) = a1;
  pose_axis(target, r2) = a2;
  return rapid_move(target);
}

// G12/G13: a full circle about the current point, out along the plane's
// first axis and back.
BxMaybeError BxInterp::circle_pocket(const BxBlock& b, int32_t code) {
  const BxWord* r = b.first('I');
  if (r == nullptr) r = b.first('P');
  if (r == nullptr) r = b.first('R');
  const double radius = r != nullptr ? r->value * (state_.units == Inches ? kBxMmPerInch : 1.0) : 0.0;
  if (!(radius > 1e-9)) return bx_error_gcode("G12/G13 requires a radius (I, P or R)", b.line);
  const int k = state_.plane == 1 ? 2 : state_.plane == 2 ? 1 : 0;
  const BxPose centre = state_.machine_pos;
  BxPose edge = centre;
  pose_axis(edge, k) += radius;
  if (auto err = feed_move(edge)) return err;
  double offset[3] = {0.0, 0.0, 0.0};
  offset[k] = -radius;
  if (auto err = arc_move(edge, offset, code == 130)) return err;
  return feed_move(centre);
}
