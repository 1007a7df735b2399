// S and T words, G96/G97/G50 S, and the spindle, tool-change, rigid-tap,
// coolant and override M codes. Each handler walks the block's words in
// order, so M8 then M9 in one block ends with coolant off; codes that a
// script may take are offered to it first.

#include <utility>

#include "interp/g_code_sets.h"
#include "interp/handler_support.h"
#include "interp/interp.h"
#include "interp/mcode_scripts.h"
#include "planner/planner.h"

using bx::interp::concat;
using bx::interp::double_text;
using bx::interp::g_code_of;
using bx::interp::int_text;
using bx::interp::kSpindleSpeedCodes;
using bx::interp::round_half_up_int;
using bx::interp::trunc_int;

namespace {

bool spindle_running(const BxInterpState& s) { return s.spindle_dir != kBxSpindleStopped; }

// The M words of the block that count as one of codes, in block order.
template <typename F>
BxMaybeError for_each_m(const BxBlock& b, std::initializer_list<int32_t> codes, F&& f) {
  if (!b.may_have(BxBlock::letter_bit('M'))) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'M') continue;
    const int32_t m = round_half_up_int(w.value);
    for (int32_t c : codes) {
      if (m != c) continue;
      if (auto err = f(m)) return err;
      break;
    }
  }
  return std::nullopt;
}

}  // namespace

double BxInterp::effective_feed() const {
  const double u = state_.units == Inches ? kBxMmPerInch : 1.0;
  double feed = state_.feed_rate * u;
  if (state_.feed_mode == kBxFeedPerRev) {
    // Under constant surface speed the spindle turns at the rpm for the
    // current X, not at the S last given for G97.
    feed *= state_.css_active != 0 ? css_rpm(state_.machine_pos.x) : state_.spindle_speed;
  }
  return feed;
}

// ---- S word, G96, G97, G50 S ----

namespace {

BxMaybeError check_speed(const BxBlock& b, double s) {
  if (s >= 0.0) return std::nullopt;
  return bx_error_gcode(
      concat({"S", double_text(s),
              ": a spindle speed cannot be negative; give the direction with M3 or M4 and a "
              "positive S"}),
      b.line);
}

}  // namespace

BxMaybeError BxInterp::handle_spindle_speed(const BxBlock& b) {
  const BxWord* s = b.first('S');
  if (s != nullptr) {
    if (auto err = check_speed(b, s->value)) return err;
  }
  if (b.may_have_g(kSpindleSpeedCodes)) {
    for (const BxWord& w : b.words) {
      if (w.letter != 'G') continue;
      const int32_t code = g_code_of(w.value);
      if (code == 960) {
        state_.css_active = 1;
        if (s != nullptr) state_.css_surface_speed = s->value;
        css_to_sink();
        if (spindle_running(state_) && sink_ != nullptr) {
          sink_->set_spindle(0, css_rpm(state_.machine_pos.x), state_.spindle_dir);
        }
        return std::nullopt;
      }
      if (code == 970) {
        state_.css_active = 0;
        if (s != nullptr) state_.spindle_speed = s->value;
        css_to_sink();
        if (spindle_running(state_) && sink_ != nullptr) {
          sink_->set_spindle(0, state_.spindle_speed, state_.spindle_dir);
        }
        return std::nullopt;
      }
      if (code == 500 && s != nullptr) {
        state_.css_max_rpm = s->value;
        css_to_sink();
        return std::nullopt;
      }
    }
  }
  if (s == nullptr) return std::nullopt;
  if (state_.css_active != 0) {
    state_.css_surface_speed = s->value;
    css_to_sink();
  } else {
    state_.spindle_speed = s->value;
  }
  if (spindle_running(state_) && sink_ != nullptr) {
    const double rpm = state_.css_active != 0 ? css_rpm(state_.machine_pos.x) : state_.spindle_speed;
    sink_->set_spindle(0, rpm, state_.spindle_dir);
  }
  return std::nullopt;
}

// ---- T word and M6 ----

BxMaybeError BxInterp::handle_tool_select(const BxBlock& b) {
  const BxWord* t = b.first('T');
  if (t == nullptr) return std::nullopt;
  const int32_t tool = trunc_int(t->value);
  if (tool < 0) {
    return bx_error_gcode(concat({"T", int_text(tool), ": tool numbers are 0 (empty spindle) or above"}),
                          b.line);
  }
  state_.selected_tool = tool;
  if (sink_ != nullptr) sink_->select_tool(tool);
  return std::nullopt;
}

namespace {

// The pocket holding tool t; a tool in no pocket is looked for in pocket t.
int32_t pocket_of_tool(const std::vector<BxTool>& tools, int32_t t) {
  if (t < 1) return t;
  for (int32_t p = 1; p < kBxToolPockets && p < static_cast<int32_t>(tools.size()); ++p) {
    if (tools[p].number == t) return p;
  }
  return t < kBxToolPockets ? t : 0;
}

}  // namespace

BxMaybeError BxInterp::handle_tool_change(const BxBlock& b) {
  if (bx::interp::first_m_of(b, {6}) < 0) return std::nullopt;
  if (auto err = comp_flush(true)) return err;

  // What the spindle held, put back when the change fails.
  const int32_t old_spindle_pocket = spindle_pocket, old_tool_pocket = state_.tool_pocket;
  const BxTool old_spindle_tool = tools_.empty() ? BxTool() : tools_[0];

  const int32_t pocket = pocket_of_tool(tools_, state_.selected_tool);
  spindle_pocket = state_.tool_pocket = pocket;
  if (pocket >= 0 && pocket < static_cast<int32_t>(tools_.size())) {
    tools_[0] = tools_[pocket];
    tools_[0].pocket = 0;
  }
  if (sink_ != nullptr) sink_->change_tool();

  if (!mcode_run) {
    if (!replaying) state_.current_tool = state_.selected_tool;
    return std::nullopt;
  }
  if (replaying) return std::nullopt;
  bx::interp::settle_motion_for_script(*this, state_lock_, b.line);
  const bool ran = run_mcode_script(6, b);
  // A script ended by a stop counts as ended, but the change did not finish:
  // the spindle may hold the old tool, none, or the new one unclamped.
  const bool stopped = stopped_by_host();
  if (!ran || stopped) {
    spindle_pocket = old_spindle_pocket;
    state_.tool_pocket = old_tool_pocket;
    if (!tools_.empty()) tools_[0] = old_spindle_tool;
  }
  if (!ran) {
    return bx_error_macro(concat({"M6 tool change failed: ", bx::interp::macro_failure_reason()}), b.line);
  }
  if (stopped) {
    return bx_error_macro(concat({"M6 tool change to T", int_text(state_.selected_tool),
                                  " stopped part-way: T", int_text(state_.current_tool),
                                  " stays recorded as the tool in the spindle - check which tool the spindle "
                                  "holds before going on"}),
                          b.line);
  }
  state_.current_tool = state_.selected_tool;
  return std::nullopt;
}

// ---- M3, M4, M5 ----

BxMaybeError BxInterp::handle_spindle(const BxBlock& b) {
  return for_each_m(b, {3, 4, 5}, [&](int32_t m) -> BxMaybeError {
    BxMaybeError error;
    if (try_mcode_script(m, b, error)) return error;
    if (replaying && spindle_is_torch()) {
      torch_on = m != 5;
      return std::nullopt;
    }
    if (m == 5) {
      state_.spindle_dir = kBxSpindleStopped;
      if (sink_ != nullptr) sink_->set_spindle(0, 0.0, kBxSpindleStopped);
      return std::nullopt;
    }
    state_.spindle_dir = m == 3 ? kBxSpindleForward : kBxSpindleReverse;
    css_to_sink();
    if (sink_ != nullptr) {
      const double rpm = state_.css_active != 0 ? css_rpm(state_.machine_pos.x) : state_.spindle_speed;
      sink_->set_spindle(0, rpm, state_.spindle_dir);
    }
    return std::nullopt;
  });
}

// ---- M29 ----

BxMaybeError BxInterp::handle_rigid_tap_mode(const BxBlock& b) {
  return for_each_m(b, {29}, [&](int32_t m) -> BxMaybeError {
    BxMaybeError error;
    if (try_mcode_script(m, b, error)) return error;
    if (state_.spindle_dir == kBxSpindleStopped) {
      return bx_error_gcode(
          "M29 (rigid tapping) needs the spindle turning: M3 S__ for a right-hand tap, M4 S__ for left-hand",
          b.line);
    }
    state_.m29_active = true;
    return std::nullopt;
  });
}

// ---- M7, M8, M9 ----

BxMaybeError BxInterp::handle_coolant(const BxBlock& b) {
  bool applied = false;
  auto err = for_each_m(b, {7, 8, 9}, [&](int32_t m) -> BxMaybeError {
    BxMaybeError error;
    if (try_mcode_script(m, b, error)) return error;
    if (m == 7) state_.mist = true;
    if (m == 8) state_.flood = true;
    if (m == 9) state_.flood = state_.mist = false;
    applied = true;
    return std::nullopt;
  });
  // Coolant changed before a refused code reaches the machine too.
  if (applied && sink_ != nullptr) sink_->set_coolant(state_.flood, state_.mist);
  return err;
}

// ---- M48, M49 ----

BxMaybeError BxInterp::handle_override_enables(const BxBlock& b) {
  return for_each_m(b, {48, 49}, [&](int32_t m) -> BxMaybeError {
    BxMaybeError error;
    if (try_mcode_script(m, b, error)) return error;
    state_.feed_override_enabled = state_.speed_override_enabled = m == 48;
    return std::nullopt;
  });
}
