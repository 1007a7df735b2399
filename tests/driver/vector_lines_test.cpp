// The program lines of the vectors the stream sent, read back by the number
// of the last vector the card ran: a table of what was sent and what each
// status then names.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream/vector_lines.h"

namespace {

using bxtarvik::VectorLines;

struct Step {
  enum Kind { kSend, kRan, kClear } kind;
  uint32_t number = 0;  // send: the first vector's number; ran: the last vector run
  int count = 0;        // send: vectors
  int32_t line = 0;     // send: their line; ran: the line expected
};

Step sent(uint32_t first, int count, int32_t line) { return {Step::kSend, first, count, line}; }
Step ran(uint32_t through, int32_t expected) { return {Step::kRan, through, 0, expected}; }
Step clear() { return {Step::kClear}; }

struct Case {
  const char* what;
  std::vector<Step> steps;
};

TEST(VectorLines, NameTheLineOfTheNewestVectorWithALineRunSinceTheStatusBefore) {
  const Case cases[] = {
      {"the planner's idle vectors after a line name it still", {sent(1, 3, 7), sent(4, 7, 0), ran(10, 7)}},
      {"a status after the last vectors of two lines names the later",
       {sent(1, 3, 7), sent(4, 2, 8), sent(6, 5, 0), ran(10, 8)}},
      {"a status in the middle of a line, then one after its end, name it both times",
       {sent(1, 5, 7), sent(6, 5, 0), ran(2, 7), ran(10, 7)}},
      {"idle vectors only since the status before name nothing",
       {sent(1, 3, 7), sent(4, 20, 0), ran(5, 7), ran(15, 0), ran(23, 0)}},
      {"a status that ran nothing new names nothing", {sent(1, 5, 7), ran(5, 7), ran(5, 0)}},
      {"one line again after idle vectors is run again",
       {sent(1, 2, 7), sent(3, 2, 0), sent(5, 2, 7), sent(7, 2, 0), ran(4, 7), ran(8, 7)}},
      {"a status before the first vector names nothing", {sent(1, 5, 7), ran(0, 0), ran(1, 7)}},
      {"numbers that wrap", {sent(0xFFFFFFFEu, 3, 9), sent(1, 4, 0), ran(0xFFFFFFFEu, 9), ran(4, 9)}},
      {"a new numbering forgets the old", {sent(1, 5, 7), clear(), sent(1, 5, 0), ran(5, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VectorLines lines;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kSend:
          for (int i = 0; i < s.count; ++i) lines.onVector(s.number + static_cast<uint32_t>(i), s.line);
          break;
        case Step::kRan:
          EXPECT_EQ(lines.ranThrough(s.number), s.line) << "through vector " << s.number;
          break;
        case Step::kClear:
          lines.clear();
          break;
      }
    }
  }
}

// A FIFO's worth of vectors not yet run, each of a line of its own: every
// one of them is still named when the card runs it.
TEST(VectorLines, HoldAFifoOfVectorsEachOfALineOfItsOwn) {
  VectorLines lines;
  uint32_t number = 0;
  // Many FIFOs' worth went through before, run as they went.
  for (int i = 0; i < 3 * VectorLines::kRuns; ++i) {
    lines.onVector(++number, 1 + i % 2);
    ASSERT_EQ(lines.ranThrough(number), 1 + i % 2);
  }
  const uint32_t before = number;
  for (int i = 0; i < VectorLines::kRuns; ++i) lines.onVector(++number, 100 + i);
  for (int i = 0; i < VectorLines::kRuns; ++i)
    ASSERT_EQ(lines.ranThrough(before + 1 + static_cast<uint32_t>(i)), 100 + i) << i;
}

}  // namespace
