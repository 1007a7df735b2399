// Finding, in an array as it reads now, the element a process saw there:
// never another element in its place, and a known place wherever the
// changes leave no doubt.

#include "config/array_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using Kind = ElementFate::Kind;

// An element told apart from the others by its "idx" alone, as a machine
// file's axes are: every other member alike.
JsonValue axis(int idx, double accel = 1500) {
  JsonValue e = JsonValue::object();
  e.members["idx"] = JsonValue::num(idx);
  e.members["max_velocity"] = JsonValue::num(250);
  e.members["max_accel"] = JsonValue::num(accel);
  e.members["counts_per_unit"] = JsonValue::num(800);
  return e;
}

std::vector<JsonValue> axes(std::initializer_list<int> idx) {
  std::vector<JsonValue> out;
  for (const int i : idx) out.push_back(axis(i));
  return out;
}

std::string fates_text(const std::vector<ElementFate>& fates) {
  std::string text;
  for (const ElementFate& f : fates) {
    text += f.kind == Kind::kAt ? std::to_string(f.at) : f.kind == Kind::kGone ? "gone" : "?";
    text += ' ';
  }
  return text;
}

TEST(ArrayMatch, EachElementIsPlacedOnlyWhereTheChangesLeaveNoDoubt) {
  struct Case {
    const char* what;
    std::vector<JsonValue> seen, now;
    const char* fates;  // per element seen: its place now, "gone" or "?"
  };
  std::vector<JsonValue> changed_middle = axes({0, 1, 2});
  changed_middle[1] = axis(1, 900);
  std::vector<JsonValue> changed_last = axes({0, 1, 2});
  changed_last[2] = axis(2, 900);
  std::vector<JsonValue> removed_then_changed = axes({0, 2, 3});
  removed_then_changed[0] = axis(0, 900);
  removed_then_changed[1] = axis(2, 900);
  const Case cases[] = {
      {"unchanged", axes({0, 1, 2}), axes({0, 1, 2}), "0 1 2 "},
      {"one changed in place among others", axes({0, 1, 2}), changed_middle, "0 1 2 "},
      {"one removed", axes({0, 1, 2, 3}), axes({0, 2, 3}), "0 gone 1 2 "},
      {"grown at the end", axes({0, 1}), axes({0, 1, 7, 8}), "0 1 "},
      {"shrunk", axes({0, 1, 2, 3}), axes({0, 1}), "0 1 gone gone "},
      {"the first removed and one added at the end: alike as they are, none taken for its neighbour",
       axes({0, 1, 2, 3}), axes({1, 2, 3, 4}), "gone 0 1 2 "},
      {"the last changed: as well removed with another added", axes({0, 1, 2}), changed_last, "0 1 ? "},
      {"the first changed and the second removed, or the first removed and the second changed",
       axes({0, 1, 2, 3}), removed_then_changed, "? ? ? 2 "},
      {"shrunk, then grown by others", axes({0, 1, 2, 3, 4}), axes({0, 1, 2, 7}), "0 1 2 ? ? "},
      {"one of two equal elements removed", {axis(5), axis(5), axis(6)}, {axis(5), axis(6)}, "? ? 1 "},
      {"all removed", axes({0, 1}), {}, "gone gone "},
      {"nothing seen", {}, axes({0, 1}), ""},
      {"the order changed by hand", axes({0, 1}), axes({1, 0}), "gone 0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fates_text(match_elements(c.seen, c.now)), c.fates);
  }
}

// Seeded runs of what processes editing through the store do to an array
// another process saw (remove an element anywhere, change one in place,
// grow, shrink): an element placed is that very element, and one said gone
// is gone. Where the changes leave no doubt (elements removed only, added
// only, or changed in place with the last one kept), every element is
// placed or gone.
TEST(ArrayMatch, NeverPlacesAnElementWhereAnotherStands) {
  enum Step { kRemove, kChange, kGrow, kShrink };
  std::mt19937 random(105);
  for (int run = 0; run < 3000; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int n = std::uniform_int_distribution<int>(1, 12)(random);
    std::vector<JsonValue> seen;
    for (int i = 0; i < n; ++i) seen.push_back(axis(i, 1000 + 100 * (i % 3)));
    std::vector<JsonValue> now = seen;
    // A third of the runs take one kind of step only.
    const int only = std::uniform_int_distribution<int>(-6, 2)(random);
    int next = n;
    for (int steps = std::uniform_int_distribution<int>(1, 4)(random); steps > 0; --steps) {
      const auto step =
          static_cast<Step>(only >= 0 ? only : std::uniform_int_distribution<int>(0, 3)(random));
      const size_t size = now.size();
      const auto any = [&](size_t below) {
        return std::uniform_int_distribution<size_t>(0, below - 1)(random);
      };
      if (step == kRemove && size > 0) {
        now.erase(now.begin() + static_cast<long>(any(size)));
      } else if (step == kChange && size > 1) {
        // Not the last: at the end a change cannot be told from a removal and an addition.
        now[any(size - 1)].members["max_accel"] = JsonValue::num(static_cast<double>(100 * (1 + any(5))));
      } else if (step == kGrow) {
        for (size_t k = 1 + any(3); k > 0; --k) now.push_back(axis(next++));
      } else if (step == kShrink && size > 0) {
        now.resize(any(size));
      }
    }
    const std::vector<ElementFate> fates = match_elements(seen, now);
    ASSERT_EQ(fates.size(), seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      const double idx = seen[i].find("idx")->number;
      const bool stayed = std::any_of(now.begin(), now.end(),
                                      [&](const JsonValue& e) { return e.find("idx")->number == idx; });
      switch (fates[i].kind) {
        case Kind::kAt:
          ASSERT_LT(static_cast<size_t>(fates[i].at), now.size());
          EXPECT_EQ(now[static_cast<size_t>(fates[i].at)].find("idx")->number, idx)
              << "element " << i << " placed on another: " << fates_text(fates);
          break;
        case Kind::kGone:
          EXPECT_FALSE(stayed) << "element " << i << " said gone: " << fates_text(fates);
          break;
        case Kind::kUnknown:
          EXPECT_TRUE(only < 0) << "element " << i
                                << " not told, with one kind of step only: " << fates_text(fates);
          break;
      }
    }
  }
}

// A long array with a few changes is lined up within a narrow band, and
// every element keeps its place.
TEST(ArrayMatch, ALongArrayWithAFewChangesIsLinedUp) {
  std::vector<JsonValue> seen, now;
  for (int i = 0; i < 5000; ++i) seen.push_back(axis(i));
  now = seen;
  now.erase(now.begin() + 100);
  now[2000] = axis(2001, 900);
  now.push_back(axis(9000));
  const std::vector<ElementFate> fates = match_elements(seen, now);
  ASSERT_EQ(fates.size(), seen.size());
  EXPECT_EQ(fates[100].kind, Kind::kGone);
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i == 100) continue;
    ASSERT_EQ(fates[i].kind, Kind::kAt) << i;
    EXPECT_EQ(fates[i].at, static_cast<long>(i < 100 ? i : i - 1)) << i;
  }
}

}  // namespace
