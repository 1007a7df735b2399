// Typed member readers for the settings loaders: a member changes its target
// only when it is present and of the right kind, so a loader fills a record
// of defaults and keeps every default the file does not override.

#include <algorithm>
#include <cstring>
#include <limits>

#include "config/json_value.h"

namespace {

// The kind must match exactly: "5" in quotes is no Number, 1 is no Bool, and null matches none of
// the kinds asked for here. The result points into object, so it must not outlive it.
const JsonValue* member_of_kind(const JsonValue& object, std::string_view key, JsonKind kind) {
  const JsonValue* v = json_member(object, key);
  return v != nullptr && v->kind == kind ? v : nullptr;
}

// NaN is turned away before convert runs, so no converter has to deal with it, and target keeps
// its value.
template <typename T, typename Convert>
bool take_number(const JsonValue& object, std::string_view key, T& target, Convert convert) {
  const JsonValue* v = member_of_kind(object, key, JsonKind::Number);
  if (v == nullptr || std::isnan(v->number)) return false;
  target = convert(v->number);
  return true;
}

}  // namespace

const JsonValue* json_member(const JsonValue& object, std::string_view key) { return object.find(key); }

// Unlike the narrower overloads this one passes the stored number on unchanged, with no NaN test
// and no clamping.
bool json_member_number(const JsonValue& object, std::string_view key, double& target) {
  const JsonValue* v = member_of_kind(object, key, JsonKind::Number);
  if (v == nullptr) return false;
  target = v->number;
  return true;
}

// Clamped first, because converting a double outside the range of float is undefined: 1e300
// becomes the largest float, about 3.4e38.
bool json_member_number(const JsonValue& object, std::string_view key, float& target) {
  return take_number(object, key, target, [](double x) {
    constexpr double kMax = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(x, -kMax, kMax));
  });
}

bool json_member_number(const JsonValue& object, std::string_view key, int32_t& target) {
  return take_number(object, key, target, json_truncate_int);
}

bool json_member_number(const JsonValue& object, std::string_view key, int64_t& target) {
  return take_number(object, key, target, json_truncate_int64);
}

bool json_member_bool(const JsonValue& object, std::string_view key, bool& target) {
  const JsonValue* v = member_of_kind(object, key, JsonKind::Bool);
  if (v == nullptr) return false;
  target = v->flag;
  return true;
}

// An empty string in the file counts as present and replaces the default.
bool json_member_string(const JsonValue& object, std::string_view key, std::string& target) {
  const JsonValue* v = member_of_kind(object, key, JsonKind::String);
  if (v == nullptr) return false;
  target = v->text;
  return true;
}

// Copies at most size - 1 bytes and always terminates: with size 4, "spindle" gives "spi". The
// result is true even when the text was cut, and a false return leaves buffer untouched.
bool json_member_text(const JsonValue& object, std::string_view key, char* buffer, size_t size) {
  const JsonValue* v = member_of_kind(object, key, JsonKind::String);
  if (v == nullptr || buffer == nullptr || size == 0) return false;
  const size_t n = std::min(v->text.size(), size - 1);
  std::memcpy(buffer, v->text.data(), n);
  buffer[n] = '\0';
  return true;
}

// Only the first byte counts, so "xyz" gives X. Lower-case ASCII letters are raised and any other
// byte is passed on as it is, so the caller has to check that it names an axis.
bool json_member_axis_letter(const JsonValue& object, std::string_view key, char& target) {
  const JsonValue* v = member_of_kind(object, key, JsonKind::String);
  if (v == nullptr || v->text.empty()) return false;
  const char c = v->text.front();
  target = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return true;
}

// True means that the object is there, not that it held all three coordinates; a missing one keeps
// its value in target.
bool json_member_xyz(const JsonValue& object, std::string_view key, std::array<double, 3>& target) {
  const JsonValue* v = member_of_kind(object, key, JsonKind::Object);
  if (v == nullptr) return false;
  static constexpr std::string_view kNames[3] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) json_member_number(*v, kNames[i], target[i]);
  return true;
}

// Any length but 3 is refused whole, while a wrong kind inside is skipped: [1, null, 3] read over
// 0, 5, 0 gives 1, 5, 3.
bool json_member_vec3(const JsonValue& object, std::string_view key, std::array<double, 3>& target) {
  const JsonValue* v = member_of_kind(object, key, JsonKind::Array);
  if (v == nullptr || v->elements.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (v->elements[i].is_number()) target[i] = v->elements[i].number;
  }
  return true;
}

// def is the function's own copy and doubles as the read target: a failed read leaves it alone, so
// returning it is right in both cases. found tells a default from an equal value in the file. The
// three functions below work the same way.
double json_member_number_or(const JsonValue& object, std::string_view key, double def, bool* found) {
  const bool f = json_member_number(object, key, def);
  if (found != nullptr) *found = f;
  return def;
}

int32_t json_member_int_or(const JsonValue& object, std::string_view key, int32_t def, bool* found) {
  const bool f = json_member_number(object, key, def);
  if (found != nullptr) *found = f;
  return def;
}

bool json_member_bool_or(const JsonValue& object, std::string_view key, bool def, bool* found) {
  const bool f = json_member_bool(object, key, def);
  if (found != nullptr) *found = f;
  return def;
}

std::string json_member_string_or(const JsonValue& object, std::string_view key, std::string def,
                                  bool* found) {
  const bool f = json_member_string(object, key, def);
  if (found != nullptr) *found = f;
  return def;
}
