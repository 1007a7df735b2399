// The lathe's multi-pass threading cycle G76, in its one-line form (K and D
// on the block) and its two-line form (a first line of P, Q, R setting the
// cycle, then P and Q as height and first cut). Each pass goes out as one
// card thread cycle; the rapids between them are ordinary moves.

#include "interp/threading_cycles.h"

#include <algorithm>
#include <cmath>

#include "interp/interp.h"
#include "interp/numeric.h"

namespace bx::interp {

std::vector<double> g76_depths(const BxG76Plan& plan) {
  std::vector<double> depths;
  const double last_rough = plan.height - plan.allowance;
  double previous = 0.0;
  for (int64_t i = 1;; ++i) {
    const double n = static_cast<double>(i);
    double d = plan.constant_depth ? plan.first_cut * n : plan.first_cut * std::sqrt(n);
    if (d - previous < plan.min_cut) d = previous + plan.min_cut;
    if (d >= last_rough - 1e-9) break;
    depths.push_back(d);
    if (static_cast<int>(depths.size()) > kBxG76MaxRoughDepths) return {};
    previous = d;
  }
  depths.push_back(last_rough);
  const int32_t finish = plan.allowance > 0.0 ? plan.finish_passes : plan.finish_passes - 1;
  for (int32_t k = 0; k < finish; ++k) depths.push_back(plan.height);
  return depths;
}

double g76_pass_start_z(const BxG76Plan& plan, double z0, double sz, double depth) {
  constexpr double kPi = 3.141592653589793;
  const double flank = plan.straight_in ? 0.0 : std::tan(plan.tool_angle / 2.0 * kPi / 180.0);
  return z0 + sz * (depth * flank + plan.shift);
}

}  // namespace bx::interp

using bx::interp::BxG76Plan;

namespace {

// P and Q of G76 written without a decimal point count in thousandths.
double thousandths_or_length(const BxWord& w, bool inch) {
  if (w.integer_literal) return w.value * (inch ? 0.00254 : 0.001);
  return w.value * (inch ? 25.4 : 1.0);
}

}  // namespace

// The first line of the two-line form: finish passes, chamfer and angle from
// P (six digits mmccaa), the smallest cut from Q, the allowance from R.
static void store_g76_first_line(BxInterpState& s, const BxBlock& b) {
  const bool inch = s.units == Inches;
  if (const BxWord* p = b.first('P')) {
    const int32_t code = bx::interp::trunc_int(std::fabs(p->value) + 0.5);
    s.g76_finish_passes = static_cast<int32_t>(std::max(1, code / 10000));
    s.g76_chamfer_factor = static_cast<double>(code / 100 % 100) / 10.0;
    s.g76_tool_angle = static_cast<double>(code % 100);
  }
  if (const BxWord* q = b.first('Q')) s.g76_min_cut = thousandths_or_length(*q, inch);
  if (const BxWord* r = b.first('R')) s.g76_finish_allowance = std::fabs(r->value) * (inch ? 25.4 : 1.0);
}

namespace {

// The one-line form: K height, D first cut, A tool angle, I taper, P mode,
// Q start angle in degrees.
BxMaybeError one_line_plan(const BxBlock& b, double lead, double u, BxG76Plan& plan) {
  const BxWord* k = b.first('K');
  const BxWord* d = b.first('D');
  if (k == nullptr || d == nullptr) {
    return bx_error_gcode("G76 (one-line form) needs K, the thread height, and D, the first cut depth",
                          b.line);
  }
  plan.height = std::fabs(k->value) * u;
  plan.first_cut = std::fabs(d->value) * u;
  plan.tool_angle = b.value_or('A', 0.0);
  plan.taper = b.value_or('I', 0.0) * u;
  int32_t mode = 1;
  if (const BxWord* p = b.first('P')) {
    mode = bx::interp::round_half_up_int(p->value);
    if (mode < 1 || mode > 4) {
      return bx_error_gcode(
          "G76 P must be 1 to 4: constant amount on one flank (1) or both (2), constant depth on one flank "
          "(3) or "
          "both (4)",
          b.line);
    }
  }
  plan.constant_depth = mode >= 3;
  plan.straight_in = mode == 2 || mode == 4;
  plan.shift = lead * b.value_or('Q', 0.0) / 360.0;
  plan.finish_passes = 2;
  return std::nullopt;
}

// The second line of the two-line form: P height and Q first cut, the rest
// from the first line.
BxMaybeError two_line_plan(const BxBlock& b, const BxInterpState& s, double lead, BxG76Plan& plan) {
  const BxWord* p = b.first('P');
  const BxWord* q = b.first('Q');
  if (p == nullptr || q == nullptr) {
    return bx_error_gcode(
        "G76 needs P, the thread height, and Q, the first cut depth (Fanuc second line) - or K and D "
        "(one-line "
        "form)",
        b.line);
  }
  const bool inch = s.units == Inches;
  plan.height = thousandths_or_length(*p, inch);
  plan.first_cut = thousandths_or_length(*q, inch);
  plan.tool_angle = s.g76_tool_angle;
  plan.finish_passes = s.g76_finish_passes;
  plan.min_cut = s.g76_min_cut;
  plan.allowance = s.g76_finish_allowance;
  plan.chamfer = lead * s.g76_chamfer_factor;
  plan.taper = b.value_or('R', 0.0) * (inch ? 25.4 : 1.0);
  return std::nullopt;
}

BxMaybeError check_plan(const BxG76Plan& plan, int32_t line) {
  if (!(plan.height > 0.0) || !(plan.first_cut > 0.0)) {
    return bx_error_gcode("G76: the thread height and the first cut must both be above zero", line);
  }
  if (!(plan.tool_angle >= 0.0 && plan.tool_angle <= 120.0)) {
    return bx_error_gcode("G76: the tool angle must be 0 to 120 degrees", line);
  }
  if (!(plan.height > plan.allowance)) {
    return bx_error_gcode("G76: the finishing allowance is as deep as the thread", line);
  }
  return std::nullopt;
}

BxBlock x_and_z_words_of(const BxBlock& b) {
  BxBlock only;
  only.line = b.line;
  for (const BxWord& w : b.words) {
    if (w.letter == 'X' || w.letter == 'Z') only.add_word(w);
  }
  return only;
}

}  // namespace

namespace {

// Where the cycle's axes go, its X and Z: from the start (x0, z0) toward the
// end (xe, ze), in the directions sx and sz.
struct G76Frame {
  double x0, z0, xe, ze, sx, sz;
};

// One pass at depth d from `at`: a rapid to the pass's start, a rapid in to
// its X, the thread (with the pull-out chamfer: two segments), and a rapid
// back out to the start X from where the thread ends.
struct G76Pass {
  BxPose to_start, in;
  BxPose cut[2];
  int cuts = 1;
  BxPose out;
};

G76Pass g76_pass(const BxG76Plan& plan, const G76Frame& f, const BxPose& at, double d) {
  G76Pass pass;
  pass.to_start = at;
  pass.to_start.x = f.x0;
  pass.to_start.z = bx::interp::g76_pass_start_z(plan, f.z0, f.sz, d);
  const double zs = pass.to_start.z;
  const double xp = f.xe - (plan.height - d) * f.sx;
  const double xs = xp + plan.taper;
  pass.in = pass.to_start;
  pass.in.x = xs;

  const double c = plan.chamfer;
  const double len = std::fabs(f.ze - zs);
  BxPose e = pass.in;
  if (c > 1e-9 && c < len) {
    e.x = xs + (xp - xs) * (len - c) / len;
    e.z = f.ze - f.sz * c;
    pass.cut[0] = e;
    pass.cuts = 2;
    e.x -= f.sx * c;
    if ((e.x - f.x0) * f.sx < 0.0) e.x = f.x0;  // the pull-out stops at the start X
    e.z = f.ze;
  } else {
    e.x = xp;
    e.z = f.ze;
  }
  pass.cut[pass.cuts - 1] = e;
  pass.out = e;
  pass.out.x = f.x0;
  return pass;
}

// Every pass is known from the block's words: each move of each is checked
// as it will be sent (the thread segments as the card would take them), so
// a cycle refused anywhere is refused before its first move.
BxMaybeError check_g76_passes(BxInterp& in, const BxG76Plan& plan, const G76Frame& f,
                              const std::vector<double>& depths, double lead, int32_t line) {
  const BxPose start = in.state().machine_pos;
  auto rapid = [&](const BxPose& from, const BxPose& to) -> BxMaybeError {
    if (auto err = in.check_axis_limits_configured(from, to, nullptr)) return err;
    return in.check_soft_limits(to);
  };
  BxPose at = start;
  for (const double d : depths) {
    const G76Pass pass = g76_pass(plan, f, at, d);
    if (auto err = rapid(at, pass.to_start)) return err;
    if (auto err = rapid(pass.to_start, pass.in)) return err;
    BxPose from = pass.in;
    for (int i = 0; i < pass.cuts; ++i) {
      if (auto err = in.check_thread_pass(from, pass.cut[i], lead, line)) return err;
      from = pass.cut[i];
    }
    if (auto err = rapid(from, pass.out)) return err;
    at = pass.out;
  }
  return rapid(at, start);
}

// One pass, run: the thread goes to the card, the machine position then
// takes where the card left the axes.
BxMaybeError run_g76_pass(BxInterp& in, const BxG76Plan& plan, const G76Frame& f, double d, double lead,
                          int32_t line) {
  const BxPose& here = in.state().machine_pos;
  const G76Pass pass = g76_pass(plan, f, here, d);
  if (auto err = in.rapid_move(pass.to_start)) return err;
  if (auto err = in.rapid_move(pass.in)) return err;
  for (int i = 0; i < pass.cuts; ++i) {
    if (auto err = in.add_thread_pass(here, pass.cut[i], lead, line)) return err;
  }
  if (auto err = in.flush_thread_passes()) return err;
  BxPose p = here;
  p.x = f.x0;
  return in.rapid_move(p);
}

}  // namespace

BxMaybeError BxInterp::run_g76_thread(const BxBlock& b) {
  if (!b.has_word('X') && !b.has_word('Z')) {
    store_g76_first_line(state_, b);
    return std::nullopt;
  }
  if (replaying) return std::nullopt;
  const BxWord* f = b.first('F');
  if (f == nullptr || !(f->value > 0.0)) return bx_error_gcode("G76 needs F: the thread lead", b.line);
  const double u = state_.units == Inches ? 25.4 : 1.0;
  const double lead = f->value * u;

  BxG76Plan plan;
  const bool one_line = b.has_word('K') || b.has_word('D');
  if (auto err = one_line ? one_line_plan(b, lead, u, plan) : two_line_plan(b, state_, lead, plan))
    return err;
  if (auto err = check_plan(plan, b.line)) return err;
  if (auto err = check_thread_preconditions(b.line)) return err;

  const BxPose end = target_from_words(x_and_z_words_of(b));
  const BxPose start = state_.machine_pos;
  const double x0 = start.x, z0 = start.z, xe = end.x, ze = end.z;
  if (std::fabs(xe - x0) < 1e-9 || std::fabs(ze - z0) < 1e-9) {
    return bx_error_gcode("G76: start the cycle clear of the thread in X and before its start in Z", b.line);
  }
  const double sx = xe < x0 ? -1.0 : 1.0;
  const double sz = ze < z0 ? -1.0 : 1.0;
  const double crest = xe - plan.height * sx;
  if (!((crest - x0) * sx > 0.0) || !((crest + plan.taper - x0) * sx > 0.0)) {
    return bx_error_gcode(
        "G76: the start X is inside the thread - start clear of its outside (its inside, for an internal "
        "thread)",
        b.line);
  }
  const std::vector<double> depths = bx::interp::g76_depths(plan);
  if (depths.empty()) {
    return bx_error_gcode("G76: more than 400 passes - the first cut is far too small for this thread",
                          b.line);
  }
  const G76Frame frame{x0, z0, xe, ze, sx, sz};
  if (auto err = check_g76_passes(*this, plan, frame, depths, lead, b.line)) return err;

  for (size_t k = 0; k < depths.size(); ++k) {
    if (k > 0 && run_check_stops(true)) return std::nullopt;
    if (auto err = run_g76_pass(*this, plan, frame, depths[k], lead, b.line)) return err;
  }
  return rapid_move(start);
}
