#include "stream/vector_lines.h"

namespace bxtarvik {
namespace {

// Wrapping vector numbers: a is after b.
bool after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

VectorLines::VectorLines() : runs_(kRuns) {}

void VectorLines::clear() {
  first_ = 0;
  count_ = 0;
}

void VectorLines::popFront() {
  first_ = (first_ + 1) % kRuns;
  --count_;
}

void VectorLines::onVector(uint32_t number, int32_t line) {
  if (line <= 0) return;
  if (count_ > 0) {
    Run& newest = at(count_ - 1);
    if (newest.line == line && number == newest.last + 1) {
      newest.last = number;
      return;
    }
  }
  if (count_ == kRuns) popFront();
  at(count_) = Run{number, number, line};
  ++count_;
}

int32_t VectorLines::ranThrough(uint32_t number) {
  int32_t line = 0;
  while (count_ > 0) {
    Run& oldest = at(0);
    if (after(oldest.first, number)) break;
    line = oldest.line;
    if (after(oldest.last, number)) {
      // Part of it ran: the rest counts as new when the card runs it.
      oldest.first = number + 1;
      break;
    }
    popFront();
  }
  return line;
}

}  // namespace bxtarvik
