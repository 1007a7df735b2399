// Questions the host asks about program lines, for run-from-line and
// display: was a line one straight move, where did it start, and in which
// line did a stopped machine come to rest. They read the history, the planned
// segments and the merged lines; the segments and merged lines belong to the
// cycle, so these take exec_mutex_ (a host thread may wait, the cycle never
// does: it skips its work for one cycle instead).

#include <mutex>

#include "planner/planner.h"
#include "planner/stopped_line.h"

namespace {

bool counts_for(const BxTPHistoryEntry& e, int line) { return !e.is_blend() && e.line == line; }

}  // namespace

bool BxTP::line_is_straight(int line) const {
  if (line < 1) return false;
  std::lock_guard exec(exec_mutex_);
  int count = 0;
  bool other = false;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const BxTPSegment& s = segments_[i];
    if (s.is_blend()) continue;
    if (s.line != line) break;
    ++count;
    other = other || s.kind != kSegLine;
  }
  const bool planned = count > 0;
  history_.with_entries([&](auto view) {
    bool found = false;
    for (size_t k = view.size(); k-- > 0;) {
      const BxTPHistoryEntry& e = view[k];
      if (e.is_blend()) continue;
      if (e.line != line) {
        if (found || planned) break;
        continue;
      }
      found = true;
      ++count;
      other = other || e.kind != kSegLine;
    }
    return 0;
  });
  return count == 1 && !other;
}

bool BxTP::line_start_pose(int line, BxPose* out) const {
  if (line < 1 || out == nullptr) return false;
  std::lock_guard exec(exec_mutex_);
  const bool in_history = history_.with_entries([&](auto view) {
    size_t k = view.size();
    while (k > 0 && !counts_for(view[k - 1], line)) --k;
    if (k == 0) return false;
    size_t first = k - 1;
    // Back over the run of the line (blends inside it belong to it).
    while (first > 0 && (view[first - 1].is_blend() || view[first - 1].line == line)) --first;
    while (first < k - 1 && view[first].is_blend()) ++first;
    *out = view[first].line_start;
    return true;
  });
  if (in_history) return true;
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (counts_for(segments_[i], line)) {
      *out = segments_[i].line_start;
      return true;
    }
  }
  for (size_t k = exec_.merged_count; k-- > 0;) {
    const BxTPMergedLine& m = exec_.merged[(exec_.merged_head + k) % exec_.merged.size()];
    if (m.line == line) {
      *out = m.start;
      return true;
    }
  }
  return false;
}

bool BxTP::stopped_in_line(int line, const BxPose& stop, int* line_out, BxPose* line_start_out,
                           int* single_straight_out) const {
  return stop_snapshot_.with_snapshot([&](const std::vector<BxTPHistoryEntry>& entries, size_t executed) {
    BxStoppedLine found;
    if (!find_stopped_line(entries, executed, line, stop, found)) return false;
    if (line_out) *line_out = found.line;
    if (line_start_out) *line_start_out = found.line_start;
    if (single_straight_out) *single_straight_out = found.single_straight ? 1 : 0;
    return true;
  });
}

void BxTP::restore_spindle_coolant() {
  {
    std::lock_guard modal(modal_mutex_);
    if (!spindle_hold_.load()) {
      modal_.spindle_dir = commanded_dir_.load();
      modal_.spindle_rpm = commanded_rpm_.load();
      modal_.css_speed = 0.0;
    }
    modal_.coolant_word = spindle_out_.last_coolant_copy.load();
  }
  keep_spindle_coolant_.exchange(false);
}

bool BxTP::post_host_cmd(int code, const char* text) {
  std::lock_guard lock(host_cmd_mutex_);
  if (host_cmds_.size() >= kMaxHostCommands) return false;
  host_cmds_.push_back(BxTPHostCommand{code, text ? text : ""});
  return true;
}

bool BxTP::take_host_cmd(int* code, std::string* text) {
  std::lock_guard lock(host_cmd_mutex_);
  if (host_cmds_.empty()) return false;
  if (code) *code = host_cmds_.front().code;
  if (text) *text = std::move(host_cmds_.front().text);
  host_cmds_.pop_front();
  return true;
}
