// Each line of a program that can repeat lines is read once: lexed, parsed
// into steps and expression code, and kept. What the scan before the run has
// already tokenized is read from its tokens.

#include "interp/line_cache.h"

#include <algorithm>

#include "interp/plain_words.h"

namespace {

// The parsed lines of one program stop growing here; lines read after that
// are parsed each time they run (a program that large is a long tool path
// that runs its lines once).
constexpr size_t kMaxBytes = size_t{64} << 20;

bool has_o(std::string_view text) {
  return text.find('O') != std::string_view::npos || text.find('o') != std::string_view::npos;
}

}  // namespace

bool bx_is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

std::string_view bx_after_block_delete(std::string_view text, int8_t& level) {
  level = -1;
  size_t first = 0;
  while (first < text.size() && (text[first] == ' ' || text[first] == '\t')) ++first;
  if (first >= text.size() || text[first] != '/') return text;
  size_t after = first + 1;
  level = 0;
  if (after < text.size() && text[after] >= '1' && text[after] <= '9')
    level = static_cast<int8_t>(text[after++] - '0');
  return text.substr(after);
}

// Every construct that runs a line again (GOTO, WHILE ... DO, an O word, a
// program number that M98 calls) has an O in it.
void BxLineCache::start(const std::vector<std::string_view>& lines) {
  enabled_ = std::any_of(lines.begin(), lines.end(), has_o);
  entries_.assign(enabled_ ? lines.size() : 0, Entry());
}

bool BxLineCache::full() const { return bytes_ >= kMaxBytes; }

// What the lines read since the last count added.
void BxLineCache::count_bytes() {
  bytes_ += (steps.size() - counted_steps_) * sizeof(bx::interp::BxLineStep) +
            (store.ops.size() - counted_ops_) * sizeof(bx::interp::BxExprOp);
  for (size_t k = counted_texts_; k < store.texts.size(); ++k)
    bytes_ += sizeof(std::string) + store.texts[k].size();
  for (size_t k = counted_errors_; k < store.errors.size(); ++k) {
    bytes_ += sizeof(bx::interp::BxCodeError) + store.errors[k].message.size();
  }
  for (size_t k = counted_walked_; k < walked.size(); ++k) bytes_ += walked[k].size() * sizeof(BxToken);
  counted_steps_ = steps.size();
  counted_ops_ = store.ops.size();
  counted_texts_ = store.texts.size();
  counted_errors_ = store.errors.size();
  counted_walked_ = walked.size();
}

const BxLineCache::Entry& BxLineCache::entry(size_t index, std::string_view text) {
  Entry& e = entries_[index];
  if (e.kind == Kind::Unread) {
    read(index, text);
    count_bytes();
  }
  return e;
}

void BxLineCache::read(size_t index, std::string_view text) {
  Entry& e = entries_[index];
  if (bx_is_blank(text)) {
    e.kind = Kind::Blank;
    return;
  }
  const std::string_view rest = bx_after_block_delete(text, e.delete_level);
  if (bx_is_blank(rest)) {
    e.kind = Kind::Blank;
    return;
  }
  if (full()) {
    e.kind = Kind::Uncached;
    return;
  }
  bx::interp::BxPlainLine plain;
  if (bx::interp::read_plain_words(rest, plain)) {
    e.kind = Kind::Code;
    e.start = static_cast<int32_t>(steps.size());
    bx::interp::compile_plain_line(plain, steps);
    return;
  }
  if (!lexer_.tokenize(rest, static_cast<int32_t>(index) + 1, lex_error_)) {
    e.kind = Kind::LexError;
    e.start = store.add_error(kBxErrParse, lex_error_);
    return;
  }
  read_from_tokens(e, lexer_.tokens);
}

void BxLineCache::read_tokens(size_t index, const std::vector<BxToken>& tokens) {
  if (!enabled_ || index >= entries_.size()) return;
  Entry& e = entries_[index];
  if (e.kind != Kind::Unread || full()) return;
  read_from_tokens(e, tokens);
  count_bytes();
}

void BxLineCache::read_from_tokens(Entry& e, const std::vector<BxToken>& tokens) {
  const size_t steps_before = steps.size();
  const size_t ops_before = store.ops.size();
  if (bx::interp::compile_line(tokens, store, steps)) {
    e.kind = Kind::Code;
    e.start = static_cast<int32_t>(steps_before);
    return;
  }
  steps.resize(steps_before);
  store.ops.resize(ops_before);
  e.kind = Kind::Walk;
  e.start = static_cast<int32_t>(walked.size());
  walked.push_back(tokens);
}
