// The stopped-in-line search. Blends belong to no line of their own: a stop
// inside one counts for the move after it when there is one.

#include "planner/stopped_line.h"

#include <algorithm>

#include "planner/segment_eval.h"

namespace {

constexpr double kNear = 0.05;

// The entry nearest the stop, scanning from c to n: once an entry lies within
// kNear, the scan follows that near run only (the later entry on ties).
long nearest_entry(std::span<const BxTPHistoryEntry> e, long c, long n, const BxPose& stop) {
  long best = -1;
  double best_d = 0.0;
  bool near = false;
  for (long i = c; i <= n; ++i) {
    const double d = distance_to_point(e[i], stop);
    if (near && d > kNear) break;
    if (!near && d <= kNear) {
      near = true;
      best = i;
      best_d = d;
      continue;
    }
    if (best < 0 || d <= best_d) {
      best = i;
      best_d = d;
    }
  }
  return near ? best : -1;
}

// A blend candidate moves to the next real move, else back to the last one.
long skip_blend(std::span<const BxTPHistoryEntry> e, long k, long c) {
  if (!e[k].is_blend()) return k;
  for (long j = k + 1; j < static_cast<long>(e.size()); ++j) {
    if (!e[j].is_blend()) return j;
  }
  for (long j = k - 1; j >= c; --j) {
    if (!e[j].is_blend()) return j;
  }
  return c;
}

}  // namespace

bool find_stopped_line(std::span<const BxTPHistoryEntry> e, size_t executed, int line, const BxPose& stop,
                       BxStoppedLine& out) noexcept {
  if (e.empty() || line <= 0) return false;
  const long n = static_cast<long>(std::min(e.size() - 1, executed));
  long f = n;
  while (f >= 0 && (e[f].is_blend() || e[f].line != line)) --f;
  if (f < 0) return false;
  long c = f;
  while (c > 0 && (e[c - 1].is_blend() || e[c - 1].line == line)) --c;

  long k = nearest_entry(e, c, n, stop);
  if (k < 0) return false;
  k = skip_blend(e, k, c);
  const int g = e[k].line;

  long h = k;
  while (h > c && (e[h - 1].is_blend() || e[h - 1].line == g)) --h;
  while (h < k && e[h].is_blend()) ++h;
  long last = k;
  while (last + 1 < static_cast<long>(e.size()) && (e[last + 1].is_blend() || e[last + 1].line == g)) ++last;

  int moves = 0;
  bool all_lines = true;
  for (long i = h; i <= last; ++i) {
    if (e[i].is_blend() || e[i].line != g) continue;
    ++moves;
    all_lines = all_lines && e[i].kind == kSegLine;
  }
  out.line = g;
  out.line_start = e[h].line_start;
  out.single_straight = moves == 1 && all_lines;
  return true;
}
