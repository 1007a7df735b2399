// One program line becomes a BxBlock. Parameter assignments are carried out
// while the line is walked, in line order, so later words of the same line see
// them. After a condition on the line reads false, the assignments after it
// belong to a branch that is not taken: they are stepped over unevaluated.

#include <cmath>
#include <cstring>

#include "interp/interp.h"
#include "interp/numeric.h"
#include "interp/plain_words.h"
#include "interp/prescan.h"
#include "interp/token_walk.h"

using bx::interp::g_code_of;
using bx::interp::round_half_up_int;
using bx::interp::trunc_int;

namespace {

using Tokens = std::vector<BxToken>;
using bx::interp::is_operator;
using bx::interp::letters_at;
using bx::interp::starts_with;

// Callers look ahead with it at places such as i + 5 without first comparing against the size of
// t.
const BxToken& tok(const Tokens& t, size_t i) { return bx::interp::token_or_end(t, i); }

}  // namespace

BxResult<BxBlock> BxInterp::parse_block(std::string_view text) {
  BxBlock block;
  if (auto err = parse_block_into(text, block)) return std::move(*err);
  return block;
}

// Tries the cheap reader first and hands the whole text to the tokens when that one declines, so
// the block is cleared only once a path is chosen. Both paths refresh the fixture parameters and
// end with mark_subprogram_calls; a step added to one belongs in the other as well.
BxMaybeError BxInterp::parse_block_into(std::string_view text, BxBlock& block) {
  bx::interp::BxPlainLine plain;
  if (!bx::interp::read_plain_words(text, plain)) return parse_block_tokens(text, block);
  block.clear();
  block.line = line_counter;
  refresh_fixture_params();
  block.has_n = plain.has_n;
  block.n = plain.n;
  for (size_t k = 0; k < plain.count; ++k) {
    const bx::interp::BxPlainWord& w = plain.words[k];
    // add_word rather than a push onto words: it keeps letter_mask, g_set and the index of first
    // words in step, and the handlers skip blocks by these.
    block.add_word(BxWord{w.letter, w.value, w.integer_literal});
  }
  bx::interp::mark_subprogram_calls(block);
  return std::nullopt;
}

// The walk reads lexer_.tokens by reference, so nothing it calls may tokenize another text before
// it returns. When the lexer fails, the block is not cleared and still holds its earlier content.
BxMaybeError BxInterp::parse_block_tokens(std::string_view text, BxBlock& block) {
  std::string lex_error;
  if (!lexer_.tokenize(text, line_counter, lex_error))
    return bx_error(kBxErrParse, std::move(lex_error), line_counter);
  return walk_tokens(lexer_.tokens, block);
}

// Each branch has to move i forward, or the loop would not end. On an error the block stays partly
// filled, and assignments already made on the line remain in state_.
BxMaybeError BxInterp::walk_tokens(const std::vector<BxToken>& t, BxBlock& block) {
  const int32_t line = line_counter;
  block.clear();
  block.line = line;
  // Comes before any expression is evaluated, so that a line reading #5221 and its neighbours sees
  // the offsets as they stand now.
  refresh_fixture_params();

  bool skip_assignments = false;
  size_t i = 0;
  while (i < t.size()) {
    const BxToken& k = t[i];
    if (k.kind == BxTokenKind::End) break;
    switch (k.kind) {
      case BxTokenKind::Comment:
        if (block.comment.empty()) block.comment = k.text;
        ++i;
        break;
      case BxTokenKind::Percent:
        block.percent = true;
        ++i;
        break;
      case BxTokenKind::Hash:
        // Once set, the flag holds to the end of the line. It covers assignments only: a letter
        // after a false condition still goes to parse_letter, which evaluates its value and adds
        // the word.
        if (skip_assignments) {
          bx::interp::skip_param_ref(t, i);
          if (is_operator(tok(t, i), "=")) ++i;
          bx::interp::skip_word_value(t, i);
        } else if (auto err = assign_parameter(t, i, line)) {
          return err;
        }
        break;
      case BxTokenKind::Letter:
        if (auto err = parse_letter(t, i, block, skip_assignments)) return err;
        break;
      default:
        ++i;  // numbers and operators outside a word mean nothing
        break;
    }
  }

  bx::interp::mark_subprogram_calls(block);
  return std::nullopt;
}

// The target is resolved before the value, and the store comes last, so a line that fails in
// either leaves the parameter as it was.
BxMaybeError BxInterp::assign_parameter(const Tokens& t, size_t& i, int32_t line) {
  BxEvalContext ctx{&state_.params, &state_.named_params, 0};
  auto ref = resolve_param(ctx, t, i, line);
  if (!ref.ok()) return ref.error();
  if (is_operator(tok(t, i), "=")) ++i;
  auto value = eval_word_value(ctx, t, i, line);
  if (!value.ok()) return value.error();
  const BxParamRef& r = ref.value();
  // An operator left standing after the value, as in #1=2+3, is reported before anything is
  // stored; the message shows the bracketed form.
  if (tok(t, i).kind == BxTokenKind::Operator) {
    const std::string target = r.named ? bx::interp::concat({"#<", r.name, ">"})
                                       : bx::interp::concat({"#", bx::interp::int_text(r.number)});
    return bx::interp::operator_after_value(tok(t, i).text, target, "=[2+3]", line);
  }
  if (r.named) {
    state_.named_params[r.name] = value.value();
  } else {
    state_.params[r.number] = value.value();
    // Passes the value on to the work offset as well. Without this the next refresh_fixture_params
    // would overwrite the assignment from the old offset.
    fixture_param_set(r.number, value.value());
  }
  return std::nullopt;
}

// GOTO, IF, WHILE, END, ENDIF and ELSE where the walk reaches their first
// letter; handled stays false for a run of letters that is none of them.
BxMaybeError BxInterp::parse_keyword(const Tokens& t, size_t& i, BxBlock& block, bool& skip_assignments,
                                     bool& handled) {
  const int32_t line = block.line;
  BxEvalContext ctx{&state_.params, &state_.named_params, 0};
  // Each letter is a token of its own, so i moves on by the length of the keyword: 4 for GOTO, 2
  // for IF.
  const std::string w = letters_at(t, i, 8);

  if (w == "GOTO") {
    i += 4;
    if (tok(t, i).kind == BxTokenKind::Number) {
      block.has_goto = true;
      block.goto_target = trunc_int(t[i].value);
      ++i;
    }
    handled = true;
    return std::nullopt;
  }
  if ((w == "IF" || (starts_with(w, "IF") && w.size() > 2 && w[2] != 'O')) &&
      tok(t, i + 2).kind == BxTokenKind::LBracket) {
    i += 2;
    auto cond = eval_condition(ctx, t, i, line);
    if (!cond.ok()) return cond.error();
    // The condition is worked out during the parse, so it sees assignments made earlier on the
    // line. A GOTO target is recorded even when the result is 0; goto_if tells that block.value
    // decides.
    block.value = cond.value();
    block.has_value = true;
    const std::string w2 = letters_at(t, i, 8);
    if (w2 == "GOTO") {
      i += 4;
      if (!bx::interp::at_end(t, i) && t[i].kind == BxTokenKind::Number) {
        block.has_goto = true;
        block.goto_if = true;
        block.goto_target = trunc_int(t[i].value);
        ++i;
      }
    } else if (w2 == "THEN") {
      i += 4;
      block.then = true;
    }
    // With #1 at 0, IF [#1 EQ 1] THEN #2=5 stores 0 in block.value and #2 keeps its old value.
    if (block.value == 0.0) skip_assignments = true;
    handled = true;
    return std::nullopt;
  }
  if (starts_with(w, "WHILE") && tok(t, i + 5).kind == BxTokenKind::LBracket) {
    i += 5;
    auto cond = eval_condition(ctx, t, i, line);
    if (!cond.ok()) return cond.error();
    block.value = cond.value();
    block.has_value = true;
    // Only DO with a number makes this a loop line: WHILE [#1 LT 3] DO1 sets while_do and
    // loop_label 1.
    if (letters_at(t, i, 8) == "DO") {
      i += 2;
      if (!bx::interp::at_end(t, i) && t[i].kind == BxTokenKind::Number) {
        block.while_do = true;
        block.loop_label = trunc_int(t[i].value);
        ++i;
      }
    }
    if (block.value == 0.0) skip_assignments = true;
    handled = true;
    return std::nullopt;
  }
  // The token after the three letters tells the two apart: END1 has a number there and closes loop
  // 1, while ENDIF has another letter and falls through to the next test.
  if (starts_with(w, "END") && (i + 3 >= t.size() || t[i + 3].kind != BxTokenKind::Letter)) {
    i += 3;
    if (tok(t, i).kind == BxTokenKind::Number) {
      block.end_loop = true;
      block.loop_label = trunc_int(t[i].value);
      ++i;
    }
    handled = true;
    return std::nullopt;
  }
  if (starts_with(w, "ENDIF")) {
    block.endif_line = true;
    i += 5;
    handled = true;
    return std::nullopt;
  }
  if (w == "ELSE") {
    block.else_line = true;
    i += 4;
    handled = true;
    return std::nullopt;
  }

  // Neither i nor handled has changed here, so parse_letter goes on to read the first letter of
  // the run as an ordinary word.
  return std::nullopt;
}

BxMaybeError BxInterp::parse_letter(const Tokens& t, size_t& i, BxBlock& block, bool& skip_assignments) {
  const int32_t line = block.line;
  // Keywords have two letters or more; a lone letter is a word.
  if (tok(t, i + 1).kind == BxTokenKind::Letter) {
    bool handled = false;
    auto err = parse_keyword(t, i, block, skip_assignments, handled);
    if (err || handled) return err;
  }
  BxEvalContext ctx{&state_.params, &state_.named_params, 0};

  const char c = t[i].text.empty() ? 0 : t[i].text[0];
  ++i;
  if (c == 'N') {
    // An N without a number after it is dropped without an error.
    if (tok(t, i).kind == BxTokenKind::Number) {
      block.has_n = true;
      block.n = trunc_int(t[i].value);
      ++i;
    }
    return std::nullopt;
  }
  if (c == 'O') return parse_oword(t, i, block, skip_assignments);

  const BxToken& first = tok(t, i);
  // Decided from the first token of the value before eval_word_value moves i past it: 5 counts as
  // an integer literal, while 5.0, #1 and [2+3] do not.
  bool integer_literal = first.kind == BxTokenKind::Number;
  for (size_t k = 0; integer_literal && k < first.text.size(); ++k) integer_literal = first.text[k] != '.';
  auto value = eval_word_value(ctx, t, i, line);
  if (!value.ok()) return value.error();
  if (auto err = bx::interp::check_finite(c, value.value(), line)) return err;
  // As with assignments, X1+2 ends in an error before the word joins the block.
  if (tok(t, i).kind == BxTokenKind::Operator) {
    return bx::interp::operator_after_value(tok(t, i).text, std::string_view(&c, 1), "[1+2]", line);
  }
  block.add_word(BxWord{c, value.value(), integer_literal});
  return std::nullopt;
}

BxMaybeError BxInterp::parse_oword(const Tokens& t, size_t& i, BxBlock& block, bool& skip_assignments) {
  const int32_t line = block.line;
  BxEvalContext ctx{&state_.params, &state_.named_params, 0};

  if (tok(t, i).kind == BxTokenKind::LAngle) {
    ++i;
    block.o_name = read_param_name(t, i);
  } else if (tok(t, i).kind == BxTokenKind::Number) {
    block.o_name = t[i].text;
    ++i;
  }
  std::string keyword;
  while (i < t.size() && t[i].kind == BxTokenKind::Letter) keyword += t[i++].text;

  // The letters are consumed even when they form no known keyword; o_kind then keeps what it had,
  // None on a cleared block.
  if (const BxOKind kind = bx::interp::o_keyword_kind(keyword); kind != BxOKind::None) block.o_kind = kind;

  switch (block.o_kind) {
    case BxOKind::If:
    case BxOKind::ElseIf:
    case BxOKind::While:
      if (tok(t, i).kind == BxTokenKind::LBracket) {
        auto v = eval_word_value(ctx, t, i, line);
        if (!v.ok()) return v.error();
        block.value = v.value();
        block.has_value = true;
      }
      // A missing bracket counts as false, so the assignments that follow are stepped over just as
      // for a condition of 0.
      if (!block.has_value || block.value == 0.0) skip_assignments = true;
      break;
    case BxOKind::Call:
    case BxOKind::Return:
      // Each bracket is one argument, in line order: a call with [1] [2.5] gives args 1 and 2.5.
      while (tok(t, i).kind == BxTokenKind::LBracket) {
        auto v = eval_word_value(ctx, t, i, line);
        if (!v.ok()) return v.error();
        block.args.push_back(v.value());
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Starts from the modal motion and lets the G words change the answer in line order, so the last
// motion word wins. Codes are in tenths: 10 is G1, but 100 is G10.
bool BxInterp::is_plain_move(const BxBlock& block) const {
  bool p = state_.motion_mode == kBxMotionRapid || state_.motion_mode == kBxMotionFeed;
  for (const BxWord& w : block.words) {
    if (w.letter != 'G') continue;
    const int32_t c = g_code_of(w.value);
    if (c == 0 || c == 10) {
      p = true;
    } else if (c == 20 || c == 30 || c == 320 || c == 330 || c == 730 || c == 740 || c == 760 ||
               (c >= 800 && c <= 890 && (c == 800 || c >= 810))) {
      p = false;
    } else if (c == 100 || c == 280 || c == 300 || c == 431 || c == 920) {
      // These codes use the axis words for something other than the target of a plain move, so one
      // of them settles the answer whatever motion word stands beside it.
      return false;
    }
  }
  if (!p) return false;
  // Motion alone is not enough: G1 F100 names no axis and answers false.
  for (char a : {'X', 'Y', 'Z', 'A', 'B', 'C', 'U', 'V', 'W'}) {
    if (block.has_word(a)) return true;
  }
  return false;
}

// Copies the work offsets into the parameters, 20 numbers apart with nine axes each: the Y of the
// second offset (k = 1, a = 1) lands in 5242. The params vector must already reach the last of
// them, as nothing here grows it.
void BxInterp::refresh_fixture_params() {
  std::vector<double>& p = state_.params;
  p[5220] = state_.active_wcs + 1;
  // Offsets are held in millimetres and parameters in program units, so under inches a linear 25.4
  // reads as 1. Rotary axes are angles and stay unscaled.
  const bool inches = state_.units == Inches;
  for (int k = 0; k < kBxWorkOffsetCount; ++k) {
    const BxPose& off = state_.wcs_offsets[k];
    double* out = &p[5221 + 20 * k];
    // The single copy holds only while BxPose consists of just its nine doubles; a further member
    // would spill into the parameters after the ninth.
    if (!inches) {
      // The nine axes lie in axis order (pose_axis reads them so): one copy.
      std::memcpy(out, &off, sizeof off);
      continue;
    }
    for (int a = 0; a < kBxAxisCount; ++a) {
      const double v = pose_axis(off, a);
      out[a] = is_rotary_axis(a) ? v : v / kBxMmPerInch;
    }
  }
}

// Answers from the offsets themselves, not from the copy in params. On false, out is left
// untouched.
bool BxInterp::fixture_param_get(int32_t number, double& out) const {
  if (number == 5220) {
    out = state_.active_wcs + 1;
    return true;
  }
  const int32_t j = number - 5221;
  // Must come before the indexing below. 5229 gives j = 8, the ninth axis of the first offset;
  // 5230 gives 9, which belongs to no axis.
  if (j < 0 || j > 179 || j % 20 > 8) return false;
  const int k = j / 20, a = j % 20;
  const double v = pose_axis(state_.wcs_offsets[k], a);
  out = state_.units == Inches && !is_rotary_axis(a) ? v / kBxMmPerInch : v;
  return true;
}

void BxInterp::fixture_param_set(int32_t number, double value) {
  const int32_t j = number - 5221;
  // 5220 is not writable through here: the active offset stays selected, and the next refresh puts
  // its number back into the parameter.
  if (number == 5220 || j < 0 || j > 179 || j % 20 > 8) return;
  const int k = j / 20, a = j % 20;
  pose_axis(state_.wcs_offsets[k], a) =
      state_.units == Inches && !is_rotary_axis(a) ? value * kBxMmPerInch : value;
  // The machine has not moved, but its program position has if the changed offset is in use, so
  // work_pos is derived again, after the offset is stored. The sink is then told at once, during
  // the parse.
  state_.work_pos = machine_to_work(state_, state_.machine_pos);
  set_work_offset_to_sink();
}
