#pragma once
// The binary operators of expressions by precedence and what each computes,
// shared by the token walk and the compiled code so both read and compute
// them alike.

#include <cmath>
#include <string_view>

#include "interp/expr_code.h"
#include "interp/lexer.h"

namespace bx::interp {

// Precedence levels, lowest first: AND OR XOR; EQ NE GT GE LT LE; + -;
// * / MOD; **. Each level is left-associative.
inline constexpr int kBinaryLevels = 5;

// The operator token t stands for at level; false when it is none of that
// level's operators.
inline bool binary_operator_at(const BxToken& t, int level, BxOp& op) {
  struct Name {
    std::string_view text;
    BxOp op;
  };
  static constexpr Name kNames[kBinaryLevels][6] = {
      {{"AND", BxOp::And}, {"OR", BxOp::Or}, {"XOR", BxOp::Xor}},
      {{"EQ", BxOp::Eq},
       {"NE", BxOp::Ne},
       {"GT", BxOp::Gt},
       {"GE", BxOp::Ge},
       {"LT", BxOp::Lt},
       {"LE", BxOp::Le}},
      {{"+", BxOp::Add}, {"-", BxOp::Sub}},
      {{"*", BxOp::Mul}, {"/", BxOp::Div}, {"MOD", BxOp::Mod}},
      {{"**", BxOp::Pow}},
  };
  if (t.kind != BxTokenKind::Operator) return false;
  for (const Name& n : kNames[level]) {
    if (n.text.empty()) break;
    if (t.text == n.text) {
      op = n.op;
      return true;
    }
  }
  return false;
}

// v = v op r for a binary operator; the error text of a division or MOD by
// zero (v unchanged), otherwise null.
inline const char* apply_binary(BxOp op, double& v, double r) {
  switch (op) {
    case BxOp::Add:
      v = v + r;
      break;
    case BxOp::Sub:
      v = v - r;
      break;
    case BxOp::Mul:
      v *= r;
      break;
    case BxOp::Div:
      if (r == 0.0) return "Division by zero";
      v /= r;
      break;
    case BxOp::Mod:
      if (r == 0.0) return "MOD by zero";
      v = std::fmod(v, r);
      break;
    case BxOp::Pow:
      v = std::pow(v, r);
      break;
    case BxOp::Eq:
      v = v == r ? 1.0 : 0.0;
      break;
    case BxOp::Ne:  // NaN: only NE holds
      v = v != r ? 1.0 : 0.0;
      break;
    case BxOp::Gt:
      v = v > r ? 1.0 : 0.0;
      break;
    case BxOp::Ge:
      v = v >= r ? 1.0 : 0.0;
      break;
    case BxOp::Lt:
      v = v < r ? 1.0 : 0.0;
      break;
    case BxOp::Le:
      v = v <= r ? 1.0 : 0.0;
      break;
    case BxOp::And:
      v = (v != 0.0 && r != 0.0) ? 1.0 : 0.0;
      break;
    case BxOp::Or:
      v = (v != 0.0 || r != 0.0) ? 1.0 : 0.0;
      break;
    case BxOp::Xor:
      v = ((v != 0.0) != (r != 0.0)) ? 1.0 : 0.0;
      break;
    default:
      break;
  }
  return nullptr;
}

}  // namespace bx::interp
