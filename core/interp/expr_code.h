#pragma once
// Expressions in their parsed form: a flat postfix program per expression,
// made once from the tokens of a line and run as often as the line runs.
// The program does exactly what the token walk of expression.cpp does, in
// the same order: the same values, and the same errors at the same point
// (an error the walk meets while reading the tokens becomes an op that raises
// it when evaluation gets there). Evaluating allocates nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bxcore/types.h"
#include "interp/lexer.h"
#include "interp/named_params.h"

namespace bx::interp {

enum class BxOp : uint8_t {
  Const,        // push value
  Param,        // push #arg (1..5602, checked when made)
  ParamAt,      // pop x; push #trunc(x), range checked (sub: 0 indirect, 1 computed)
  Named,        // push the named parameter of slot arg, 0 when it does not exist
  ExistsNamed,  // push 1 when the named parameter of slot arg exists, else 0
  Neg,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  Eq,
  Ne,
  Gt,
  Ge,
  Lt,
  Le,
  And,
  Or,
  Xor,
  Fn,    // unary built-in function sub on the top
  Atan,  // pop x2, x; push atan2(x, x2) in degrees
  Zero,  // the top becomes 0 (EXISTS of anything but a lone parameter)
  Fail,  // raise error arg; stands for one value on the stack
};

struct BxExprOp {
  BxOp op = BxOp::Const;
  uint8_t sub = 0;
  int32_t arg = 0;
  double value = 0.0;
};

// One expression: ops [begin, begin + count), needing at most stack values.
struct BxExprRef {
  uint32_t begin = 0;
  uint32_t count = 0;
  uint32_t stack = 0;
};

// An error met while reading a line: its code and text (the line number is
// given when it is raised).
struct BxCodeError {
  int32_t code = 0;
  std::string message;
};

// A named parameter used by the code, and the map entry it was last found
// at (valid while the map's stamp is the one it was taken under).
struct BxNamedSlot {
  std::string name;
  uint64_t stamp = 0;
  double* entry = nullptr;
};

// Where the code of lines lives: ops, fixed errors, texts, named slots.
// One per program run (the line cache), or one reused for lines read once.
struct BxCodeStore {
  std::vector<BxExprOp> ops;
  std::vector<BxCodeError> errors;
  std::vector<std::string> texts;
  std::vector<BxNamedSlot> slots;
  std::unordered_map<std::string, int32_t> slot_of;

  int32_t intern(const std::string& name);
  int32_t add_error(int32_t code, std::string message);
  int32_t add_text(std::string text);
  // Drops everything but the capacity (lines read once reuse it).
  void clear();
  size_t bytes() const;
};

// A parameter reference as the left side of an assignment.
struct BxRefCode {
  enum Kind : uint8_t { Literal, OutOfRange, Dynamic, Named } kind = Literal;
  uint8_t message = 0;  // Dynamic: 0 "Indirect", 1 "Computed"
  int32_t number = 0;   // Literal, OutOfRange
  int32_t slot = 0;     // Named
  BxExprRef index;      // Dynamic: the expression of the index
};

// Reads expressions from tokens into a code store, as the token walk reads
// them. Each call leaves index where the walk would leave it and returns
// false when the walk ends there with an error that always stops the line
// (its Fail op is then the last op written).
class BxExprCompiler {
 public:
  BxExprCompiler(const std::vector<BxToken>& tokens, BxCodeStore& store) : t_(tokens), s_(store) {}

  bool word_value(size_t& i, BxExprRef& out);
  bool condition(size_t& i, BxExprRef& out);
  // The left side of an assignment, index on its '#'.
  bool reference(size_t& i, BxRefCode& out);
  // An expression whose reading depends on the values it meets (EXISTS of a
  // parameter read through ## or #[...]): the line is left to the token walk.
  bool unsupported() const { return unsupported_; }

 private:
  bool begin(BxExprRef& out);
  void end(BxExprRef& out);
  void emit(BxOp op, int pops, int pushes, int32_t arg = 0, double value = 0.0, uint8_t sub = 0);
  bool fail(int32_t code, std::string message);
  // The operators of precedence level and above (0: the whole expression).
  bool binary(size_t& i, int level);
  bool unary(size_t& i);
  bool primary(size_t& i);
  bool word(size_t& i);
  bool param(size_t& i);
  bool resolve(size_t& i, BxRefCode& ref);
  bool call(std::string_view name, size_t& i);
  bool exists(size_t& i);

  const std::vector<BxToken>& t_;
  BxCodeStore& s_;
  int depth_ = 0;
  int stack_ = 0;
  int max_stack_ = 0;
  bool unsupported_ = false;
};

// What expressions read and write.
struct BxEvalTarget {
  std::vector<double>* params = nullptr;
  BxNamedParams* named = nullptr;
};

// The value of the named parameter of a slot, held on to between calls.
double* find_named(BxCodeStore& store, int32_t slot, BxNamedParams& named);
double& named_entry(BxCodeStore& store, int32_t slot, BxNamedParams& named);

// Runs one expression; stack is scratch, grown once to what it needs.
BxResult<double> eval_code(BxCodeStore& store, const BxExprRef& e, const BxEvalTarget& target, int32_t line,
                           std::vector<double>& stack);

// The index check of a dynamic reference ("Indirect"/"Computed param index
// out of range").
bool param_index_ok(double value, int32_t& number);
BxError param_index_error(uint8_t message, int32_t line);

}  // namespace bx::interp
