#include "config/array_match.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// What a line-up pays for each change it supposes. An element removed
// anywhere, or one added after all the others, is one change (a removal, a
// resize, a set past the end). One added before others no process editing
// through the store can make (a hand edit can): it costs more than an
// element changed in place, so that an element changed in place amid
// others is told as such. At the end, a change in place costs as much as a
// removal and an addition there, which it cannot be told from.
constexpr int32_t kGap = 100;
constexpr int32_t kChanged = 2 * kGap;
constexpr int32_t kAddedAmid = 3 * kGap;
constexpr int32_t kNever = std::numeric_limits<int32_t>::max() / 4;
// The most cells the line-up tables may hold (two tables of int32).
constexpr size_t kMaxCells = size_t{1} << 21;

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

uint64_t hash_text(const std::string& s) {
  uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// Equal values hash alike (json_equal): only values of equal hashes are
// compared whole.
uint64_t hash_value(const JsonValue& v) {
  uint64_t h = mix(0, static_cast<uint64_t>(v.kind));
  switch (v.kind) {
    case JsonKind::Object:
      for (const auto& [key, member] : v.members) h = mix(mix(h, hash_text(key)), hash_value(member));
      break;
    case JsonKind::Array:
      for (const JsonValue& e : v.elements) h = mix(h, hash_value(e));
      break;
    case JsonKind::String:
      h = mix(h, hash_text(v.text));
      break;
    case JsonKind::Number: {
      // 0 and -0 alike, and every NaN.
      const double x = std::isnan(v.number) ? std::numeric_limits<double>::quiet_NaN()
                                            : (v.number == 0.0 ? 0.0 : v.number);
      h = mix(h, std::bit_cast<uint64_t>(x));
      break;
    }
    case JsonKind::Bool:
      h = mix(h, v.flag ? 1 : 0);
      break;
    case JsonKind::Null:
      break;
  }
  return h;
}

std::vector<uint64_t> hashes(const std::vector<JsonValue>& elements) {
  std::vector<uint64_t> out;
  out.reserve(elements.size());
  for (const JsonValue& e : elements) out.push_back(hash_value(e));
  return out;
}

// Costs of the cells (i, j) with |i - j| <= band of an (n+1) x (m+1) table.
class Band {
 public:
  Band(size_t n, size_t m, size_t band) : m_(m), band_(band), cells_((n + 1) * (2 * band + 1), kNever) {}
  bool inside(size_t i, size_t j) const { return j <= m_ && j + band_ >= i && j <= i + band_; }
  int32_t get(size_t i, size_t j) const { return inside(i, j) ? cells_[index(i, j)] : kNever; }
  void set(size_t i, size_t j, int32_t cost) { cells_[index(i, j)] = cost; }
  size_t first(size_t i) const { return i > band_ ? i - band_ : 0; }
  size_t last(size_t i) const { return std::min(m_, i + band_); }

 private:
  size_t index(size_t i, size_t j) const { return i * (2 * band_ + 1) + (j + band_ - i); }
  size_t m_;
  size_t band_;
  std::vector<int32_t> cells_;
};

int32_t plus(int32_t a, int32_t b) { return a >= kNever || b >= kNever ? kNever : a + b; }

}  // namespace

std::vector<ElementFate> match_elements(const std::vector<JsonValue>& seen,
                                        const std::vector<JsonValue>& now) {
  const size_t n = seen.size(), m = now.size();
  std::vector<ElementFate> fates(n);
  if (n == m && std::equal(seen.begin(), seen.end(), now.begin(),
                           [](const JsonValue& a, const JsonValue& b) { return json_equal(a, b); })) {
    for (size_t i = 0; i < n; ++i) fates[i] = {ElementFate::Kind::kAt, static_cast<long>(i)};
    return fates;
  }
  const std::vector<uint64_t> a = hashes(seen), b = hashes(now);
  const auto change = [&](size_t i, size_t j) {
    return a[i] == b[j] && json_equal(seen[i], now[j]) ? 0 : kChanged;
  };
  // Element j of now added with the first i of seen lined up before it.
  const auto added = [n](size_t i) { return i == n ? kGap : kAddedAmid; };
  // Every cheapest line-up stays within `band` of the diagonal once it costs
  // less than leaving the band would (each step off it is a gap): the band
  // widens until then.
  const size_t widest = std::max(n, m);
  size_t band = std::max<size_t>(n > m ? n - m : m - n, 1);
  for (;;) {
    if ((n + 1) * (2 * band + 1) > kMaxCells) {
      for (size_t i = 0; i < n; ++i) fates[i] = {ElementFate::Kind::kUnknown, static_cast<long>(m) - 1};
      return fates;
    }
    Band ahead(n, m, band);
    for (size_t i = 0; i <= n; ++i) {
      for (size_t j = ahead.first(i); j <= ahead.last(i); ++j) {
        int32_t best = i == 0 && j == 0 ? 0 : kNever;
        if (i > 0 && j > 0) best = std::min(best, plus(ahead.get(i - 1, j - 1), change(i - 1, j - 1)));
        if (i > 0) best = std::min(best, plus(ahead.get(i - 1, j), kGap));
        if (j > 0) best = std::min(best, plus(ahead.get(i, j - 1), added(i)));
        ahead.set(i, j, best);
      }
    }
    const int32_t cheapest = ahead.get(n, m);
    const bool all_inside =
        band >= widest || cheapest < static_cast<int64_t>(kGap) * static_cast<int64_t>(band + 1);
    if (!all_inside) {
      band *= 2;
      continue;
    }
    Band behind(n, m, band);
    for (size_t i = n + 1; i-- > 0;) {
      for (size_t j = behind.last(i) + 1; j-- > behind.first(i);) {
        int32_t best = i == n && j == m ? 0 : kNever;
        if (i < n && j < m) best = std::min(best, plus(behind.get(i + 1, j + 1), change(i, j)));
        if (i < n) best = std::min(best, plus(behind.get(i + 1, j), kGap));
        if (j < m) best = std::min(best, plus(behind.get(i, j + 1), added(i)));
        behind.set(i, j, best);
      }
    }
    // An element's fates: each place a cheapest line-up keeps it at, and
    // whether one removes it (and before which place).
    for (size_t i = 0; i < n; ++i) {
      long kept_at = -1, removed_before = -1;
      size_t kept = 0;
      for (size_t j = ahead.first(i); j <= ahead.last(i); ++j) {
        const int32_t before = ahead.get(i, j);
        if (before >= kNever) continue;
        if (j < m && plus(plus(before, change(i, j)), behind.get(i + 1, j + 1)) == cheapest) {
          ++kept;
          kept_at = static_cast<long>(j);
        }
        if (plus(plus(before, kGap), behind.get(i + 1, j)) == cheapest)
          removed_before = std::max(removed_before, static_cast<long>(j));
      }
      if (kept == 1 && removed_before < 0) {
        fates[i] = {ElementFate::Kind::kAt, kept_at};
      } else if (kept == 0 && removed_before >= 0) {
        fates[i] = {ElementFate::Kind::kGone, removed_before - 1};
      } else {
        fates[i] = {ElementFate::Kind::kUnknown, std::max(kept_at, removed_before - 1)};
      }
    }
    return fates;
  }
}
