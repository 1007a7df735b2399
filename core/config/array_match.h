#pragma once
// Which element of an array, as it reads now, is the one a process saw
// there. Nothing in a configuration file names its elements: only their
// content and their order tell them apart. The two arrays are lined up by
// the cheapest set of changes that turns one into the other (an element
// removed, one added, one changed in place), and an element's place is
// known only where every cheapest line-up gives it the same one. Processes
// that edit through the store remove elements anywhere but add them only
// at the end: an element changed in place among others is told as such,
// while one changed at the end cannot be told from one removed there and
// another added, nor one removed among equal neighbours from them. Those
// have no known place.

#include <vector>

#include "config/json_value.h"

struct ElementFate {
  enum class Kind {
    kAt,       // it stands at `at` now
    kGone,     // it was removed; `at` is the place just before where it stood (-1: the start)
    kUnknown,  // it cannot be told; `at` is the last place it may stand at, or just before
  };
  Kind kind = Kind::kUnknown;
  long at = -1;
};

// The fate of every element of seen within now. Arrays too large to line
// up in bounded time and memory, and changed, give no known place at all.
std::vector<ElementFate> match_elements(const std::vector<JsonValue>& seen,
                                        const std::vector<JsonValue>& now);
