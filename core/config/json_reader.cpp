// The tolerant reader of configuration text: standard JSON plus "//" line
// comments wherever whitespace may stand. It keeps the first failure's offset
// and reason so that a broken machine file can be reported by line and column.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "config/json_value.h"

namespace {

// Whether the number written in run (a complete decimal number) is at least 1
// in magnitude, decided from its digits and exponent without converting it.
bool at_least_one(std::string_view run) {
  size_t i = run.empty() || run[0] != '-' ? 0 : 1;
  auto digit = [&](size_t k) { return k < run.size() && run[k] >= '0' && run[k] <= '9'; };
  // integer_digits counts from the first nonzero digit before the point; leading_zeros counts the
  // zeros between the point and the first nonzero digit, and matters only when the integer part is
  // zero.
  int64_t integer_digits = 0, leading_zeros = 0;
  for (; digit(i); ++i) {
    if (integer_digits > 0 || run[i] != '0') ++integer_digits;
  }
  if (i < run.size() && run[i] == '.') {
    for (++i; digit(i); ++i) {
      if (integer_digits > 0) continue;
      if (run[i] != '0') break;
      ++leading_zeros;
    }
    while (digit(i)) ++i;
  }
  int64_t exponent = 0;
  if (i < run.size() && (run[i] == 'e' || run[i] == 'E')) {
    ++i;
    const bool negative = i < run.size() && run[i] == '-';
    if (i < run.size() && (run[i] == '-' || run[i] == '+')) ++i;
    // Capped so that a long run of exponent digits cannot overflow the sum.
    for (; digit(i); ++i) exponent = std::min<int64_t>(exponent * 10 + (run[i] - '0'), 1000000000);
    if (negative) exponent = -exponent;
  }
  // The decimal position of the first nonzero digit, shifted by the exponent: 123e400 gives 3 +
  // 400, at least 1; 0.001e2 gives -2 + 2 = 0, below 1; 0.001e3 gives 1, which is 1 exactly. The
  // rule holds for nonzero numbers only, and number() asks only about those that from_chars found
  // out of range.
  return (integer_digits > 0 ? integer_digits : -leading_zeros) + exponent > 0;
}

// A recursive descent reader over one cursor, pos_. Each step starts on the first byte of its
// construct and, on success, leaves the cursor just past the last one; value() picks the step, and
// array() and object() call it again one level deeper. A false return travels straight up to the
// caller, with the first failure kept in error_. The text is only viewed, so it must outlive the
// reader.
class JsonReader {
 public:
  JsonReader(std::string_view text, size_t cursor) : text_(text), pos_(cursor) {}

  size_t cursor() const { return pos_; }
  const char* error() const { return error_; }
  size_t error_at() const { return error_at_; }

  void skip_space();
  bool value(JsonValue& out, int depth);
  bool string(std::string& out);
  bool array(JsonValue& out, int depth);
  bool object(JsonValue& out, int depth);

 private:
  // Returns false so that a step can fail and return in one statement. The offset is the cursor at
  // the time of the call, so a step that has already moved on must put pos_ back first, as
  // number() does.
  bool fail(const char* why) {
    if (error_ == nullptr) {
      error_ = why;
      error_at_ = pos_;
    }
    return false;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  bool word(std::string_view w, JsonValue& out, JsonValue v);
  bool number(JsonValue& out);
  void escape(std::string& out);
  bool hex4(size_t at, uint32_t& code) const;

  std::string_view text_;
  size_t pos_;
  const char* error_ = nullptr;
  size_t error_at_ = 0;
};

void JsonReader::skip_space() {
  // Repeats because a comment may be followed by more space or by another comment. The cast to
  // unsigned char is needed because isspace is undefined for negative values, which bytes of UTF-8
  // text can be.
  for (;;) {
    while (!at_end() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // A single '/' is left standing, and the next step refuses it.
    if (pos_ + 1 < text_.size() && text_[pos_] == '/' && text_[pos_ + 1] == '/') {
      while (!at_end() && text_[pos_] != '\n') ++pos_;
      continue;
    }
    return;
  }
}

// Skips the space before a value; the space after it is left to the caller. On failure out may
// hold a partly read value.
bool JsonReader::value(JsonValue& out, int depth) {
  skip_space();
  if (at_end()) return fail("the text ends where a value should stand");
  const char c = text_[pos_];
  switch (c) {
    case '{':
      return object(out, depth);
    case '[':
      return array(out, depth);
    case '"':
      // The kind is set first, then string() fills the text in place.
      out = JsonValue(JsonKind::String);
      return string(out.text);
    case 't':
      return word("true", out, JsonValue::boolean(true));
    case 'f':
      return word("false", out, JsonValue::boolean(false));
    case 'n':
      return word("null", out, JsonValue());
    default:
      // Neither '+' nor '.' may begin a number, so +5 and .5 are refused.
      if (c == '-' || (c >= '0' && c <= '9')) return number(out);
      return fail("expected a value (an object, array, string, number, true, false or null)");
  }
}

// What follows the word is left to the enclosing step, which rejects a stray letter.
bool JsonReader::word(std::string_view w, JsonValue& out, JsonValue v) {
  // substr stops at the end of the text, so a word cut short there compares unequal without
  // reading past the end.
  if (text_.substr(pos_, w.size()) != w) return fail("expected a value (true, false or null?)");
  pos_ += w.size();
  out = std::move(v);
  return true;
}

// The run of number bytes is taken whole and its longest leading number used,
// so "1.2.3" reads 1.2 and a lone "-" reads 0. A value too large for a double
// is refused instead of becoming an infinity that no writer can put back.
bool JsonReader::number(JsonValue& out) {
  const size_t start = pos_;
  if (text_[pos_] == '-') ++pos_;
  while (!at_end()) {
    const char c = text_[pos_];
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) break;
    ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  double x = 0.0;
  // On out of range r.ptr marks the end of the number matched, so the test below judges that
  // number and not the rest of the run. from_chars ignores the locale, so the decimal separator is
  // always a point.
  const auto r = std::from_chars(first, last, x, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) {
    x = 0.0;
  } else if (r.ec == std::errc::result_out_of_range) {
    // Out of range is overflow or underflow; only overflow is refused.
    if (at_least_one(std::string_view(first, static_cast<size_t>(r.ptr - first)))) {
      // Back to the first digit or sign, so the report points at the number and not behind it.
      pos_ = start;
      return fail("number too large for a double");
    }
    // Too small for a double, as 1e-999: becomes zero and keeps its sign.
    x = *first == '-' ? -0.0 : 0.0;
  }
  out = JsonValue::num(x);
  return true;
}

// Does its own bounds check, so callers may pass any offset near the end. code is written only
// when all four digits are good; the digits build up from the left, so 00E9 gives 0xE9.
bool JsonReader::hex4(size_t at, uint32_t& code) const {
  if (at + 4 > text_.size()) return false;
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text_[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  code = v;
  return true;
}

// Each continuation byte carries six bits, the lead byte the rest: U+00E9 becomes C3 A9, U+20AC
// becomes E2 82 AC. cp must be at most 0x10FFFF and no surrogate half, which escape() sees to
// before calling.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// pos_ stands on the byte after the backslash. The standard escapes give
// their byte; \u gives UTF-8 (a surrogate pair one character, a lone half
// U+FFFD). Any other escaped byte, and a \u without four hex digits, stands
// for itself, as hand-written files have always been read.
void JsonReader::escape(std::string& out) {
  // In bounds because string() calls here only when a byte follows the backslash.
  const char c = text_[pos_++];
  switch (c) {
    case 'n':
      out += '\n';
      return;
    case 't':
      out += '\t';
      return;
    case 'r':
      out += '\r';
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'u':
      break;
    default:
      // This also yields the escaped quote, backslash and slash.
      out += c;
      return;
  }
  uint32_t cp = 0;
  if (!hex4(pos_, cp)) {
    // The cursor stays just after the u, so what follows is read as ordinary text: an escape with
    // only the digits 12 gives u12.
    out += 'u';
    return;
  }
  pos_ += 4;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    uint32_t low = 0;
    // The second half is taken only when it is a complete escape in the low range; low is not used
    // otherwise.
    if (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u' && hex4(pos_ + 2, low) &&
        low >= 0xDC00 && low <= 0xDFFF) {
      pos_ += 6;
      // Ten bits from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else {
      // Only the first escape has been consumed; whatever follows is read on its own in the next
      // round of string().
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  append_utf8(out, cp);
}

bool JsonReader::string(std::string& out) {
  // Member names come through here too, so a comma before a closing '}' fails at this point: the
  // next name is missing.
  if (at_end() || text_[pos_] != '"') return fail("expected a string in double quotes");
  out.clear();
  ++pos_;
  if (at_end()) return fail("the text ends inside a string");
  while (!at_end()) {
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    // An escape is consumed whole, so an escaped quote never reaches the closing test above. A
    // backslash that is the last byte of the text is taken as an ordinary byte, and the string
    // then fails for want of its quote.
    if (c == '\\' && pos_ + 1 < text_.size()) {
      ++pos_;
      escape(out);
      continue;
    }
    // Raw bytes are kept as they stand, line breaks included.
    out += c;
    ++pos_;
  }
  return fail("the text ends inside a string (a closing quote is missing)");
}

bool JsonReader::array(JsonValue& out, int depth) {
  // depth counts the containers around this one, so the limit bounds the recursion and with it the
  // stack a deeply nested file can use.
  if (depth >= kJsonMaxDepth) return fail("arrays and objects nested too deeply");
  out = JsonValue::array();
  ++pos_;
  skip_space();
  // The empty array is settled before the loop, where an element must follow each comma: [1,]
  // fails in value() at the ']'.
  if (!at_end() && text_[pos_] == ']') {
    ++pos_;
    return true;
  }
  for (;;) {
    JsonValue element;
    if (!value(element, depth + 1)) return false;
    out.elements.push_back(std::move(element));
    skip_space();
    if (at_end()) return fail("the text ends inside an array (a ']' is missing)");
    if (text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    return fail("expected ',' or ']' after an array element");
  }
}

bool JsonReader::object(JsonValue& out, int depth) {
  if (depth >= kJsonMaxDepth) return fail("arrays and objects nested too deeply");
  out = JsonValue::object();
  ++pos_;
  skip_space();
  if (!at_end() && text_[pos_] == '}') {
    ++pos_;
    return true;
  }
  std::string key;
  skip_space();
  if (!string(key)) return false;
  for (;;) {
    skip_space();
    if (at_end() || text_[pos_] != ':') return fail("expected ':' after a member name");
    ++pos_;
    skip_space();
    JsonValue member;
    if (!value(member, depth + 1)) return false;
    // A repeated name replaces the earlier member: {"a":1,"a":2} holds 2. The key is moved from
    // here, hence the clear before the next name is read.
    out.members.insert_or_assign(std::move(key), std::move(member));
    skip_space();
    if (at_end()) return fail("the text ends inside an object (a '}' is missing)");
    if (text_[pos_] == ',') {
      ++pos_;
      skip_space();
      key.clear();
      if (!string(key)) return false;
      continue;
    }
    if (text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    return fail("expected ',' or '}' after an object member");
  }
}

std::string position_of(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

void json_skip_space(std::string_view text, size_t& cursor) {
  JsonReader r(text, cursor);
  r.skip_space();
  cursor = r.cursor();
}

// The cursor is moved on failure too, to where reading stopped. The reason stays in the reader and
// is lost; json_parse_document is the one that reports it. depth is the nesting the caller has
// already used.
bool json_parse_value(std::string_view text, size_t& cursor, JsonValue& out, int depth) {
  JsonReader r(text, cursor);
  const bool ok = r.value(out, depth);
  cursor = r.cursor();
  return ok;
}

// Skips no space: the cursor must stand on the opening quote.
bool json_parse_string(std::string_view text, size_t& cursor, std::string& out) {
  JsonReader r(text, cursor);
  const bool ok = r.string(out);
  cursor = r.cursor();
  return ok;
}

bool json_parse_array(std::string_view text, size_t& cursor, JsonValue& out, int depth) {
  // array() steps over its first byte without looking at it, so the bracket has to be checked
  // here. On a mismatch the cursor and out stay as they were.
  if (cursor >= text.size() || text[cursor] != '[') return false;
  JsonReader r(text, cursor);
  const bool ok = r.array(out, depth);
  cursor = r.cursor();
  return ok;
}

bool json_parse_object(std::string_view text, size_t& cursor, JsonValue& out, int depth) {
  // Checked here for the same reason as in json_parse_array: object() takes the brace for granted.
  if (cursor >= text.size() || text[cursor] != '{') return false;
  JsonReader r(text, cursor);
  const bool ok = r.object(out, depth);
  cursor = r.cursor();
  return ok;
}

std::optional<JsonValue> json_parse_document(std::string_view text, std::string* error) {
  JsonReader r(text, 0);
  JsonValue root;
  if (!r.value(root, 0)) {
    // error() is set here, since every false return in the reader begins in fail().
    if (error != nullptr) *error = position_of(text, r.error_at()) + ": " + r.error();
    return std::nullopt;
  }
  // A well-formed array or plain value ends here; only an object is accepted as a document.
  if (!root.is_object()) {
    if (error != nullptr) *error = "the document is not an object (it must begin with '{')";
    return std::nullopt;
  }
  return root;
}
