#pragma once
// The small JSON text reader of cut-chart libraries and the overrides file.
// It reads these files exactly as they have always been read (line comments
// allowed, \u escapes above 127 stored as '?', the first value of the text
// taken and the rest ignored), so a library accepted once stays accepted. It
// stays inside the plasma component: the configuration layer depends on us.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace bx::plasma {

struct CutJsonValue {
  enum Kind : int { Object = 0, Array = 1, String = 2, Number = 3, Bool = 4, Null = 5 };

  Kind kind = Null;
  std::map<std::string, CutJsonValue> members;  // by byte order of the key
  std::vector<CutJsonValue> items;
  std::string text;
  double number = 0.0;
  bool boolean = false;
};

// Documents nested deeper than this are refused rather than read with
// unbounded recursion; chart files need fewer than ten levels.
constexpr int kCutJsonMaxDepth = 64;

class CutJsonReader {
 public:
  // Reads text in place: it must outlive the reader.
  explicit CutJsonReader(const std::string& text) : text_(text) {}
  explicit CutJsonReader(std::string&&) = delete;

  // Skips control bytes, blanks and // comments up to the line feed.
  void cut_json_skip();
  // A string at the cursor (which must be a double quote).
  bool cut_json_string(std::string& out);
  // A value at the cursor (after skipping).
  bool cut_json_value(CutJsonValue& out);

  // The last failure came from nesting deeper than kCutJsonMaxDepth.
  bool too_deep() const { return too_deep_; }
  std::size_t cursor() const { return pos_; }

 private:
  bool read_value(CutJsonValue& out, int depth);
  bool read_object(CutJsonValue& out, int depth);
  bool read_array(CutJsonValue& out, int depth);
  bool read_number(CutJsonValue& out);
  bool read_literal(CutJsonValue& out);
  void read_unicode_escape(std::string& out);
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  const std::string& text_;
  std::size_t pos_ = 0;
  bool too_deep_ = false;
};

// Reads a whole document whose root must be an object. On failure returns
// false and sets *error to "not a JSON object" (with the reason when the
// nesting was too deep).
bool read_cut_json_document(const std::string& text, CutJsonValue& root, std::string* error);

// Accessors: a member of the wrong type reads as absent.
const CutJsonValue* cut_json_member(const CutJsonValue& value, const char* name);
bool cut_json_has(const CutJsonValue& value, const char* name);
std::string cut_json_text(const CutJsonValue& value, const char* name, const std::string& fallback);
double cut_json_number(const CutJsonValue& value, const char* name);
bool cut_json_is_number(const CutJsonValue& value, const char* name);
bool cut_json_bool(const CutJsonValue& value, const char* name, bool fallback);
// The member's items when it is an array, else null.
const std::vector<CutJsonValue>* cut_json_array(const CutJsonValue& value, const char* name);

}  // namespace bx::plasma
