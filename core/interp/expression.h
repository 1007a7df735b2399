#pragma once
// Evaluation of word values, parameter references and bracketed expressions
// over the lexer's tokens. Every failure is a BxError value; nothing throws.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bxcore/types.h"
#include "interp/lexer.h"

// Numbered parameters #1..#5602 live in a vector of this size (index 0 unused).
constexpr int kBxParamCount = 5603;
constexpr int kBxParamMax = kBxParamCount - 1;

// Brackets, signs of word values and "##" chains deeper than this are refused
// rather than recursing until the stack runs out.
constexpr int kBxMaxExprDepth = 64;

struct BxEvalContext {
  std::vector<double>* params = nullptr;
  std::unordered_map<std::string, double>* named = nullptr;
  int depth = 0;  // current nesting, checked against kBxMaxExprDepth
};

BxResult<double> eval_expression(BxEvalContext& ctx, const std::vector<BxToken>& tokens, size_t& index,
                                 int32_t line);
BxResult<double> eval_condition(BxEvalContext& ctx, const std::vector<BxToken>& tokens, size_t& index,
                                int32_t line);
BxResult<double> eval_word_value(BxEvalContext& ctx, const std::vector<BxToken>& tokens, size_t& index,
                                 int32_t line);
// index on a Hash token.
BxResult<double> eval_param(BxEvalContext& ctx, const std::vector<BxToken>& tokens, size_t& index,
                            int32_t line);
// index on the LBracket after the function name.
BxResult<double> call_function(BxEvalContext& ctx, std::string_view name, const std::vector<BxToken>& tokens,
                               size_t& index, int32_t line);

// Where a parameter reference (index on its Hash) points: a numbered slot or
// a name. Used by assignments and EXISTS; reading goes through eval_param.
struct BxParamRef {
  bool named = false;
  int32_t number = 0;  // valid (1..5602) when !named
  std::string name;
};
BxResult<BxParamRef> resolve_param(BxEvalContext& ctx, const std::vector<BxToken>& tokens, size_t& index,
                                   int32_t line);

// The error text of an expression nested deeper than kBxMaxExprDepth.
std::string expression_too_deep_text();

// Name of a named parameter: the texts of the tokens from index up to the first
// RAngle or End; the RAngle is consumed.
std::string read_param_name(const std::vector<BxToken>& tokens, size_t& index);
