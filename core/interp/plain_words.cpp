// Plain word lines, read as the lexer reads them (the same trimming, upper
// case, exact decimals) and as the word parser reads them (a word is a letter
// and a number, "-" makes a value that is not an integer literal, N gives the
// line number). Anything this reader does not take as it is sends the line to
// the general path, which also gives every error message.

#include "interp/plain_words.h"

#include "interp/lexer.h"
#include "interp/numeric.h"

namespace bx::interp {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

size_t skip_blanks(const char* s, size_t n, size_t i) {
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

}  // namespace

bool read_plain_words(std::string_view text, BxPlainLine& out) {
  size_t n = text.size();
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
  const char* s = text.data();
  out.count = 0;
  out.has_n = false;
  out.n = 0;
  for (size_t i = skip_blanks(s, n, 0); i < n; i = skip_blanks(s, n, i)) {
    // Two letters in a row are a keyword or an operator; O words steer the flow.
    const char letter = upper(s[i]);
    if (!is_letter(letter) || letter == 'O' || (i + 1 < n && is_letter(s[i + 1]))) return false;
    i = skip_blanks(s, n, i + 1);
    const bool negative = letter != 'N' && i < n && s[i] == '-';
    if (negative) ++i;
    size_t j = i;
    double value = 0.0;
    bool point = false;
    if (!scan_decimal(s, n, i, j, value, point)) return false;
    // An exponent belongs to the number.
    if (j < n && (s[j] == 'e' || s[j] == 'E')) return false;
    if (letter == 'N') {
      out.has_n = true;
      out.n = trunc_int(value);
    } else {
      if (out.count == kMaxPlainWords) return false;
      // Written without '.' and '-': an integer literal.
      out.words[out.count++] = BxPlainWord{letter, !negative && !point, negative ? -value : value};
    }
    i = j;
  }
  return true;
}

}  // namespace bx::interp
