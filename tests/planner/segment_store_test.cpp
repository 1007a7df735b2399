// The ring of planned segments: a segment inserted or removed in the middle
// leaves every other one in its order, whichever side of it moves and
// wherever the ring wraps.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "planner/segment_store.h"

namespace {

// Segments told apart by their line numbers.
std::vector<int32_t> lines(const BxSegmentStore& store) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < store.size(); ++i) out.push_back(store[i].line);
  return out;
}

TEST(SegmentStore, InsertAndEraseKeepTheOrderOfTheOthers) {
  struct Case {
    size_t head;  // segments popped off the front first: where the ring starts
    size_t count;
    size_t at;
  };
  const Case cases[] = {
      {0, 6, 1},
      {0, 6, 5},
      {0, 6, 3},
      {BxSegmentStore::kCapacity - 2, 6, 1},
      {BxSegmentStore::kCapacity - 2, 6, 4},
      {BxSegmentStore::kCapacity - 1, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "head " << c.head << ", " << c.count << " segments, at " << c.at);
    auto store = std::make_unique<BxSegmentStore>();
    BxTPSegment s;
    for (size_t i = 0; i < c.head; ++i) {
      ASSERT_TRUE(store->push_back(s));
      store->pop_front();
    }
    std::vector<int32_t> want;
    for (size_t i = 0; i < c.count; ++i) {
      s.line = static_cast<int32_t>(i + 1);
      ASSERT_TRUE(store->push_back(s));
      want.push_back(s.line);
    }
    s.line = 99;
    ASSERT_TRUE(store->insert(c.at, s));
    want.insert(want.begin() + static_cast<std::ptrdiff_t>(c.at), 99);
    EXPECT_EQ(lines(*store), want);
    store->erase(c.at);
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_EQ(lines(*store), want);
    store->erase(c.at);
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_EQ(lines(*store), want);
  }
}

}  // namespace
