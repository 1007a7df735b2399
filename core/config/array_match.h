#pragma once
// Which element of an array, as it reads now, is the one a process saw
// there. Nothing in a configuration file names its elements: only their
// content and their order tell them apart. The two arrays are lined up by
// the cheapest set of changes that turns one into the other (an element
// removed, one added, or one changed in place, which costs less the more
// of it stays as it was), and an element's place is known only where every
// cheapest line-up gives it the same one. Elements that cannot be told
// apart (a removed one among equal neighbours, one changed in place so that
// nothing of it stayed) have no known place.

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
std::vector<ElementFate> match_elements(const std::vector<JsonValue>& seen, const std::vector<JsonValue>& now);
