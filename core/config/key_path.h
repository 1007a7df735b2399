#pragma once
// Key paths of the configuration store: dotted member names with bracketed
// element indexes ("axes[2].axis_idx"), parsed once and walked over a document.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_value.h"

// One step of a key path: a member name or a bracketed element index.
struct JsonPathSegment {
  bool is_index = false;
  std::string key;
  int32_t index = 0;  // -1 for an index that addresses nothing (too large)
};

// Indexes above this address nothing, so a typo cannot allocate gigabytes.
constexpr int32_t kJsonMaxIndex = 1000000;
// Array elements one set may create along its path and in its target, all
// indexes together: far more than any machine file holds, and little enough
// memory and time that a mistyped key costs nothing.
constexpr size_t kJsonMaxNewElements = 10000;

// What a set puts at the end of its path: how many levels of arrays and
// objects the stored value adds (0 for a scalar), and for an array the
// element count it will have.
struct JsonSetShape {
  int depth = 0;
  size_t elements = 0;
};

std::vector<JsonPathSegment> json_parse_path(std::string_view text);
// The first count steps of a path written back as a key path ("axes[2].x").
std::string json_path_text(const std::vector<JsonPathSegment>& path, size_t count = static_cast<size_t>(-1));
// Read-only walk; null when nothing is at the path. An empty path names the root.
const JsonValue* json_find_path(const JsonValue& document, const std::vector<JsonPathSegment>& path);
JsonValue* json_find_path(JsonValue& document, const std::vector<JsonPathSegment>& path);
// The value at the path, created on the way; null when the path is refused: it
// is empty, its first step is an index (the root stays an object), an index
// addresses nothing, a step would replace a non-empty array or object by a
// value of the other kind, the path with the value it sets (shape) would nest
// deeper than a document may, or it would create more than
// kJsonMaxNewElements array elements. A refused path changes nothing; why
// (when given) then says what was refused.
JsonValue* json_set_path(JsonValue& document, const std::vector<JsonPathSegment>& path,
                         std::string* why = nullptr, const JsonSetShape& shape = {});
