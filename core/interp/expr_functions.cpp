/*
 * Computes the one-argument functions of expressions in two steps: the name is looked up to get an
 * id, then the id and an argument give the value. No state is kept between calls. An argument
 * outside a function's domain raises no error here: SQRT of -1 simply gives NaN.
 */
#include "interp/expr_functions.h"

#include <cmath>
#include <utility>

#include "interp/numeric.h"

namespace bx::interp {

namespace {

// Packs each decimal digit into four bits, lowest first: 25 gives 5 | 2 << 4 = 37. Ten digits need
// 40 bits, hence the 64-bit result.
double bin_of(int32_t n) {
  if (n <= 0) return 0.0;
  uint64_t out = 0;
  for (int shift = 0; n > 0; n /= 10, shift += 4) out |= static_cast<uint64_t>(n % 10) << shift;
  return static_cast<double>(out);
}

// The reverse of bin_of: each four bits count as one decimal digit, so 37 (0x25) gives 5 + 2 * 10
// = 25.
double bcd_of(int32_t n) {
  if (n <= 0) return 0.0;
  double out = 0.0, scale = 1.0;
  for (uint32_t u = static_cast<uint32_t>(n); u > 0; u >>= 4, scale *= 10.0) out += (u & 0xF) * scale;
  return out;
}

// Rounds away from zero: 1.2 gives 2, -1.2 gives -2, and whole numbers stay as they are.
double fup_of(double x) {
  const double t = std::trunc(x);
  if (t == x) return x;
  return x > 0 ? t + 1.0 : t - 1.0;
}

}  // namespace

// The match is exact, and fn is left untouched when it fails.
bool expr_function_of(std::string_view name, BxExprFn& fn) {
  using F = BxExprFn;
  static constexpr std::pair<std::string_view, F> kFunctions[] = {
      {"SIN", F::Sin},   {"COS", F::Cos}, {"TAN", F::Tan},     {"ASIN", F::Asin}, {"ACOS", F::Acos},
      {"SQRT", F::Sqrt}, {"ABS", F::Abs}, {"ROUND", F::Round}, {"FIX", F::Fix},   {"FUP", F::Fup},
      {"EXP", F::Exp},   {"LN", F::Ln},   {"LOG", F::Log},     {"BIN", F::Bin},   {"BCD", F::Bcd}};
  for (const auto& [text, id] : kFunctions) {
    if (text == name) {
      fn = id;
      return true;
    }
  }
  return false;
}

double apply_expr_function(BxExprFn fn, double x) {
  switch (fn) {
    case BxExprFn::Sin:
      return std::sin(x * kDegToRad);
    case BxExprFn::Cos:
      return std::cos(x * kDegToRad);
    case BxExprFn::Tan:
      return std::tan(x * kDegToRad);
    case BxExprFn::Asin:
      return std::asin(x) * kRadToDeg;
    case BxExprFn::Acos:
      return std::acos(x) * kRadToDeg;
    case BxExprFn::Sqrt:
      return std::sqrt(x);
    case BxExprFn::Abs:
      return std::fabs(x);
    case BxExprFn::Round:
      return std::round(x);
    case BxExprFn::Fix:
      return std::trunc(x);
    case BxExprFn::Fup:
      return fup_of(x);
    case BxExprFn::Exp:
      return std::exp(x);
    case BxExprFn::Ln:
      return std::log(x);
    case BxExprFn::Log:
      return std::log10(x);
    case BxExprFn::Bin:
      return bin_of(trunc_int(x));
    case BxExprFn::Bcd:
      return bcd_of(trunc_int(x));
  }
  return 0.0;
}

}  // namespace bx::interp
