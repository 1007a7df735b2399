// Running the parsed form of a line: the block and the assignments the block
// parser's walk makes, from steps read once. Values are computed again, in
// the walk's order, with the walk's errors.

#include "interp/interp.h"
#include "interp/line_cache.h"
#include "interp/numeric.h"
#include "interp/token_walk.h"

using bx::interp::BxLineStep;
using bx::interp::BxStepKind;

namespace {

// The test is exact: 0.0 and -0.0 read as false, while any other value, 0.0001 or a NaN included,
// reads as true.
bool condition_false(const BxBlock& b) { return b.value == 0.0; }

}  // namespace

// Starts at index start of the cached steps and goes on until an End step or the first error. An
// error leaves the block partly filled, and assignments made by earlier steps of the line stay
// made.
BxMaybeError BxInterp::run_steps(BxLineCache& cache, int32_t start, BxBlock& block) {
  const int32_t line = line_counter;
  block.clear();
  block.line = line;
  refresh_fixture_params();

  bx::interp::BxCodeStore& store = cache.store;
  // Points at the live parameter tables that run_assignment writes, so an expression later in the
  // line reads what an earlier Assign step stored.
  const bx::interp::BxEvalTarget target{&state_.params, &state_.named_params};
  auto eval = [&](const bx::interp::BxExprRef& e) {
    return bx::interp::eval_code(store, e, target, line, eval_stack_);
  };
  // A plain pointer into the vector: cache.steps must not grow or be replaced while the loop runs.
  const BxLineStep* steps = cache.steps.data();
  // There is no bound check, so each list of steps has to close with End. The index moves on
  // before the switch, which lets a case redirect the walk by setting pc.
  for (int32_t pc = start;;) {
    const BxLineStep& s = steps[pc++];
    switch (s.kind) {
      case BxStepKind::End:
        // Done only once the block is complete; a line that fails never gets here.
        bx::interp::mark_subprogram_calls(block);
        return std::nullopt;
      case BxStepKind::Comment:
        if (block.comment.empty()) block.comment = store.texts[static_cast<size_t>(s.a)];
        break;
      case BxStepKind::Percent:
        block.percent = true;
        break;
      case BxStepKind::N:
        block.has_n = true;
        block.n = s.a;
        break;
      case BxStepKind::Word: {
        double v = s.value;
        if ((s.flags & BxLineStep::kConstant) == 0) {
          auto r = eval(s.expr);
          if (!r.ok()) return r.error();
          v = r.value();
        }
        // A value that is not finite is reported ahead of a stray operator behind it, and neither
        // case adds the word to the block.
        if (auto err = bx::interp::check_finite(s.letter, v, line)) return err;
        if ((s.flags & BxLineStep::kOperatorAfter) != 0) {
          return bx::interp::operator_after_value(store.texts[static_cast<size_t>(s.operator_text)],
                                                  std::string_view(&s.letter, 1), "[1+2]", line);
        }
        block.add_word(BxWord{s.letter, v, (s.flags & BxLineStep::kIntegerLiteral) != 0});
        break;
      }
      case BxStepKind::Assign:
        if (auto err = run_assignment(store, s, line)) return err;
        break;
      case BxStepKind::Fail: {
        // The stored error has no line of its own; the line being run is filled in here.
        const bx::interp::BxCodeError& e = store.errors[static_cast<size_t>(s.a)];
        return BxError(e.code, e.message, line);
      }
      case BxStepKind::Goto:
        block.has_goto = true;
        block.goto_target = s.a;
        break;
      case BxStepKind::If: {
        auto r = eval(s.expr);
        if (!r.ok()) return r.error();
        block.value = r.value();
        block.has_value = true;
        if ((s.flags & BxLineStep::kGotoIf) != 0) {
          // The target is recorded whichever way the condition read; block.value holds the
          // outcome.
          block.has_goto = true;
          block.goto_if = true;
          block.goto_target = s.a;
        }
        if ((s.flags & BxLineStep::kThen) != 0) block.then = true;
        // skip is an absolute index into the steps. With this step at 2 and skip 7, a false
        // condition continues at 7 instead of 3, in a list with its own End. With -1 the walk
        // simply goes on.
        if (s.skip >= 0 && condition_false(block)) pc = s.skip;
        break;
      }
      case BxStepKind::While: {
        auto r = eval(s.expr);
        if (!r.ok()) return r.error();
        block.value = r.value();
        block.has_value = true;
        if ((s.flags & BxLineStep::kDo) != 0) {
          block.while_do = true;
          block.loop_label = s.a;
        }
        if (s.skip >= 0 && condition_false(block)) pc = s.skip;
        break;
      }
      case BxStepKind::EndLoop:
        block.end_loop = true;
        block.loop_label = s.a;
        break;
      case BxStepKind::EndIf:
        block.endif_line = true;
        break;
      case BxStepKind::Else:
        block.else_line = true;
        break;
      case BxStepKind::OName:
        block.o_name = store.texts[static_cast<size_t>(s.a)];
        break;
      case BxStepKind::OKind:
        block.o_kind = static_cast<BxOKind>(s.a);
        break;
      case BxStepKind::OCondition:
        if ((s.flags & BxLineStep::kHasExpr) != 0) {
          auto r = eval(s.expr);
          if (!r.ok()) return r.error();
          block.value = r.value();
          block.has_value = true;
        }
        // A condition step without an expression also takes the skip while the block has no value.
        // If an earlier condition on the line set one, that value decides.
        if (s.skip >= 0 && (!block.has_value || condition_false(block))) pc = s.skip;
        break;
      case BxStepKind::OArg: {
        auto r = eval(s.expr);
        if (!r.ok()) return r.error();
        block.args.push_back(r.value());
        break;
      }
    }
  }
}

// #n = value, #<name> = value, ##n and #[...] = value: the index first, then
// the value, then the store.
BxMaybeError BxInterp::run_assignment(bx::interp::BxCodeStore& store, const BxLineStep& s, int32_t line) {
  const bx::interp::BxRefCode& ref = s.target;
  const bx::interp::BxEvalTarget target{&state_.params, &state_.named_params};
  int32_t number = ref.number;
  // A count of zero means the number was known when the line was parsed. Only a Dynamic index is
  // turned into a parameter number, and one that does not pass ends the assignment before the
  // value is evaluated.
  if (ref.index.count > 0) {
    auto index = bx::interp::eval_code(store, ref.index, target, line, eval_stack_);
    if (!index.ok()) return index.error();
    if (ref.kind == bx::interp::BxRefCode::Dynamic && !bx::interp::param_index_ok(index.value(), number)) {
      return bx::interp::param_index_error(ref.message, line);
    }
  }
  // Evaluated before anything is stored, so with #1 at 2, #1 = [#1+1] reads the old 2 and stores
  // 3.
  auto value = bx::interp::eval_code(store, s.expr, target, line, eval_stack_);
  if (!value.ok()) return value.error();
  const bool named = ref.kind == bx::interp::BxRefCode::Named;
  // Returns before the store, so the parameter keeps its old value. The message names the resolved
  // parameter: for ##2 with #2 at 7 it speaks of #7.
  if ((s.flags & BxLineStep::kOperatorAfter) != 0) {
    const std::string what =
        named ? bx::interp::concat({"#<", store.slots[static_cast<size_t>(ref.slot)].name, ">"})
              : bx::interp::concat({"#", bx::interp::int_text(number)});
    return bx::interp::operator_after_value(store.texts[static_cast<size_t>(s.operator_text)], what, "=[2+3]",
                                            line);
  }
  if (named) {
    bx::interp::named_entry(store, ref.slot, state_.named_params) = value.value();
  } else {
    // A number fixed at parse time is not range-checked here, so it must already be a valid index
    // into the table.
    state_.params[static_cast<size_t>(number)] = value.value();
    // Numbered parameters are also passed on here, after the table holds the new value; named ones
    // are not.
    fixture_param_set(number, value.value());
  }
  return std::nullopt;
}
