#pragma once
// The core's own JSON value and the reader, writer and member readers around it.
//
// Machine configuration files are JSON with "//" line comments. Every number is
// one double; objects keep their members sorted by key (byte-wise, unsigned),
// so a document that is read and written again comes out sorted. The value
// type itself is header-only so that other components (the cut-chart reader)
// can build values without linking the configuration component.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_stamp.h"
#include "platform/regular_file.h"

enum class JsonKind : int32_t {
  Object = 0,
  Array = 1,
  String = 2,
  Number = 3,
  Bool = 4,
  Null = 5,
};

struct JsonValue {
  JsonKind kind = JsonKind::Null;
  // std::less<> lets callers look members up by string_view; the order is the
  // unsigned byte order of std::string, a prefix sorting first.
  std::map<std::string, JsonValue, std::less<>> members;
  std::vector<JsonValue> elements;
  std::string text;
  double number = 0.0;
  bool flag = false;

  JsonValue() = default;
  explicit JsonValue(JsonKind k) : kind(k) {}
  JsonValue(const JsonValue&) = default;
  // Through a copy, so a value may take a copy of one of its own descendants.
  JsonValue& operator=(const JsonValue& other) {
    if (this != &other) {
      JsonValue copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  // A moved-from value is an empty Null, never a half-emptied object.
  JsonValue(JsonValue&& other) noexcept
      : kind(std::exchange(other.kind, JsonKind::Null)),
        members(std::move(other.members)),
        elements(std::move(other.elements)),
        text(std::move(other.text)),
        number(std::exchange(other.number, 0.0)),
        flag(std::exchange(other.flag, false)) {
    other.members.clear();
    other.elements.clear();
    other.text.clear();
  }
  JsonValue& operator=(JsonValue&& other) noexcept {
    if (this != &other) {
      JsonValue taken(std::move(other));
      kind = taken.kind;
      members = std::move(taken.members);
      elements = std::move(taken.elements);
      text = std::move(taken.text);
      number = taken.number;
      flag = taken.flag;
    }
    return *this;
  }

  static JsonValue object() { return JsonValue(JsonKind::Object); }
  static JsonValue array() { return JsonValue(JsonKind::Array); }
  static JsonValue string(std::string s) {
    JsonValue v(JsonKind::String);
    v.text = std::move(s);
    return v;
  }
  static JsonValue num(double x) {
    JsonValue v(JsonKind::Number);
    v.number = x;
    return v;
  }
  static JsonValue boolean(bool b) {
    JsonValue v(JsonKind::Bool);
    v.flag = b;
    return v;
  }

  bool is_object() const { return kind == JsonKind::Object; }
  bool is_array() const { return kind == JsonKind::Array; }
  bool is_string() const { return kind == JsonKind::String; }
  bool is_number() const { return kind == JsonKind::Number; }
  bool is_bool() const { return kind == JsonKind::Bool; }
  bool is_null() const { return kind == JsonKind::Null; }

  // The member of an Object, or null (also for a value of another kind).
  const JsonValue* find(std::string_view key) const {
    if (kind != JsonKind::Object) return nullptr;
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
  }
};

// Whether two values hold the same: kind, members, elements, text, number
// (NaN equals NaN, 0 equals -0) and flag, as far as the kind uses them.
inline bool json_equal(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonKind::Object:
      return a.members.size() == b.members.size() &&
             std::equal(a.members.begin(), a.members.end(), b.members.begin(),
                        [](const auto& x, const auto& y) {
                          return x.first == y.first && json_equal(x.second, y.second);
                        });
    case JsonKind::Array:
      return a.elements.size() == b.elements.size() &&
             std::equal(a.elements.begin(), a.elements.end(), b.elements.begin(),
                        [](const JsonValue& x, const JsonValue& y) { return json_equal(x, y); });
    case JsonKind::String:
      return a.text == b.text;
    case JsonKind::Number:
      return a.number == b.number || (std::isnan(a.number) && std::isnan(b.number));
    case JsonKind::Bool:
      return a.flag == b.flag;
    case JsonKind::Null:
      break;
  }
  return true;
}

// Deepest nesting of arrays and objects the reader accepts; deeper text is a
// syntax error instead of a stack overflow.
constexpr int kJsonMaxDepth = 256;

// Truncation toward zero that saturates at the integer's range; NaN gives 0.
inline int64_t json_truncate_int64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}
inline int32_t json_truncate_int(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

// ---- Reader -----------------------------------------------------------------
// Each step parses at a byte offset (cursor) into the text. On failure the
// result is false and out and the cursor are of no further use.

// Advances over whitespace and "//" comments.
void json_skip_space(std::string_view text, size_t& cursor);
bool json_parse_value(std::string_view text, size_t& cursor, JsonValue& out, int depth = 0);
bool json_parse_string(std::string_view text, size_t& cursor, std::string& out);
bool json_parse_array(std::string_view text, size_t& cursor, JsonValue& out, int depth = 0);
bool json_parse_object(std::string_view text, size_t& cursor, JsonValue& out, int depth = 0);

// A whole configuration document: one value from offset 0 whose root is an
// Object; bytes after the root are not examined. On failure, error (when
// given) says where and why: "line 3, column 7: expected ':' after a member name".
std::optional<JsonValue> json_parse_document(std::string_view text, std::string* error = nullptr);

// ---- Writer -----------------------------------------------------------------
// Appends the pretty text of value (two-space indent, members in key order)
// nested level levels deep. No final line feed. False, with out of no further
// use, when value nests more arrays and objects than the reader accepts.
bool json_write(const JsonValue& value, std::string& out, int level = 0);

// ---- Files ------------------------------------------------------------------
// The most a configuration file may hold.
constexpr size_t kJsonMaxFileBytes = size_t{64} << 20;

// A file's document and how the file was read.
struct JsonFileDocument {
  std::shared_ptr<const JsonValue> document;  // empty on any failure
  bx::platform::FileStamp stamp;              // of the file read; ok only when it was opened
  bool read = false;                          // the text was read (it may not parse)
  // Without a document: why the text was not read ("is not a regular file")
  // or where it does not parse ("line 3, column 7: ..."); may be empty.
  std::string why;
};

// The parsed document of a file, shared and read-only. One entry is cached
// per process and reused while the file's size, times and identity stay the
// same. The file is read and parsed with no lock held.
JsonFileDocument json_load_file_document(const std::string& path);

// The document alone; empty on any failure (error, when given, then names
// the cause).
std::shared_ptr<const JsonValue> json_load_file(const std::string& path, std::string* error = nullptr);

// Drops the cached document, so the next load reads the file again.
void json_file_cache_drop();

// Reads a whole regular file of at most kJsonMaxFileBytes into out; false
// when it cannot be opened or read (read, when given, says why).
bool json_read_file(const std::string& path, std::string& out, bx::platform::FileRead* read = nullptr);

// ---- Member readers ---------------------------------------------------------
// Each takes an Object and a key and changes the target only when the member
// exists and has the right kind; the result tells whether it did.

const JsonValue* json_member(const JsonValue& object, std::string_view key);

bool json_member_number(const JsonValue& object, std::string_view key, double& target);
bool json_member_number(const JsonValue& object, std::string_view key, float& target);
// Truncated toward zero, saturating at the integer's range.
bool json_member_number(const JsonValue& object, std::string_view key, int32_t& target);
bool json_member_number(const JsonValue& object, std::string_view key, int64_t& target);
// Only a Bool: a number is not taken as a flag.
bool json_member_bool(const JsonValue& object, std::string_view key, bool& target);
bool json_member_string(const JsonValue& object, std::string_view key, std::string& target);
// At most size - 1 bytes and a terminating zero into a fixed buffer.
bool json_member_text(const JsonValue& object, std::string_view key, char* buffer, size_t size);
// The first byte of a non-empty String, upper-cased.
bool json_member_axis_letter(const JsonValue& object, std::string_view key, char& target);
// An Object with "x", "y", "z": each that is a Number sets its component.
bool json_member_xyz(const JsonValue& object, std::string_view key, std::array<double, 3>& target);
// An Array of exactly three: each element that is a Number sets its component.
bool json_member_vec3(const JsonValue& object, std::string_view key, std::array<double, 3>& target);

// Value-returning forms: the default when the member is missing or of another
// kind; found (when given) tells which.
double json_member_number_or(const JsonValue& object, std::string_view key, double def,
                             bool* found = nullptr);
int32_t json_member_int_or(const JsonValue& object, std::string_view key, int32_t def, bool* found = nullptr);
bool json_member_bool_or(const JsonValue& object, std::string_view key, bool def, bool* found = nullptr);
std::string json_member_string_or(const JsonValue& object, std::string_view key, std::string def,
                                  bool* found = nullptr);
