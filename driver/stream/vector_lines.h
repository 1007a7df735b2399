#pragma once
// The program lines of the vectors sent and not yet run, by vector number.
//
// The card names the line of the last vector it ran, and once it runs the
// planner's idle vectors (no line) it names none: a status that came before
// the last vectors of a line and one that came after them both miss that
// line. The vector number every status carries says how far the card ran
// whatever came between, and this says which lines those vectors had.
//
// Consecutive vectors of one line are kept as one run, in a ring sized once.
// Every run held has a vector the card has not been seen to run, and the
// pacing never leaves more than a FIFO's worth of those: the ring never
// pushes out a run the card's numbers still reach.

#include <cstdint>
#include <vector>

#include "stream/fifo_pacing.h"

namespace bxtarvik {

class VectorLines {
 public:
  static constexpr int kRuns = kCardFifoVectors;

  VectorLines();
  // A new numbering: nothing sent.
  void clear();
  // The next vector, numbered number, went for line (0 or less: no line,
  // the planner idle).
  void onVector(uint32_t number, int32_t line);
  // The card ran every vector up to number (wrapping, never behind an
  // earlier call since the clear): the line of the newest vector with a line
  // among those it ran since the last call, 0 when none had one.
  int32_t ranThrough(uint32_t number);

 private:
  struct Run {
    uint32_t first = 0;
    uint32_t last = 0;
    int32_t line = 0;
  };
  Run& at(int position) { return runs_[static_cast<size_t>((first_ + position) % kRuns)]; }
  void popFront();

  std::vector<Run> runs_;  // kRuns, made once
  int first_ = 0;
  int count_ = 0;
};

}  // namespace bxtarvik
