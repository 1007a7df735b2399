#pragma once
// Splits one G-code line into tokens. The lexer is reused line after line, so
// its token vector keeps its capacity and a running program does not allocate
// per line once the longest line has been seen.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The parser relies on these numbers.
enum class BxTokenKind : int32_t {
  Letter = 0,
  Number = 1,
  Hash = 2,
  LBracket = 3,
  RBracket = 4,
  LAngle = 5,
  RAngle = 6,
  Operator = 8,
  Percent = 9,
  Comment = 10,
  End = 11,
};

struct BxToken {
  BxTokenKind kind = BxTokenKind::End;
  std::string text;    // upper-cased for letters and keyword operators
  double value = 0.0;  // Number tokens only
  int32_t column = 0;  // 0-based, in the line after the trailing cut
};

namespace bx::interp {

inline constexpr double kDecimalPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Digits with an optional '.' and fraction from s[i] on (n characters in
// all); end receives where they stop. With 1 to 15 digits the result is true
// and value their exact decimal: mantissa / 10^k, both exact doubles and one
// correctly rounded division, which is what from_chars gives.
// point tells whether a '.' followed the integer digits.
inline bool scan_decimal(const char* s, size_t n, size_t i, size_t& end, double& value, bool& point) {
  size_t j = i;
  uint64_t mantissa = 0;
  for (unsigned d; j < n && (d = static_cast<unsigned char>(s[j]) - unsigned{'0'}) <= 9; ++j)
    mantissa = mantissa * 10 + d;
  size_t digits = j - i, fraction = 0;
  point = j < n && s[j] == '.';
  if (point) {
    const size_t first = ++j;
    for (unsigned d; j < n && (d = static_cast<unsigned char>(s[j]) - unsigned{'0'}) <= 9; ++j)
      mantissa = mantissa * 10 + d;
    fraction = j - first;
    digits += fraction;
  }
  end = j;
  if (digits == 0 || digits > 15) return false;
  value = static_cast<double>(mantissa) / kDecimalPow10[fraction];
  return true;
}

inline bool scan_decimal(const char* s, size_t n, size_t i, size_t& end, double& value) {
  bool point = false;
  return scan_decimal(s, n, i, end, value, point);
}

}  // namespace bx::interp

class BxLexer {
 public:
  std::vector<BxToken> tokens;
  int32_t line = 0;
  // Depth of a parenthesised comment left open by the previous line. A comment
  // ends with its line, so this stays 0; it is kept for callers that read it.
  int32_t comment_depth = 0;

  // Fills tokens; false only for a malformed number, with error_text set.
  bool tokenize(std::string_view text, int32_t line_number, std::string& error_text);

  // Concatenated texts of at most max_letters consecutive Letter tokens from
  // index; empty when index is not on a Letter. next receives the index after them.
  std::string word_at(size_t index, size_t max_letters) const;
  std::string word_at(size_t index, size_t max_letters, size_t& next) const;

  // The token at index, or the last token when index is past the end.
  const BxToken& token_at(size_t index) const;
  bool at_end(size_t index) const;

 private:
  void emit(BxTokenKind kind, std::string_view text, int32_t column, double value = 0.0);
  void emit_char(BxTokenKind kind, char c, int32_t column);
  // Each reads one token starting at s[i] of a line of n characters.
  size_t lex_comment(const char* s, size_t n, size_t i);
  size_t lex_letters(const char* s, size_t n, size_t i);
  bool lex_number(const char* s, size_t n, size_t& i, std::string& error_text);
};
