#pragma once
// The one-argument functions of expressions (SIN[x] ... BCD[x]), shared by the
// token walk and the compiled code so both give the same value.

#include <cstdint>
#include <string_view>

namespace bx::interp {

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

enum class BxExprFn : uint8_t { Sin, Cos, Tan, Asin, Acos, Sqrt, Abs, Round, Fix, Fup, Exp, Ln, Log, Bin, Bcd };

// False when name is no one-argument function (ATAN and EXISTS are read apart).
bool expr_function_of(std::string_view name, BxExprFn& fn);

double apply_expr_function(BxExprFn fn, double x);

}  // namespace bx::interp
