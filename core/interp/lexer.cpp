// G-code lines become tokens here. Numbers are read with std::from_chars so a
// host's setlocale never changes how "1.5" reads, and keyword operators (EQ,
// AND, MOD...) are recognised only when they stand apart from other letters,
// so SIN or MODE stay runs of letters.

#include "interp/lexer.h"

#include "interp/numeric.h"

#include <charconv>
#include <system_error>

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// "**" is produced by the symbol rule; it stays first so the table keeps its
// documented order.
constexpr std::string_view kKeywordOperators[] = {"**", "EQ",  "NE", "GT",  "GE", "LT",
                                                  "LE", "AND", "OR", "XOR", "MOD"};

bool is_keyword_operator(std::string_view word) {
  for (std::string_view k : kKeywordOperators) {
    if (k == word) return true;
  }
  return false;
}

std::string column_text(size_t column) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, column);
  return std::string(buf, r.ptr);
}

}  // namespace

void BxLexer::emit(BxTokenKind kind, std::string_view text, int32_t column, double value) {
  BxToken& t = tokens.emplace_back();
  t.kind = kind;
  t.text.assign(text.data(), text.size());
  t.value = value;
  t.column = column;
}

// Most tokens are one character: stored without a copy routine.
inline void BxLexer::emit_char(BxTokenKind kind, char c, int32_t column) {
  BxToken& t = tokens.emplace_back();
  t.kind = kind;
  t.text.push_back(c);
  t.column = column;
}

bool BxLexer::tokenize(std::string_view text, int32_t line_number, std::string& error_text) {
  tokens.clear();
  line = line_number;
  comment_depth = 0;

  size_t n = text.size();
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
  const char* s = text.data();
  size_t i = 0;

  // A line whose first visible character is '*' is a comment line.
  {
    size_t j = 0;
    while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
    if (j < n && s[j] == '*') {
      emit(BxTokenKind::Comment, std::string_view(s + j + 1, n - j - 1), static_cast<int32_t>(j));
      emit(BxTokenKind::End, {}, static_cast<int32_t>(n));
      return true;
    }
  }

  // One jump per character rather than a chain of tests.
  while (i < n) {
    const char c = s[i];
    const auto col = static_cast<int32_t>(i);
    switch (c) {
      case ' ':
      case '\t':
        ++i;
        break;
      case ';':
        emit(BxTokenKind::Comment, std::string_view(s + i + 1, n - i - 1), col);
        i = n;
        break;
      case '(':
        i = lex_comment(s, n, i);
        break;
      case '%':
        emit_char(BxTokenKind::Percent, c, col), ++i;
        break;
      case '[':
        emit_char(BxTokenKind::LBracket, c, col), ++i;
        break;
      case ']':
        emit_char(BxTokenKind::RBracket, c, col), ++i;
        break;
      case '#':
        emit_char(BxTokenKind::Hash, c, col), ++i;
        break;
      case '<':
        emit_char(BxTokenKind::LAngle, c, col), ++i;
        break;
      case '>':
        emit_char(BxTokenKind::RAngle, c, col), ++i;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
      case '.':
        if (!lex_number(s, n, i, error_text)) return false;
        break;
      case '*':
        if (i + 1 < n && s[i + 1] == '*') {
          emit(BxTokenKind::Operator, "**", col);
          i += 2;
        } else {
          emit_char(BxTokenKind::Operator, c, col), ++i;
        }
        break;
      case '+':
      case '-':
      case '/':
      case '=':
        emit_char(BxTokenKind::Operator, c, col), ++i;
        break;
      default:
        if (is_letter(c)) {
          i = lex_letters(s, n, i);
        } else {
          ++i;  // characters without meaning are dropped
        }
        break;
    }
  }
  emit(BxTokenKind::End, {}, static_cast<int32_t>(n));
  return true;
}

// Nested parentheses balance inside one comment; an unclosed comment ends
// with its line instead of swallowing the lines after it.
size_t BxLexer::lex_comment(const char* s, size_t n, size_t i) {
  int depth = 1;
  size_t j = i + 1;
  while (j < n) {
    if (s[j] == '(') {
      ++depth;
    } else if (s[j] == ')' && --depth == 0) {
      break;
    }
    ++j;
  }
  emit(BxTokenKind::Comment, std::string_view(s + i + 1, j - i - 1), static_cast<int32_t>(i));
  return j < n ? j + 1 : n;
}

size_t BxLexer::lex_letters(const char* s, size_t n, size_t i) {
  const auto col = static_cast<int32_t>(i);
  // A lone letter (the usual word) needs no keyword test.
  if (i + 1 >= n || !is_letter(s[i + 1])) {
    emit_char(BxTokenKind::Letter, upper(s[i]), col);
    return i + 1;
  }
  char word[3];
  size_t len = 0;
  while (len < 3 && i + len < n && is_letter(s[i + len])) {
    word[len] = upper(s[i + len]);
    ++len;
  }
  const bool before_ok = i == 0 || !is_letter(s[i - 1]);
  const bool after_ok = i + len >= n || !is_letter(s[i + len]);
  if (len >= 2 && before_ok && after_ok && is_keyword_operator(std::string_view(word, len))) {
    emit(BxTokenKind::Operator, std::string_view(word, len), col);
    return i + len;
  }
  emit_char(BxTokenKind::Letter, word[0], col);
  return i + 1;
}

// Plain decimals of up to 15 digits are read exactly by scan_decimal; the
// rest (exponents, long numbers) goes to from_chars.
bool BxLexer::lex_number(const char* s, size_t n, size_t& i, std::string& error_text) {
  size_t j = i;
  double value = 0.0;
  bool exact = bx::interp::scan_decimal(s, n, i, j, value);
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    exact = false;
    ++j;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    while (j < n && is_digit(s[j])) ++j;
  }
  if (!exact) {
    const auto r = std::from_chars(s + i, s + j, value);
    if (r.ec != std::errc() || r.ptr == s + i) {
      error_text = bx::interp::concat({"Bad number at col ", column_text(i)});
      return false;
    }
  }
  // "X1,5" written with a decimal comma would otherwise read as X1.
  if (j + 1 < n && s[j] == ',' && is_digit(s[j + 1])) {
    error_text = bx::interp::concat(
        {"Decimal comma in number at col ", column_text(i), ": write a decimal point (1.5, not 1,5)"});
    return false;
  }
  emit(BxTokenKind::Number, std::string_view(s + i, j - i), static_cast<int32_t>(i), value);
  i = j;
  return true;
}

std::string BxLexer::word_at(size_t index, size_t max_letters) const {
  size_t next = 0;
  return word_at(index, max_letters, next);
}

std::string BxLexer::word_at(size_t index, size_t max_letters, size_t& next) const {
  std::string word;
  size_t i = index;
  while (i < tokens.size() && word.size() < max_letters && tokens[i].kind == BxTokenKind::Letter) {
    word += tokens[i].text;
    ++i;
  }
  next = i;
  return word;
}

const BxToken& BxLexer::token_at(size_t index) const {
  static const BxToken kEnd{};
  if (tokens.empty()) return kEnd;
  return index < tokens.size() ? tokens[index] : tokens.back();
}

bool BxLexer::at_end(size_t index) const {
  return index >= tokens.size() || tokens[index].kind == BxTokenKind::End;
}
