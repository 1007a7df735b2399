/*
 * Turns JSON text into a tree of CutJsonValue by recursive descent, then answers typed lookups on
 * that tree. One cursor, pos_, is shared by the reading methods: read_value looks at the next
 * byte, hands over to the reader for that kind, and objects and arrays call back into it for their
 * contents. A false result passes straight up and ends the parse. The lookup functions at the end
 * treat a member of the wrong kind like an absent one.
 */
#include "plasma/cut_json.h"

#include <string_view>

#include "plasma/number_text.h"

namespace bx::plasma {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Every byte up to 0x20 counts as blank, control characters included. The outer loop is needed
// because blanks or another // comment may follow a comment; a lone slash stays for the caller to
// reject.
void CutJsonReader::cut_json_skip() {
  for (;;) {
    while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= 0x20) ++pos_;
    if (pos_ + 1 < text_.size() && text_[pos_] == '/' && text_[pos_ + 1] == '/') {
      const std::size_t end = text_.find('\n', pos_);
      pos_ = end == std::string::npos ? text_.size() : end;
      continue;
    }
    return;
  }
}

// Output is ASCII only: 0041 gives 4 * 16 + 1 = 65, an 'A', while 00e9 gives 233 and becomes '?'.
// A surrogate pair, being two escapes, becomes two.
void CutJsonReader::read_unicode_escape(std::string& out) {
  // pos_ is just past the 'u'. Fewer than four bytes left: the escape is dropped.
  if (text_.size() - pos_ < 4) return;
  int code = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[pos_ + static_cast<std::size_t>(i)]);
    if (digit < 0) break;
    code = code * 16 + digit;
  }
  pos_ += 4;
  out.push_back(code < 128 ? static_cast<char>(code) : '?');
}

// On failure out may hold the part read so far; without an opening quote it is empty and the
// cursor has not moved.
bool CutJsonReader::cut_json_string(std::string& out) {
  out.clear();
  if (!at('"')) return false;
  ++pos_;
  while (pos_ < text_.size()) {
    const char c = text_[pos_++];
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos_ >= text_.size()) return false;
    const char e = text_[pos_++];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u':
        read_unicode_escape(out);
        break;
      // Covers the escaped quote, backslash and slash, which stand for themselves.
      default:
        out.push_back(e);
        break;
    }
  }
  return false;
}

bool CutJsonReader::cut_json_value(CutJsonValue& out) {
  too_deep_ = false;
  return read_value(out, 0);
}

bool CutJsonReader::read_value(CutJsonValue& out, int depth) {
  cut_json_skip();
  if (pos_ >= text_.size()) return false;
  const char c = text_[pos_];
  if (c == '{' || c == '[') {
    // depth counts the containers already open, so exactly kCutJsonMaxDepth may nest. This bounds
    // the recursion, and with it the stack a hostile or broken text can use.
    if (depth >= kCutJsonMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return c == '{' ? read_object(out, depth + 1) : read_array(out, depth + 1);
  }
  if (c == '"') {
    out.kind = CutJsonValue::String;
    return cut_json_string(out.text);
  }
  if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
  return read_literal(out);
}

bool CutJsonReader::read_object(CutJsonValue& out, int depth) {
  out.kind = CutJsonValue::Object;
  ++pos_;
  cut_json_skip();
  // The empty object is accepted only here. After a comma the loop demands a key, so {"a":1,}
  // fails.
  if (at('}')) {
    ++pos_;
    return true;
  }
  std::string key;
  for (;;) {
    cut_json_skip();
    if (!cut_json_string(key)) return false;
    cut_json_skip();
    if (!at(':')) return false;
    ++pos_;
    CutJsonValue value;
    if (!read_value(value, depth)) return false;
    // A repeated key keeps its last value: {"a":1,"a":2} yields 2.
    out.members.insert_or_assign(key, std::move(value));
    cut_json_skip();
    if (at(',')) {
      ++pos_;
      continue;
    }
    if (at('}')) {
      ++pos_;
      return true;
    }
    return false;
  }
}

bool CutJsonReader::read_array(CutJsonValue& out, int depth) {
  out.kind = CutJsonValue::Array;
  ++pos_;
  cut_json_skip();
  if (at(']')) {
    ++pos_;
    return true;
  }
  for (;;) {
    CutJsonValue value;
    // A closing bracket is no value, so [1,] fails here.
    if (!read_value(value, depth)) return false;
    out.items.push_back(std::move(value));
    cut_json_skip();
    if (at(',')) {
      ++pos_;
      continue;
    }
    if (at(']')) {
      ++pos_;
      return true;
    }
    return false;
  }
}

bool CutJsonReader::read_number(CutJsonValue& out) {
  double value = 0.0;
  const std::size_t used = parse_number_prefix(std::string_view(text_).substr(pos_), value);
  if (used == 0) return false;
  pos_ += used;
  out.kind = CutJsonValue::Number;
  out.number = value;
  return true;
}

bool CutJsonReader::read_literal(CutJsonValue& out) {
  // The byte after a literal is left for the caller to judge.
  const std::string_view rest = std::string_view(text_).substr(pos_);
  if (rest.starts_with("true")) {
    out.kind = CutJsonValue::Bool;
    out.boolean = true;
    pos_ += 4;
    return true;
  }
  if (rest.starts_with("false")) {
    out.kind = CutJsonValue::Bool;
    out.boolean = false;
    pos_ += 5;
    return true;
  }
  if (rest.starts_with("null")) {
    out.kind = CutJsonValue::Null;
    pos_ += 4;
    return true;
  }
  return false;
}

// Callers must go by the result, not by root: kind is set before the members are read, so a failed
// parse can leave a partly filled object. error is written only on failure.
bool read_cut_json_document(const std::string& text, CutJsonValue& root, std::string* error) {
  CutJsonReader reader(text);
  root = CutJsonValue();
  if (reader.cut_json_value(root) && root.kind == CutJsonValue::Object) return true;
  if (error != nullptr) {
    *error = reader.too_deep() ? "not a JSON object (nested deeper than " + std::to_string(kCutJsonMaxDepth) +
                                     " levels; flatten the file)"
                               : "not a JSON object";
  }
  return false;
}

// The pointer refers into value and lasts only as long as that member does.
const CutJsonValue* cut_json_member(const CutJsonValue& value, const char* name) {
  if (value.kind != CutJsonValue::Object) return nullptr;
  const auto it = value.members.find(name);
  return it == value.members.end() ? nullptr : &it->second;
}

// True for a member holding null too, although the typed getters then return their fallback.
bool cut_json_has(const CutJsonValue& value, const char* name) {
  return cut_json_member(value, name) != nullptr;
}

std::string cut_json_text(const CutJsonValue& value, const char* name, const std::string& fallback) {
  const CutJsonValue* m = cut_json_member(value, name);
  return m != nullptr && m->kind == CutJsonValue::String ? m->text : fallback;
}

// 0.0 can mean absent, another kind or a real zero; cut_json_is_number tells them apart.
double cut_json_number(const CutJsonValue& value, const char* name) {
  const CutJsonValue* m = cut_json_member(value, name);
  return m != nullptr && m->kind == CutJsonValue::Number ? m->number : 0.0;
}

bool cut_json_is_number(const CutJsonValue& value, const char* name) {
  const CutJsonValue* m = cut_json_member(value, name);
  return m != nullptr && m->kind == CutJsonValue::Number;
}

bool cut_json_bool(const CutJsonValue& value, const char* name, bool fallback) {
  const CutJsonValue* m = cut_json_member(value, name);
  return m != nullptr && m->kind == CutJsonValue::Bool ? m->boolean : fallback;
}

// An empty array gives a pointer to an empty vector, not null.
const std::vector<CutJsonValue>* cut_json_array(const CutJsonValue& value, const char* name) {
  const CutJsonValue* m = cut_json_member(value, name);
  return m != nullptr && m->kind == CutJsonValue::Array ? &m->items : nullptr;
}

}  // namespace bx::plasma
