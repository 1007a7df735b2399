// The group-0 codes: G10 (offsets and tool table), G28/G30 (back to machine
// zero through an intermediate point), G52 (a local shift of the work
// origin) and G92 with its forms. Their axis words are their own arguments,
// never a move of the modal motion.

#include <cmath>

#include "interp/g_code_sets.h"
#include "interp/handler_support.h"
#include "interp/interp.h"

using bx::interp::g_code_of;
using bx::interp::kGroup0Codes;
using bx::interp::unit_factor;

namespace {}  // namespace

BxMaybeError BxInterp::handle_group0(const BxBlock& b) {
  if (!b.may_have_g(kGroup0Codes)) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'G') continue;
    switch (g_code_of(w.value)) {
      case 100:
        return set_offsets_g10(b);
      case 280:
      case 300:
        return replaying ? std::nullopt : return_to_zero(b);
      case 520:
        set_local_shift(b);
        break;
      case 920:
        set_g92_offset(b);
        break;
      case 921:
        state_.g92_offset = BxPose();
        state_.g92_active = false;
        break;
      case 922:
        state_.g92_active = false;
        break;
      case 923:
        state_.g92_active = true;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// G28/G30: a rapid to the intermediate point (absolute or incremental as the
// distance mode says), then to machine zero on the axes the block names, or
// on all axes when it names none.
BxMaybeError BxInterp::return_to_zero(const BxBlock& b) {
  if (auto err = check_axis_words(b)) return err;
  const double u = unit_factor(state_);
  BxPose via = state_.machine_pos;
  for (int a = 0; a < 3; ++a) {
    const BxWord* w = b.first(bx::interp::kAxisLetterChars[a]);
    if (w == nullptr) continue;
    if (state_.distance_mode == 1) {
      pose_axis(via, a) += w->value * u;
      continue;
    }
    BxPose work;
    work.x = state_.work_pos.x, work.y = state_.work_pos.y, work.z = state_.work_pos.z;
    pose_axis(work, a) = w->value * u;
    pose_axis(via, a) = pose_axis(work_to_machine(state_, work), a);
  }
  if (auto err = rapid_move(via)) return err;

  bool named = false;
  for (char letter : bx::interp::kAxisLetterChars) named = named || b.has_word(letter);
  BxPose home = state_.machine_pos;
  for (int a = 0; a < kBxAxisCount; ++a) {
    if (!named || b.has_word(bx::interp::kAxisLetterChars[a])) pose_axis(home, a) = 0.0;
  }
  return rapid_move(home);
}

// G52 replaces the shift on the axes it names; G52 X0 Y0 Z0 cancels it. The
// stored work offsets stay as they are.
void BxInterp::set_local_shift(const BxBlock& b) {
  const double u = unit_factor(state_);
  for (int a = 0; a < 3; ++a) {
    if (const BxWord* w = b.first(bx::interp::kAxisLetterChars[a]))
      pose_axis(state_.g52_offset, a) = w->value * u;
  }
}

// G92: the current point reads the given values afterwards, whatever offset
// is in use (G54..G59.3 or G54.1), with G52 and the tool length offset.
void BxInterp::set_g92_offset(const BxBlock& b) {
  const double u = unit_factor(state_);
  const BxPose here = current_machine_pose();
  const BxPose& offset = offset_in_use(state_);
  const bool tlo = state_.tlo_mode != 0 && !state_.tcp_active;
  for (int a = 0; a < 3; ++a) {
    const BxWord* w = b.first(bx::interp::kAxisLetterChars[a]);
    const double value = w != nullptr ? w->value * u : pose_axis(state_.work_pos, a);
    pose_axis(state_.g92_offset, a) = pose_axis(here, a) - pose_axis(offset, a) -
                                      pose_axis(state_.g52_offset, a) -
                                      (tlo ? pose_axis(state_.tlo_offset, a) : 0.0) - value;
  }
  state_.g92_active = true;
}
