#pragma once
// Value records that cross the library boundary by value: pose, error, result,
// tool record, units and the re-entry description of a resumed program.

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bxcore/export.h"

struct BxPose {
  double x = 0.0, y = 0.0, z = 0.0;
  double a = 0.0, b = 0.0, c = 0.0;
  double u = 0.0, v = 0.0, w = 0.0;

  BxPose() = default;
  BxPose(double x_, double y_, double z_, double a_, double b_, double c_, double u_, double v_,
         double w_)
      : x(x_), y(y_), z(z_), a(a_), b(b_), c(c_), u(u_), v(v_), w(w_) {}
};
static_assert(sizeof(BxPose) == 72, "BxPose is nine packed doubles");

constexpr int kBxAxisCount = 9;

// Axis index order: 0 X, 1 Y, 2 Z, 3 A, 4 B, 5 C, 6 U, 7 V, 8 W. Callers pass 0..8.
inline double& pose_axis(BxPose& p, int axis) { return (&p.x)[axis]; }
inline double pose_axis(const BxPose& p, int axis) { return (&p.x)[axis]; }

inline bool is_rotary_axis(int axis) { return axis >= 3 && axis <= 5; }

struct BxError {
  int32_t code = -1;
  std::string message;
  int32_t line = 0;

  BxError() = default;
  BxError(int32_t c, std::string m, int32_t l) : code(c), message(std::move(m)), line(l) {}
};

enum BxErrorCode : int32_t {
  kBxErrIo = -1,
  kBxErrParse = -2,
  kBxErrGcode = -3,
  kBxErrRange = -5,
  kBxErrMacro = -7,
};

inline BxError bx_error(int32_t code, std::string message, int32_t line) {
  return BxError(code, std::move(message), line);
}
inline BxError bx_error_parse(std::string message, int32_t line) {
  return BxError(kBxErrParse, std::move(message), line);
}
inline BxError bx_error_gcode(std::string message, int32_t line) {
  return BxError(kBxErrGcode, std::move(message), line);
}
inline BxError bx_error_range(std::string message, int32_t line) {
  return BxError(kBxErrRange, std::move(message), line);
}
inline BxError bx_error_macro(std::string message, int32_t line) {
  return BxError(kBxErrMacro, std::move(message), line);
}

// Holds a T or a BxError. Reading the alternative that is not held throws
// std::bad_variant_access.
template <typename T>
class BxResult {
 public:
  BxResult(const T& value) : v_(std::in_place_index<0>, value) {}
  BxResult(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  BxResult(BxError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const BxError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, BxError> v_;
};

template <>
class BxResult<void> {
 public:
  BxResult() = default;
  BxResult(BxError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  const BxError& error() const { return std::get<1>(v_); }

 private:
  std::variant<std::monostate, BxError> v_;
};

struct BxTool {
  int32_t number = 0;  // 0: no tool in this pocket
  int32_t pocket = 0;
  BxPose offset;       // tool length in z; lathe tools use x and z
  double diameter = 0.0;
  int32_t orientation = 0;  // lathe tool orientation (G10 L1 Q)
};

enum BxUnits : int32_t {
  Millimetres = 0,
  Inches = 1,
};

constexpr double kBxMmPerInch = 25.4;

struct BxResumeAt {
  BxPose path_point;    // work coordinates
  BxPose program_pos;   // work coordinates
  bool retract = false;
  double retract_z = 0.0;  // machine Z, mm
  std::vector<std::string> lines;
  bool pierce = false;
  BxPose pierce_point;  // work coordinates
  double lead_in_feed = 0.0;
};

using BxVec3 = std::array<double, 3>;

// Rodrigues' rotation of v about axis (a unit vector, not normalised here) by
// angle_deg degrees.
inline BxVec3 rotate_about_axis(const BxVec3& k, double angle_deg, const BxVec3& v) {
  const double t = angle_deg * 3.141592653589793 / 180.0;
  const double c = std::cos(t), s = std::sin(t);
  const BxVec3 kxv{k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]};
  const double kdv = k[0] * v[0] + k[1] * v[1] + k[2] * v[2];
  BxVec3 r{};
  for (int i = 0; i < 3; ++i) r[i] = v[i] * c + kxv[i] * s + k[i] * kdv * (1.0 - c);
  return r;
}
