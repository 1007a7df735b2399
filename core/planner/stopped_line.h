#pragma once
// Where in the program a stopped machine came to rest: the search over the
// stop snapshot (executed history followed by the segments still planned)
// that lets a run resume from the line it was in.

#include <cstddef>
#include <span>

#include "bxcore/types.h"
#include "planner/segment.h"

struct BxStoppedLine {
  int line = 0;                  // program line the stop lies in
  BxPose line_start;             // where that line's motion began
  bool single_straight = false;  // the line is one straight move
};

// Searches entries[0..] (executed = how many came from the history, so
// entries[executed] was running at the abort) for the stop pose, starting
// from the run of entries of `line`. False when the snapshot is empty, line
// is not above 0, the line is not among the executed entries or no entry of
// its run lies within 0.05 of stop; out is written only on success.
bool find_stopped_line(std::span<const BxTPHistoryEntry> entries, size_t executed, int line,
                       const BxPose& stop, BxStoppedLine& out) noexcept;
