#pragma once
// A program line in its parsed form: the steps the block parser's walk
// takes over the line's tokens, with every value to compute (words,
// assignments, conditions, call arguments) held as expression code. Running
// the steps builds the BxBlock the walk builds and makes the walk's
// assignments in the walk's order; only the values are computed again.
//
// The walk stops evaluating assignments once a condition on the line reads
// false; from every condition there is therefore a second list of steps,
// the rest of the line read as the walk reads it after a false condition.

#include <cstdint>
#include <vector>

#include "interp/block.h"
#include "interp/expr_code.h"
#include "interp/lexer.h"
#include "interp/plain_words.h"

namespace bx::interp {

enum class BxStepKind : uint8_t {
  End,
  Comment,  // a: text; kept when the block has no comment yet
  Percent,
  N,        // a: the N number
  Word,     // letter, value or expr
  Assign,   // target, expr
  Fail,     // a: error
  Goto,     // a: target N
  If,       // expr; kGotoIf with a: target, kThen
  While,    // expr; kDo with a: label
  EndLoop,  // a: label
  EndIf,
  Else,
  OName,       // a: text
  OKind,       // a: BxOKind
  OCondition,  // expr when kHasExpr; then the false-condition test
  OArg,        // expr
};

struct BxLineStep {
  static constexpr uint8_t kConstant = 1;        // Word: value holds the word's value
  static constexpr uint8_t kIntegerLiteral = 2;  // Word
  static constexpr uint8_t kOperatorAfter = 4;   // Word, Assign: the walk meets an operator after the value
  static constexpr uint8_t kGotoIf = 8;          // If
  static constexpr uint8_t kThen = 16;           // If
  static constexpr uint8_t kDo = 32;             // While
  static constexpr uint8_t kHasExpr = 64;        // OCondition

  BxStepKind kind = BxStepKind::End;
  char letter = 0;
  uint8_t flags = 0;
  int32_t a = 0;
  // If, While, OCondition read in full: the first step of the walk after a
  // false condition; -1 where assignments are skipped already.
  int32_t skip = -1;
  BxExprRef expr;
  BxRefCode target;  // Assign
  double value = 0.0;
  int32_t operator_text = -1;  // kOperatorAfter: text of that operator
};

// Reads the tokens of a line into steps appended to steps (the line's own
// steps first, ending with End, then the rest of the line after each of its
// conditions). False when the line must be walked instead (its code is then
// dropped again).
bool compile_line(const std::vector<BxToken>& tokens, BxCodeStore& store, std::vector<BxLineStep>& steps);
// A plain-word line.
void compile_plain_line(const BxPlainLine& plain, std::vector<BxLineStep>& steps);

}  // namespace bx::interp
