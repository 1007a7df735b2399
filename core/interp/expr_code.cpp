// Reading expressions into postfix code and running it. The reader follows
// the token walk of expression.cpp rule by rule (precedence, the nesting
// guard, where each rule leaves the index), so that running the code gives
// what walking the tokens gives; an error the walk raises as it reads
// becomes a Fail op at the same point of the evaluation.

#include "interp/expr_code.h"

#include <cmath>

#include "interp/expr_functions.h"
#include "interp/expr_operators.h"
#include "interp/expression.h"
#include "interp/numeric.h"

namespace bx::interp {

namespace {

using Tokens = std::vector<BxToken>;

const BxToken kEndToken{};

const BxToken& at(const Tokens& t, size_t i) { return i < t.size() ? t[i] : kEndToken; }

bool is_op(const BxToken& t, std::string_view op) { return t.kind == BxTokenKind::Operator && t.text == op; }

void skip_rbracket(const Tokens& t, size_t& i) {
  if (at(t, i).kind == BxTokenKind::RBracket) ++i;
}

// Joins neighbouring letter tokens into one name and moves the index past them. Callers pass a
// copy of their index and take it over only if a '[' follows, which makes the name a function
// call.
std::string letter_run(const Tokens& t, size_t& i) {
  std::string name;
  while (i < t.size() && t[i].kind == BxTokenKind::Letter) name += t[i++].text;
  return name;
}

// The nesting guard of the token walk: counted at the same rules, refused
// past the same depth.
class Depth {
 public:
  // Counts before the check, so kBxMaxExprDepth levels are accepted and the next one is refused.
  // The destructor takes the level back on each way out of a rule, failures included; a copied
  // guard would take it back twice.
  explicit Depth(int& depth) : depth_(depth) { ++depth_; }
  ~Depth() { --depth_; }
  Depth(const Depth&) = delete;
  Depth& operator=(const Depth&) = delete;
  bool exceeded() const { return depth_ > kBxMaxExprDepth; }

 private:
  int& depth_;
};

}  // namespace

// ---- the code store ----

int32_t BxCodeStore::intern(const std::string& name) {
  // The size before the push is the index the new slot gets, so slots and slot_of must grow
  // together. A name met again gives its old slot. A new slot has no cached entry, which sends its
  // first lookup to the map.
  const auto [it, added] = slot_of.try_emplace(name, static_cast<int32_t>(slots.size()));
  if (added) slots.push_back(BxNamedSlot{name, 0, nullptr});
  return it->second;
}

int32_t BxCodeStore::add_error(int32_t code, std::string message) {
  errors.push_back(BxCodeError{code, std::move(message)});
  return static_cast<int32_t>(errors.size() - 1);
}

int32_t BxCodeStore::add_text(std::string text) {
  texts.push_back(std::move(text));
  return static_cast<int32_t>(texts.size() - 1);
}

// Emptied together because ops hold indexes into the other lists and slot_of holds indexes into
// slots. Each BxExprRef and slot number handed out before this is void afterwards.
void BxCodeStore::clear() {
  ops.clear();
  errors.clear();
  texts.clear();
  slots.clear();
  slot_of.clear();
}

// Counts capacity, not size, since the vectors keep their memory when they are cleared.
size_t BxCodeStore::bytes() const {
  size_t n = ops.capacity() * sizeof(BxExprOp) + slots.capacity() * sizeof(BxNamedSlot) +
             errors.capacity() * sizeof(BxCodeError) + texts.capacity() * sizeof(std::string);
  for (const BxCodeError& e : errors) n += e.message.capacity();
  for (const std::string& s : texts) n += s.capacity();
  return n;
}

// ---- reading expressions ----

bool BxExprCompiler::begin(BxExprRef& out) {
  // An expression is a run of neighbouring ops in the shared list, so one must be ended before the
  // next is begun. The stack counters belong to the compiler, and a begin in between would reset
  // them.
  out.begin = static_cast<uint32_t>(s_.ops.size());
  stack_ = 0;
  max_stack_ = 0;
  return true;
}

void BxExprCompiler::end(BxExprRef& out) {
  // Also called when reading failed, so the Fail op lies within the range and the error comes up
  // when the code runs.
  out.count = static_cast<uint32_t>(s_.ops.size()) - out.begin;
  out.stack = static_cast<uint32_t>(max_stack_);
}

// The pops and pushes given here must match what eval_code does for the op, because their highest
// level becomes the size of its stack. For 2 + 3 * 4 three constants raise the level to 3, then
// the product and the sum bring it to 2 and 1.
void BxExprCompiler::emit(BxOp op, int pops, int pushes, int32_t arg, double value, uint8_t sub) {
  BxExprOp o;
  o.op = op;
  o.sub = sub;
  o.arg = arg;
  o.value = value;
  s_.ops.push_back(o);
  stack_ += pushes - pops;
  if (stack_ > max_stack_) max_stack_ = stack_;
}

// Returns false so that a rule can stop with "return fail(...)". Ops emitted before it stay and
// run first, so an error they raise while running wins over this one. The op counts as one pushed
// value, which keeps the level balanced where param reads on after a range error.
bool BxExprCompiler::fail(int32_t code, std::string message) {
  emit(BxOp::Fail, 0, 1, s_.add_error(code, std::move(message)));
  return false;
}

bool BxExprCompiler::word_value(size_t& i, BxExprRef& out) {
  begin(out);
  const bool ok = word(i);
  end(out);
  return ok;
}

bool BxExprCompiler::condition(size_t& i, BxExprRef& out) {
  begin(out);
  if (at(t_, i).kind == BxTokenKind::LBracket) ++i;
  const bool ok = binary(i, 0);
  if (ok) skip_rbracket(t_, i);
  end(out);
  return ok;
}

// Only a Dynamic reference has code that computes its number; for a literal or named one the range
// stays empty and number or slot says it all. After a failure the range holds the Fail op.
bool BxExprCompiler::reference(size_t& i, BxRefCode& out) {
  begin(out.index);
  const bool ok = resolve(i, out);
  end(out.index);
  return ok;
}

// Reads one operand inside an expression. Unlike word, it insists on the closing ']' of a
// bracketed part.
bool BxExprCompiler::primary(size_t& i) {
  const BxToken& tok = at(t_, i);
  switch (tok.kind) {
    case BxTokenKind::Number:
      ++i;
      emit(BxOp::Const, 0, 1, 0, tok.value);
      return true;
    case BxTokenKind::Hash:
      return param(i);
    case BxTokenKind::LBracket: {
      Depth guard(depth_);
      if (guard.exceeded()) return fail(kBxErrParse, expression_too_deep_text());
      ++i;
      if (!binary(i, 0)) return false;
      if (at(t_, i).kind != BxTokenKind::RBracket) return fail(kBxErrParse, "Expected ']'");
      ++i;
      return true;
    }
    case BxTokenKind::Letter: {
      size_t j = i;
      const std::string name = letter_run(t_, j);
      if (at(t_, j).kind == BxTokenKind::LBracket) {
        i = j;
        return call(name, i);
      }
      return fail(kBxErrParse, "Unexpected token '" + tok.text + "' in expression");
    }
    case BxTokenKind::End:
      return fail(kBxErrParse, "Unexpected end of expression");
    default:
      return fail(kBxErrParse, "Unexpected token '" + tok.text + "' in expression");
  }
}

bool BxExprCompiler::unary(size_t& i) {
  if (is_op(at(t_, i), "-")) {
    ++i;
    // The operand is a primary, not another unary, so the sign binds before any binary operator
    // and a second minus is refused here, though word accepts it. -#1 + 5 becomes Param, Neg,
    // Const, Add.
    if (!primary(i)) return false;
    emit(BxOp::Neg, 1, 1);
    return true;
  }
  if (is_op(at(t_, i), "+")) ++i;
  return primary(i);
}

// Each level reads its operands through the next one, down to unary, so higher levels bind
// tighter. The loop makes operators of one level group from the left: 10 - 3 - 2 emits 10, 3,
// minus, 2, minus and gives 5.
bool BxExprCompiler::binary(size_t& i, int level) {
  const bool last = level + 1 == kBinaryLevels;
  if (!(last ? unary(i) : binary(i, level + 1))) return false;
  for (BxOp code; binary_operator_at(at(t_, i), level, code);) {
    ++i;
    if (!(last ? unary(i) : binary(i, level + 1))) return false;
    emit(code, 2, 1);
  }
  return true;
}

bool BxExprCompiler::word(size_t& i) {
  const BxToken& tok = at(t_, i);
  switch (tok.kind) {
    case BxTokenKind::Number:
      ++i;
      emit(BxOp::Const, 0, 1, 0, tok.value);
      return true;
    case BxTokenKind::Hash:
      return param(i);
    case BxTokenKind::LBracket: {
      Depth guard(depth_);
      if (guard.exceeded()) return fail(kBxErrParse, expression_too_deep_text());
      ++i;
      if (!binary(i, 0)) return false;
      skip_rbracket(t_, i);  // a missing ']' at a word's end is accepted
      return true;
    }
    case BxTokenKind::Letter: {
      size_t j = i;
      const std::string name = letter_run(t_, j);
      if (at(t_, j).kind == BxTokenKind::LBracket) {
        i = j;
        return call(name, i);
      }
      return fail(kBxErrParse, "Unexpected token '" + tok.text + "' in word value");
    }
    case BxTokenKind::Operator:
      if (tok.text == "-") {
        // Each minus sign calls word again, so it counts as a nesting level; otherwise a long row
        // of signs could exhaust the call stack.
        Depth guard(depth_);
        if (guard.exceeded()) return fail(kBxErrParse, expression_too_deep_text());
        ++i;
        if (!word(i)) return false;
        emit(BxOp::Neg, 1, 1);
        return true;
      }
      return fail(kBxErrParse, "Unexpected token '" + tok.text + "' in word value");
    case BxTokenKind::End:
      return fail(kBxErrParse, "Expected word value");
    default:
      return fail(kBxErrParse, "Unexpected token '" + tok.text + "' in word value");
  }
}

// Enters with the index on the '#'. Only the Dynamic kinds emit code, which leaves the wanted
// number on the stack; message remembers which form it was, 0 for ## and 1 for #[...], for the
// range error raised at run time.
bool BxExprCompiler::resolve(size_t& i, BxRefCode& ref) {
  Depth guard(depth_);
  if (guard.exceeded()) return fail(kBxErrParse, expression_too_deep_text());
  const BxToken& next = at(t_, i + 1);
  switch (next.kind) {
    case BxTokenKind::End:
      return fail(kBxErrParse, "Expected parameter number after #");
    case BxTokenKind::Number: {
      i += 2;
      ref.number = trunc_int(next.value);
      // NaN is tested on the original value because the integer cannot show it. Parameter 0 counts
      // as out of range.
      const bool in_range = !std::isnan(next.value) && ref.number >= 1 && ref.number <= kBxParamMax;
      ref.kind = in_range ? BxRefCode::Literal : BxRefCode::OutOfRange;
      return true;
    }
    case BxTokenKind::Hash:
      // Now on the second '#', whose value becomes the index. With #5 holding 12, ##5 emits Param
      // 5 and then ParamAt, which reads #12. Longer chains recurse through param and are bounded
      // by the depth guard.
      ++i;
      if (!param(i)) return false;
      ref.kind = BxRefCode::Dynamic;
      ref.message = 0;
      return true;
    case BxTokenKind::LBracket:
      i += 2;
      if (!binary(i, 0)) return false;
      skip_rbracket(t_, i);
      ref.kind = BxRefCode::Dynamic;
      ref.message = 1;
      return true;
    case BxTokenKind::LAngle:
      i += 2;
      ref.kind = BxRefCode::Named;
      ref.slot = s_.intern(read_param_name(t_, i));
      return true;
    default:
      return fail(kBxErrParse, "Expected parameter index after #");
  }
}

bool BxExprCompiler::param(size_t& i) {
  BxRefCode ref;
  if (!resolve(i, ref)) return false;
  switch (ref.kind) {
    case BxRefCode::Literal:
      emit(BxOp::Param, 0, 1, ref.number);
      return true;
    case BxRefCode::OutOfRange:
      // A range error ends the line like any other, but the reading goes
      // on: the code after it is never reached.
      fail(kBxErrRange, "Param index " + int_text(ref.number) + " out of range");
      return true;
    case BxRefCode::Dynamic:
      emit(BxOp::ParamAt, 1, 1, 0, 0.0, ref.message);
      return true;
    default:
      emit(BxOp::Named, 0, 1, ref.slot);
      return true;
  }
}

// Enters with the index on the '['. A missing ']' after an argument is accepted.
bool BxExprCompiler::call(std::string_view name, size_t& i) {
  Depth guard(depth_);
  if (guard.exceeded()) return fail(kBxErrParse, expression_too_deep_text());
  ++i;  // past '['
  if (name == "EXISTS") return exists(i);
  if (!binary(i, 0)) return false;
  skip_rbracket(t_, i);
  if (name == "ATAN") {
    // The second argument must follow directly in brackets of its own, as in ATAN[1][1], which
    // gives 45 degrees.
    if (at(t_, i).kind != BxTokenKind::LBracket) return fail(kBxErrParse, "ATAN requires two arguments");
    ++i;
    if (!binary(i, 0)) return false;
    skip_rbracket(t_, i);
    emit(BxOp::Atan, 2, 1);
    return true;
  }
  BxExprFn fn{};
  // Looked up after the argument is read, so an error in the argument is met before the unknown
  // name.
  if (!expr_function_of(name, fn)) return fail(kBxErrParse, "Unknown function: " + std::string(name));
  emit(BxOp::Fn, 1, 1, 0, 0.0, static_cast<uint8_t>(fn));
  return true;
}

// EXISTS[#n] and EXISTS[#<name>] ask whether that parameter exists; any other
// argument is evaluated and gives 0. For a parameter read through ## or
// #[...], where the walk goes on after a range error depends on the values
// met: such a line is left to the token walk.
bool BxExprCompiler::exists(size_t& i) {
  if (at(t_, i).kind == BxTokenKind::Hash) {
    const BxTokenKind k = at(t_, i + 1).kind;
    if (k == BxTokenKind::Hash || k == BxTokenKind::LBracket) {
      unsupported_ = true;
      return fail(kBxErrParse, "not read here");
    }
    size_t j = i;
    BxRefCode ref;
    // What stops the reference stops the walk either way: directly, or when
    // the argument is walked again as an expression.
    const size_t ops_before = s_.ops.size();
    const int stack_before = stack_;
    if (!resolve(j, ref)) return false;
    const BxTokenKind after = at(t_, j).kind;
    if (after == BxTokenKind::RBracket || after == BxTokenKind::End) {
      if (ref.kind == BxRefCode::Named) {
        emit(BxOp::ExistsNamed, 0, 1, ref.slot);
      } else {
        // Settled while reading: a literal number in range gives 1, and one out of range gives 0
        // instead of a range error.
        emit(BxOp::Const, 0, 1, 0, ref.kind == BxRefCode::Literal ? 1.0 : 0.0);
      }
      i = j;
      skip_rbracket(t_, i);
      return true;
    }
    // The reference only begins a longer argument, as in EXISTS[#1 + 2]. Only j has moved, so the
    // argument is read again from the '#' below. The highest stack level is not taken back; at
    // worst the stack is larger than needed.
    s_.ops.resize(ops_before);
    stack_ = stack_before;
  }
  if (!binary(i, 0)) return false;
  skip_rbracket(t_, i);
  // The argument's value is replaced by 0 only after its code has run, so its errors still end the
  // line.
  emit(BxOp::Zero, 1, 1);
  return true;
}

// ---- running code ----

double* find_named(BxCodeStore& store, int32_t slot, BxNamedParams& named) {
  // The cached pointer leads into the map and is used only while the map's stamp equals the one
  // saved with it. A name not found is not cached, so it is looked up again each time and seen
  // once it has been added.
  BxNamedSlot& s = store.slots[static_cast<size_t>(slot)];
  if (s.entry != nullptr && s.stamp == named.stamp()) return s.entry;
  const auto it = named.find(s.name);
  if (it == named.end()) return nullptr;
  s.entry = &it->second;
  s.stamp = named.stamp();
  return s.entry;
}

// For writing: a missing name is created with 0, whereas find_named reports it as null and adds
// nothing.
double& named_entry(BxCodeStore& store, int32_t slot, BxNamedParams& named) {
  BxNamedSlot& s = store.slots[static_cast<size_t>(slot)];
  if (s.entry == nullptr || s.stamp != named.stamp()) {
    s.entry = &named.try_emplace(s.name, 0.0).first->second;
    // Taken after the insertion, so that a change the insertion makes to the stamp is already in
    // it.
    s.stamp = named.stamp();
  }
  return *s.entry;
}

// The run-time twin of the literal check in resolve. The number is written even when the result is
// false and must not be used then.
bool param_index_ok(double value, int32_t& number) {
  number = trunc_int(value);
  return !std::isnan(value) && number >= 1 && number <= kBxParamMax;
}

BxError param_index_error(uint8_t message, int32_t line) {
  return bx_error_range(
      message == 0 ? "Indirect param index out of range" : "Computed param index out of range", line);
}

BxResult<double> eval_code(BxCodeStore& store, const BxExprRef& e, const BxEvalTarget& target, int32_t line,
                           std::vector<double>& stack) {
  // Grown before its address is taken, and never shrunk, so repeated runs can reuse the same
  // buffer. The loop checks no bounds: it relies on the level counted by emit, and the range must
  // come from this store and hold at least one op.
  if (stack.size() < e.stack) stack.resize(e.stack);
  double* sp = stack.data();  // next free place
  const std::vector<double>& params = *target.params;
  const BxExprOp* op = store.ops.data() + e.begin;
  const BxExprOp* const last = op + e.count;
  for (; op != last; ++op) {
    switch (op->op) {
      case BxOp::Const:
        *sp++ = op->value;
        break;
      // The range was checked while reading, so only the vector's length matters here; a parameter
      // beyond it reads as 0.
      case BxOp::Param:
        *sp++ = static_cast<size_t>(op->arg) < params.size() ? params[static_cast<size_t>(op->arg)] : 0.0;
        break;
      case BxOp::ParamAt: {
        int32_t n = 0;
        // The index on top of the stack is replaced by the parameter's value in place, so the
        // level stays the same.
        if (!param_index_ok(sp[-1], n)) return param_index_error(op->sub, line);
        sp[-1] = static_cast<size_t>(n) < params.size() ? params[static_cast<size_t>(n)] : 0.0;
        break;
      }
      case BxOp::Named: {
        const double* v = find_named(store, op->arg, *target.named);
        *sp++ = v != nullptr ? *v : 0.0;
        break;
      }
      case BxOp::ExistsNamed:
        *sp++ = find_named(store, op->arg, *target.named) != nullptr ? 1.0 : 0.0;
        break;
      case BxOp::Neg:
        sp[-1] = -sp[-1];
        break;
      case BxOp::Fn:
        sp[-1] = apply_expr_function(static_cast<BxExprFn>(op->sub), sp[-1]);
        break;
      case BxOp::Zero:
        sp[-1] = 0.0;
        break;
      // Ends the run at the point where the reading failed; ops after it are not reached.
      case BxOp::Fail: {
        const BxCodeError& err = store.errors[static_cast<size_t>(op->arg)];
        return BxError(err.code, err.message, line);
      }
      default: {
        // The right operand lies on top because it was emitted last; the result overwrites the
        // left one. For 10 - 4, r is 4 and v goes from 10 to 6. ATAN takes its first argument as
        // v, the y of atan2.
        const double r = *--sp;
        double& v = sp[-1];
        if (op->op == BxOp::Atan) {
          v = std::atan2(v, r) * kRadToDeg;
        } else if (const char* error = apply_binary(op->op, v, r)) {
          return bx_error_parse(error, line);
        }
        break;
      }
    }
  }
  // Each op leaves the stack as emit counted it, so one value remains. With #1 at 4, #1 * [2 + 3]
  // goes from 4, 2, 3 to 4, 5 and then 20.
  return sp[-1];
}

}  // namespace bx::interp
