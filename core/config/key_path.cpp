// Parsing and walking key paths. Reading walks never change the document;
// the writing walk checks the whole path before it changes anything, so a
// refused path leaves no half-created members behind.

#include "config/key_path.h"

#include <algorithm>

namespace {

// Reads the digits of a bracketed index starting at i; i ends after them.
// An index too large to address anything gives -1.
int32_t read_index(std::string_view text, size_t& i) {
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (value <= kJsonMaxIndex) value = value * 10 + (text[i] - '0');
    ++i;
  }
  return value > kJsonMaxIndex ? -1 : static_cast<int32_t>(value);
}

bool is_digit(std::string_view text, size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; }

// Whether stepping through v by seg would replace v: a value of the wrong kind
// is replaced by an empty container of the right one.
bool needs_replacing(const JsonValue& v, const JsonPathSegment& seg) {
  return seg.is_index ? !v.is_array() : !v.is_object();
}

// Replacing a scalar or an empty container loses nothing; replacing a filled
// array or object would wipe a whole section of the machine file.
bool would_wipe(const JsonValue& v, const JsonPathSegment& seg) {
  if (!needs_replacing(v, seg)) return false;
  return (v.is_array() && !v.elements.empty()) || (v.is_object() && !v.members.empty());
}

const JsonValue* step(const JsonValue& v, const JsonPathSegment& seg) {
  if (seg.is_index) {
    if (!v.is_array() || seg.index < 0 || static_cast<size_t>(seg.index) >= v.elements.size()) return nullptr;
    return &v.elements[static_cast<size_t>(seg.index)];
  }
  return v.find(seg.key);
}

}  // namespace

std::string json_path_text(const std::vector<JsonPathSegment>& path, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < path.size(); ++i) {
    if (path[i].is_index) {
      out += "[" + std::to_string(path[i].index) + "]";
    } else {
      if (!out.empty()) out += '.';
      out += path[i].key;
    }
  }
  return out;
}

std::vector<JsonPathSegment> json_parse_path(std::string_view text) {
  std::vector<JsonPathSegment> path;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '.') {
      ++i;
      continue;
    }
    if (c == '[') {
      ++i;
      if (i >= text.size()) break;
      const bool has_digits = is_digit(text, i);
      const int32_t index = read_index(text, i);
      if (i < text.size() && text[i] == ']') ++i;
      if (has_digits) {
        JsonPathSegment seg;
        seg.is_index = true;
        seg.index = index;
        path.push_back(std::move(seg));
      }
      continue;
    }
    const size_t end = text.find_first_of(".[", i);
    JsonPathSegment seg;
    seg.key = std::string(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    i = end == std::string_view::npos ? text.size() : end;
    path.push_back(std::move(seg));
  }
  return path;
}

const JsonValue* json_find_path(const JsonValue& document, const std::vector<JsonPathSegment>& path) {
  const JsonValue* cur = &document;
  for (const auto& seg : path) {
    cur = step(*cur, seg);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

JsonValue* json_find_path(JsonValue& document, const std::vector<JsonPathSegment>& path) {
  return const_cast<JsonValue*>(json_find_path(static_cast<const JsonValue&>(document), path));
}

JsonValue* json_set_path(JsonValue& document, const std::vector<JsonPathSegment>& path, std::string* why,
                         const JsonSetShape& shape) {
  auto refuse = [why](std::string reason) -> JsonValue* {
    if (why != nullptr) *why = std::move(reason);
    return nullptr;
  };
  if (path.empty()) return refuse("the key path is empty");
  // An index first would turn the document into an array that no loader reads.
  if (path.front().is_index) return refuse("a key path must begin with a member name");
  // The root and every step but the last are arrays or objects: a deeper path
  // would be saved as a file that no reader takes back.
  if (path.size() + static_cast<size_t>(std::max(shape.depth, 0)) > static_cast<size_t>(kJsonMaxDepth)) {
    return refuse("the key path has " + std::to_string(path.size()) + " steps" +
                  (shape.depth > 0 ? " and sets an array below them" : "") + ", more than the " +
                  std::to_string(kJsonMaxDepth) + " levels a configuration file may nest");
  }
  // Check first: past the first missing step everything is created fresh.
  const JsonValue* probe = &document;
  size_t created = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto& seg = path[i];
    if (seg.is_index && seg.index < 0) {
      return refuse("an index above " + std::to_string(kJsonMaxIndex) + " addresses nothing");
    }
    if (probe != nullptr && would_wipe(*probe, seg)) {
      return refuse("'" + json_path_text(path, i) + "' holds a filled " +
                    (probe->is_array() ? "array" : "object") + ", and this key would replace it by " +
                    (seg.is_index ? "an array" : "an object"));
    }
    if (probe != nullptr && needs_replacing(*probe, seg)) probe = nullptr;
    if (seg.is_index) {
      const size_t have = probe != nullptr ? probe->elements.size() : 0;
      const auto want = static_cast<size_t>(seg.index) + 1;
      if (want > have) created += want - have;
    }
    if (probe != nullptr) probe = step(*probe, seg);
  }
  const size_t have = probe != nullptr && probe->is_array() ? probe->elements.size() : 0;
  if (shape.elements > have) created += shape.elements - have;
  if (created > kJsonMaxNewElements) {
    return refuse("it would create " + std::to_string(created) + " array elements, more than the " +
                  std::to_string(kJsonMaxNewElements) + " one set may create");
  }

  JsonValue* cur = &document;
  for (const auto& seg : path) {
    if (needs_replacing(*cur, seg)) *cur = seg.is_index ? JsonValue::array() : JsonValue::object();
    if (seg.is_index) {
      const auto n = static_cast<size_t>(seg.index);
      if (n >= cur->elements.size()) cur->elements.resize(n + 1);
      cur = &cur->elements[n];
    } else {
      auto it = cur->members.find(seg.key);
      if (it == cur->members.end()) it = cur->members.emplace(seg.key, JsonValue()).first;
      cur = &it->second;
    }
  }
  return cur;
}
