// Recursive-descent evaluation of G-code expressions. Precedence, lowest
// first: AND/OR/XOR, comparisons, + -, * / MOD, **, one unary sign, primary.
// Nesting is counted so that a line of ten thousand '[' gives an error, not a
// stack overflow on the interpreter's thread.

#include "interp/expression.h"

#include <cmath>

#include "interp/expr_functions.h"
#include "interp/expr_operators.h"
#include "interp/numeric.h"

using bx::interp::apply_binary;
using bx::interp::apply_expr_function;
using bx::interp::binary_operator_at;
using bx::interp::BxExprFn;
using bx::interp::BxOp;
using bx::interp::expr_function_of;
using bx::interp::int_text;
using bx::interp::kBinaryLevels;
using bx::interp::kRadToDeg;
using bx::interp::trunc_int;

namespace {

using Tokens = std::vector<BxToken>;

const BxToken kEndToken{};

// Lets the parser look ahead without bounds checks: past the last token it gets kEndToken.
const BxToken& at(const Tokens& t, size_t i) { return i < t.size() ? t[i] : kEndToken; }

bool is_op(const BxToken& t, std::string_view op) { return t.kind == BxTokenKind::Operator && t.text == op; }

BxError parse_error(std::string message, int32_t line) { return bx_error_parse(std::move(message), line); }

// Counts one nesting level for as long as it lives. The count sits in the context, so it adds up
// across all the functions that recurse into each other, and the destructor takes it back on every
// return, errors included. The constructor counts even when the limit is passed, so exceeded()
// must be asked right after it, before going deeper.
class DepthGuard {
 public:
  explicit DepthGuard(BxEvalContext& ctx) : ctx_(ctx) { ++ctx_.depth; }
  ~DepthGuard() { --ctx_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool exceeded() const { return ctx_.depth > kBxMaxExprDepth; }

 private:
  BxEvalContext& ctx_;
};

BxError too_deep(int32_t line) { return parse_error(expression_too_deep_text(), line); }

// Joins neighbouring letter tokens into one name and leaves i on the first token that is no
// letter. Callers pass a copy of their index, because only a '[' after the name makes it a
// function call.
std::string letter_run(const Tokens& t, size_t& i) {
  std::string name;
  while (i < t.size() && t[i].kind == BxTokenKind::Letter) name += t[i++].text;
  return name;
}

void skip_rbracket(const Tokens& t, size_t& i) {
  if (at(t, i).kind == BxTokenKind::RBracket) ++i;
}

// Declared ahead because a primary in brackets starts again at the lowest precedence.
BxResult<double> eval_logical(BxEvalContext& ctx, const Tokens& t, size_t& i, int32_t line);

BxResult<double> eval_primary(BxEvalContext& ctx, const Tokens& t, size_t& i, int32_t line) {
  const BxToken& tok = at(t, i);
  switch (tok.kind) {
    case BxTokenKind::Number:
      ++i;
      return tok.value;
    case BxTokenKind::Hash:
      return eval_param(ctx, t, i, line);
    case BxTokenKind::LBracket: {
      DepthGuard guard(ctx);
      if (guard.exceeded()) return too_deep(line);
      ++i;
      auto v = eval_logical(ctx, t, i, line);
      if (!v.ok()) return v;
      // Inside an expression the ']' is required, unlike at the end of a word value or a function
      // argument, where skip_rbracket lets it be absent.
      if (at(t, i).kind != BxTokenKind::RBracket) return parse_error("Expected ']'", line);
      ++i;
      return v;
    }
    case BxTokenKind::Letter: {
      size_t j = i;
      const std::string name = letter_run(t, j);
      if (at(t, j).kind == BxTokenKind::LBracket) {
        i = j;
        return call_function(ctx, name, t, i, line);
      }
      return parse_error("Unexpected token '" + tok.text + "' in expression", line);
    }
    case BxTokenKind::End:
      return parse_error("Unexpected end of expression", line);
    default:
      return parse_error("Unexpected token '" + tok.text + "' in expression", line);
  }
}

// Takes one sign at most: in "--5" the second '-' reaches eval_primary and is an error. The sign
// binds tighter than any binary operator, so -2 ** 2 is (-2) ** 2 = 4.
BxResult<double> eval_unary(BxEvalContext& ctx, const Tokens& t, size_t& i, int32_t line) {
  if (is_op(at(t, i), "-")) {
    ++i;
    auto v = eval_primary(ctx, t, i, line);
    if (!v.ok()) return v;
    return -v.value();
  }
  if (is_op(at(t, i), "+")) ++i;
  return eval_primary(ctx, t, i, line);
}

// The operators of precedence level and above.
BxResult<double> eval_binary(BxEvalContext& ctx, const Tokens& t, size_t& i, int32_t line, int level) {
  // The tightest binary level takes its operands from eval_unary; every other level takes them
  // from the next one up.
  const bool last = level + 1 == kBinaryLevels;
  auto left = last ? eval_unary(ctx, t, i, line) : eval_binary(ctx, t, i, line, level + 1);
  if (!left.ok()) return left;
  double v = left.value();
  // Folding into v as it goes makes each level left-associative: 2 ** 3 ** 2 becomes 8 ** 2 = 64.
  // The right side is evaluated whatever the left side is, so AND and OR do not short-circuit and
  // an error on the right is still raised in 0 AND [1 / 0].
  for (BxOp op; binary_operator_at(at(t, i), level, op);) {
    ++i;
    auto right = last ? eval_unary(ctx, t, i, line) : eval_binary(ctx, t, i, line, level + 1);
    if (!right.ok()) return right;
    if (const char* error = apply_binary(op, v, right.value())) return parse_error(error, line);
  }
  return v;
}

BxResult<double> eval_logical(BxEvalContext& ctx, const Tokens& t, size_t& i, int32_t line) {
  return eval_binary(ctx, t, i, line, 0);
}

// EXISTS[#n] / EXISTS[#<name>]: whether that parameter exists. index is just
// past the '['. Anything other than a lone reference is evaluated and gives 0.
BxResult<double> eval_exists(BxEvalContext& ctx, const Tokens& t, size_t& i, int32_t line) {
  if (at(t, i).kind == BxTokenKind::Hash) {
    // Resolves on a copy of the index, since only the token after the reference tells whether it
    // stands alone. In EXISTS[#1 + 2] it does not, so i is still on the '#' and the whole
    // expression is evaluated from there.
    size_t j = i;
    auto ref = resolve_param(ctx, t, j, line);
    if (at(t, j).kind == BxTokenKind::RBracket || at(t, j).kind == BxTokenKind::End) {
      // A number out of range means the parameter does not exist, so EXISTS[#0] gives 0; other
      // errors are passed on.
      if (!ref.ok() && ref.error().code != kBxErrRange) return ref.error();
      i = j;
      skip_rbracket(t, i);
      if (!ref.ok()) return 0.0;
      const BxParamRef& r = ref.value();
      // A numbered reference that passed the range check always exists, whatever its value.
      if (!r.named) return 1.0;
      return ctx.named != nullptr && ctx.named->count(r.name) != 0 ? 1.0 : 0.0;
    }
  }
  // Evaluated only for its errors; the value is dropped.
  auto v = eval_logical(ctx, t, i, line);
  if (!v.ok()) return v;
  skip_rbracket(t, i);
  return 0.0;
}

}  // namespace

std::string expression_too_deep_text() {
  return "Expression nested too deeply (more than " + int_text(kBxMaxExprDepth) +
         " levels of brackets, signs or #)";
}

// Expects index just past the '<' and joins token texts up to the '>', which is consumed. A
// missing '>' is accepted: the name then runs to the end of the line.
std::string read_param_name(const Tokens& tokens, size_t& index) {
  std::string name;
  while (index < tokens.size() && tokens[index].kind != BxTokenKind::RAngle &&
         tokens[index].kind != BxTokenKind::End) {
    name += tokens[index++].text;
  }
  if (at(tokens, index).kind == BxTokenKind::RAngle) ++index;
  return name;
}

// Turns the reference starting at the '#' on i into a number or a name without reading the
// parameter itself, which is what lets eval_exists ask about it. Its guard counts every '#', so a
// long chain of them hits the depth limit too.
BxResult<BxParamRef> resolve_param(BxEvalContext& ctx, const Tokens& t, size_t& i, int32_t line) {
  DepthGuard guard(ctx);
  if (guard.exceeded()) return too_deep(line);
  const BxToken& next = at(t, i + 1);
  BxParamRef ref;
  switch (next.kind) {
    case BxTokenKind::End:
      return parse_error("Expected parameter number after #", line);
    case BxTokenKind::Number: {
      // Moves past the number before checking it, so that eval_exists finds the ']' behind an
      // out-of-range number and can answer 0.
      i += 2;
      ref.number = trunc_int(next.value);
      // NaN is tested on the value before truncation, as an integer cannot show it.
      if (std::isnan(next.value) || ref.number < 1 || ref.number > kBxParamMax) {
        return bx_error_range("Param index " + int_text(ref.number) + " out of range", line);
      }
      return ref;
    }
    case BxTokenKind::Hash: {
      // Steps onto the second '#' and reads that parameter for the index: with #1 holding 5, ##1
      // refers to #5.
      ++i;
      auto inner = eval_param(ctx, t, i, line);
      if (!inner.ok()) return inner.error();
      const double v = inner.value();
      ref.number = trunc_int(v);
      if (std::isnan(v) || ref.number < 1 || ref.number > kBxParamMax) {
        return bx_error_range("Indirect param index out of range", line);
      }
      return ref;
    }
    case BxTokenKind::LBracket: {
      i += 2;
      auto v = eval_logical(ctx, t, i, line);
      if (!v.ok()) return v.error();
      skip_rbracket(t, i);
      ref.number = trunc_int(v.value());
      if (std::isnan(v.value()) || ref.number < 1 || ref.number > kBxParamMax) {
        return bx_error_range("Computed param index out of range", line);
      }
      return ref;
    }
    case BxTokenKind::LAngle:
      i += 2;
      // Whether the name exists is not checked here; eval_param and eval_exists each decide what a
      // missing one means.
      ref.named = true;
      ref.name = read_param_name(t, i);
      return ref;
    default:
      return parse_error("Expected parameter index after #", line);
  }
}

// Reads a parameter; a named one that does not exist gives 0, not an error.
BxResult<double> eval_param(BxEvalContext& ctx, const Tokens& t, size_t& i, int32_t line) {
  auto ref = resolve_param(ctx, t, i, line);
  if (!ref.ok()) return ref.error();
  const BxParamRef& r = ref.value();
  if (r.named) {
    if (ctx.named == nullptr) return 0.0;
    auto it = ctx.named->find(r.name);
    return it == ctx.named->end() ? 0.0 : it->second;
  }
  // The range check was made against kBxParamMax, not the vector's size, so a shorter vector reads
  // as 0 beyond its end.
  return ctx.params != nullptr && static_cast<size_t>(r.number) < ctx.params->size() ? (*ctx.params)[r.number]
                                                                                     : 0.0;
}

BxResult<double> eval_expression(BxEvalContext& ctx, const Tokens& t, size_t& i, int32_t line) {
  return eval_logical(ctx, t, i, line);
}

BxResult<double> eval_condition(BxEvalContext& ctx, const Tokens& t, size_t& i, int32_t line) {
  // A leading '[' is taken as the condition's own, so reading stops at its ']' and whatever
  // follows is left to the caller.
  if (at(t, i).kind == BxTokenKind::LBracket) ++i;
  auto v = eval_logical(ctx, t, i, line);
  if (!v.ok()) return v;
  skip_rbracket(t, i);
  return v;
}

// Reads a single value, not a chain of operators: in "10+5" it stops after the 10, and a sum needs
// brackets.
BxResult<double> eval_word_value(BxEvalContext& ctx, const Tokens& t, size_t& i, int32_t line) {
  const BxToken& tok = at(t, i);
  switch (tok.kind) {
    case BxTokenKind::Number:
      ++i;
      return tok.value;
    case BxTokenKind::Hash:
      return eval_param(ctx, t, i, line);
    case BxTokenKind::LBracket: {
      DepthGuard guard(ctx);
      if (guard.exceeded()) return too_deep(line);
      ++i;
      auto v = eval_logical(ctx, t, i, line);
      if (!v.ok()) return v;
      skip_rbracket(t, i);  // a missing ']' at a word's end is accepted
      return v;
    }
    case BxTokenKind::Letter: {
      size_t j = i;
      const std::string name = letter_run(t, j);
      if (at(t, j).kind == BxTokenKind::LBracket) {
        i = j;
        return call_function(ctx, name, t, i, line);
      }
      return parse_error("Unexpected token '" + tok.text + "' in word value", line);
    }
    case BxTokenKind::Operator:
      if (tok.text == "-") {
        // Signs recurse into this function, so "--5" is accepted here and gives 5. Each one counts
        // as a level to keep a long run of them from exhausting the stack.
        DepthGuard guard(ctx);
        if (guard.exceeded()) return too_deep(line);
        ++i;
        auto v = eval_word_value(ctx, t, i, line);
        if (!v.ok()) return v;
        return -v.value();
      }
      return parse_error("Unexpected token '" + tok.text + "' in word value", line);
    case BxTokenKind::End:
      return parse_error("Expected word value", line);
    default:
      return parse_error("Unexpected token '" + tok.text + "' in word value", line);
  }
}

// Expects i on the '[' after the name. The name is looked up only after the argument has been
// evaluated, so an error in the argument is reported before an unknown function.
BxResult<double> call_function(BxEvalContext& ctx, std::string_view name, const Tokens& t, size_t& i,
                               int32_t line) {
  DepthGuard guard(ctx);
  if (guard.exceeded()) return too_deep(line);
  ++i;  // past '['
  // Must come before the argument is evaluated, because EXISTS needs the reference and not its
  // value.
  if (name == "EXISTS") return eval_exists(ctx, t, i, line);
  auto arg = eval_logical(ctx, t, i, line);
  if (!arg.ok()) return arg;
  skip_rbracket(t, i);
  const double x = arg.value();

  if (name == "ATAN") {
    // The second argument has its own brackets: ATAN[1][1] gives 45.
    if (at(t, i).kind != BxTokenKind::LBracket) return parse_error("ATAN requires two arguments", line);
    ++i;
    auto second = eval_logical(ctx, t, i, line);
    if (!second.ok()) return second;
    skip_rbracket(t, i);
    return std::atan2(x, second.value()) * kRadToDeg;
  }
  BxExprFn fn{};
  if (expr_function_of(name, fn)) return apply_expr_function(fn, x);
  return parse_error("Unknown function: " + std::string(name), line);
}
