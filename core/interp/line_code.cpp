// Reading a line's tokens into steps. The reader takes the block parser's
// walk rule by rule (keywords, N and O words, words, assignments, what a
// false condition skips), so the steps do what the walk does.

#include "interp/line_code.h"

#include <string>
#include <utility>

#include "interp/expression.h"
#include "interp/numeric.h"
#include "interp/prescan.h"
#include "interp/token_walk.h"

namespace bx::interp {

namespace {

struct Fork {
  size_t step;      // the condition's step
  size_t position;  // the token after the condition
  BxOKind o_kind;   // the block's O-word kind at that point
};

class LineReader {
 public:
  LineReader(const BxTokens& t, BxCodeStore& store, std::vector<BxLineStep>& steps)
      : t_(t), store_(store), steps_(steps), expr_(t, store) {}

  bool read() {
    std::vector<Fork> forks;
    forks_ = &forks;
    walk(0, false, BxOKind::None);
    // The forks of the line's own steps, each read on with assignments skipped.
    forks_ = nullptr;
    for (const Fork& f : forks) {
      steps_[f.step].skip = static_cast<int32_t>(steps_.size());
      walk(f.position, true, f.o_kind);
    }
    return !expr_.unsupported();
  }

 private:
  BxLineStep& add(BxStepKind kind) {
    steps_.emplace_back();
    steps_.back().kind = kind;
    return steps_.back();
  }

  // Where a condition read in full goes on once it reads false.
  void fork(size_t i, BxOKind o_kind) {
    if (forks_ != nullptr) forks_->push_back(Fork{steps_.size() - 1, i, o_kind});
  }

  // One list of steps from token i, ending with End. Stops early where the
  // walk would stop with an error.
  void walk(size_t i, bool skip, BxOKind o_kind) {
    o_kind_ = o_kind;
    while (i < t_.size() && !expr_.unsupported()) {
      const BxToken& k = t_[i];
      if (k.kind == BxTokenKind::End) break;
      bool go_on = true;
      switch (k.kind) {
        case BxTokenKind::Comment:
          add(BxStepKind::Comment).a = store_.add_text(k.text);
          ++i;
          break;
        case BxTokenKind::Percent:
          add(BxStepKind::Percent);
          ++i;
          break;
        case BxTokenKind::Hash:
          if (skip) {
            skip_param_ref(t_, i);
            if (is_operator(token_or_end(t_, i), "=")) ++i;
            skip_word_value(t_, i);
          } else {
            go_on = assignment(i);
          }
          break;
        case BxTokenKind::Letter:
          go_on = letter(i, skip);
          break;
        default:
          ++i;  // numbers and operators outside a word mean nothing
          break;
      }
      if (!go_on) break;
    }
    add(BxStepKind::End);
  }

  bool assignment(size_t& i) {
    BxRefCode ref;
    const bool resolved = expr_.reference(i, ref);
    if (resolved && ref.kind == BxRefCode::OutOfRange) {
      add(BxStepKind::Fail).a =
          store_.add_error(kBxErrRange, "Param index " + int_text(ref.number) + " out of range");
      return false;
    }
    BxLineStep& s = add(BxStepKind::Assign);
    s.target = ref;
    if (!resolved) return false;  // the index's code raises the error
    if (is_operator(token_or_end(t_, i), "=")) ++i;
    BxExprRef value;
    const bool ok = expr_.word_value(i, value);
    BxLineStep& a = steps_.back();
    a.expr = value;
    if (!ok) return false;
    return operator_after(i, a);
  }

  // An operator after a word's or an assignment's value ends the line.
  bool operator_after(size_t i, BxLineStep& s) {
    const BxToken& next = token_or_end(t_, i);
    if (next.kind != BxTokenKind::Operator) return true;
    s.flags |= BxLineStep::kOperatorAfter;
    s.operator_text = store_.add_text(next.text);
    return false;
  }

  bool letter(size_t& i, bool skip) {
    if (token_or_end(t_, i + 1).kind == BxTokenKind::Letter) {
      bool handled = false;
      const bool ok = keyword(i, handled);
      if (!ok || handled) return ok;
    }
    const char c = t_[i].text.empty() ? 0 : t_[i].text[0];
    ++i;
    if (c == 'N') {
      if (token_or_end(t_, i).kind == BxTokenKind::Number) {
        add(BxStepKind::N).a = trunc_int(t_[i].value);
        ++i;
      }
      return true;
    }
    if (c == 'O') return oword(i, skip);

    const BxToken& first = token_or_end(t_, i);
    bool integer_literal = first.kind == BxTokenKind::Number;
    for (size_t k = 0; integer_literal && k < first.text.size(); ++k) integer_literal = first.text[k] != '.';
    BxExprRef value;
    const bool ok = expr_.word_value(i, value);
    BxLineStep& s = add(BxStepKind::Word);
    s.letter = c;
    if (integer_literal) s.flags |= BxLineStep::kIntegerLiteral;
    s.expr = value;
    // A plain number needs no code.
    if (ok && value.count == 1 && store_.ops[value.begin].op == BxOp::Const) {
      s.flags |= BxLineStep::kConstant;
      s.value = store_.ops[value.begin].value;
      store_.ops.pop_back();
      s.expr = BxExprRef();
    }
    if (!ok) return false;
    return operator_after(i, s);
  }

  // GOTO, IF, WHILE, END, ENDIF and ELSE where the walk reaches their first
  // letter; handled stays false for a run of letters that is none of them.
  bool keyword(size_t& i, bool& handled) {
    const std::string w = letters_at(t_, i, 8);
    if (w == "GOTO") {
      i += 4;
      if (token_or_end(t_, i).kind == BxTokenKind::Number) {
        add(BxStepKind::Goto).a = trunc_int(t_[i].value);
        ++i;
      }
      handled = true;
      return true;
    }
    if ((w == "IF" || (starts_with(w, "IF") && w.size() > 2 && w[2] != 'O')) &&
        token_or_end(t_, i + 2).kind == BxTokenKind::LBracket) {
      i += 2;
      BxExprRef cond;
      const bool ok = expr_.condition(i, cond);
      add(BxStepKind::If).expr = cond;
      if (!ok) return false;
      const std::string w2 = letters_at(t_, i, 8);
      if (w2 == "GOTO") {
        i += 4;
        if (!at_end(t_, i) && t_[i].kind == BxTokenKind::Number) {
          steps_.back().flags |= BxLineStep::kGotoIf;
          steps_.back().a = trunc_int(t_[i].value);
          ++i;
        }
      } else if (w2 == "THEN") {
        i += 4;
        steps_.back().flags |= BxLineStep::kThen;
      }
      fork(i, o_kind_);
      handled = true;
      return true;
    }
    if (starts_with(w, "WHILE") && token_or_end(t_, i + 5).kind == BxTokenKind::LBracket) {
      i += 5;
      BxExprRef cond;
      const bool ok = expr_.condition(i, cond);
      add(BxStepKind::While).expr = cond;
      if (!ok) return false;
      if (letters_at(t_, i, 8) == "DO") {
        i += 2;
        if (!at_end(t_, i) && t_[i].kind == BxTokenKind::Number) {
          steps_.back().flags |= BxLineStep::kDo;
          steps_.back().a = trunc_int(t_[i].value);
          ++i;
        }
      }
      fork(i, o_kind_);
      handled = true;
      return true;
    }
    if (starts_with(w, "END") && (i + 3 >= t_.size() || t_[i + 3].kind != BxTokenKind::Letter)) {
      i += 3;
      if (token_or_end(t_, i).kind == BxTokenKind::Number) {
        add(BxStepKind::EndLoop).a = trunc_int(t_[i].value);
        ++i;
      }
      handled = true;
      return true;
    }
    if (starts_with(w, "ENDIF")) {
      add(BxStepKind::EndIf);
      i += 5;
      handled = true;
      return true;
    }
    if (w == "ELSE") {
      add(BxStepKind::Else);
      i += 4;
      handled = true;
      return true;
    }
    return true;
  }

  bool oword(size_t& i, bool skip) {
    if (token_or_end(t_, i).kind == BxTokenKind::LAngle) {
      ++i;
      add(BxStepKind::OName).a = store_.add_text(read_param_name(t_, i));
    } else if (token_or_end(t_, i).kind == BxTokenKind::Number) {
      add(BxStepKind::OName).a = store_.add_text(t_[i].text);
      ++i;
    }
    std::string keyword;
    while (i < t_.size() && t_[i].kind == BxTokenKind::Letter) keyword += t_[i++].text;

    if (const BxOKind kind = o_keyword_kind(keyword); kind != BxOKind::None) {
      add(BxStepKind::OKind).a = static_cast<int32_t>(kind);
      o_kind_ = kind;
    }

    // The kind of the block so far (an O word without a keyword keeps the
    // kind of an earlier one on the line).
    switch (o_kind_) {
      case BxOKind::If:
      case BxOKind::ElseIf:
      case BxOKind::While: {
        add(BxStepKind::OCondition);
        if (token_or_end(t_, i).kind == BxTokenKind::LBracket) {
          BxExprRef cond;
          const bool ok = expr_.word_value(i, cond);
          steps_.back().expr = cond;
          steps_.back().flags |= BxLineStep::kHasExpr;
          if (!ok) return false;
        }
        if (!skip) fork(i, o_kind_);
        return true;
      }
      case BxOKind::Call:
      case BxOKind::Return:
        while (token_or_end(t_, i).kind == BxTokenKind::LBracket) {
          BxExprRef arg;
          const bool ok = expr_.word_value(i, arg);
          add(BxStepKind::OArg).expr = arg;
          if (!ok) return false;
        }
        return true;
      default:
        return true;
    }
  }

  const BxTokens& t_;
  BxCodeStore& store_;
  std::vector<BxLineStep>& steps_;
  BxExprCompiler expr_;
  std::vector<Fork>* forks_ = nullptr;
  BxOKind o_kind_ = BxOKind::None;
};

}  // namespace

bool compile_line(const std::vector<BxToken>& tokens, BxCodeStore& store, std::vector<BxLineStep>& steps) {
  return LineReader(tokens, store, steps).read();
}

void compile_plain_line(const BxPlainLine& plain, std::vector<BxLineStep>& steps) {
  if (plain.has_n) {
    steps.emplace_back();
    steps.back().kind = BxStepKind::N;
    steps.back().a = plain.n;
  }
  for (size_t k = 0; k < plain.count; ++k) {
    const BxPlainWord& w = plain.words[k];
    steps.emplace_back();
    BxLineStep& s = steps.back();
    s.kind = BxStepKind::Word;
    s.letter = w.letter;
    s.flags = BxLineStep::kConstant | (w.integer_literal ? BxLineStep::kIntegerLiteral : 0);
    s.value = w.value;
  }
  steps.emplace_back();
}

}  // namespace bx::interp
