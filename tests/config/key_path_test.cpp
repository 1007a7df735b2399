/*
 * Checks the path language that names a place in a JSON document, then the two walks that use it.
 * json_parse_path turns text into key and index steps; json_find_path follows them without
 * changing the document, and json_set_path creates what is missing and returns the target for the
 * caller to fill. The writing walk either succeeds or leaves the document as it was with a reason,
 * so the tests of refusals also inspect the document afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/key_path.h"
#include "dotted_key.h"

namespace {

// A parsed path written as "key|[index]|..." so a table can state it.
std::string shape(const std::string& text) {
  std::string out;
  for (const auto& seg : json_parse_path(text)) {
    if (!out.empty()) out += '|';
    out += seg.is_index ? "[" + std::to_string(seg.index) + "]" : seg.key;
  }
  return out;
}

TEST(KeyPath, Parsing) {
  struct Case {
    const char* text;
    const char* shape;
  };
  // Parsing never fails; odd text just yields other steps. Empty keys and empty brackets vanish,
  // an unclosed index still counts, and a bracket without digits merely separates, so a[x].b has
  // the key "x]". Indices above 1000000, even those too long for an integer, become -1, which the
  // walks turn down later.
  for (const Case& c : {
           Case{"tp.max_velocity", "tp|max_velocity"},
           Case{"axes[2].axis_idx", "axes|[2]|axis_idx"},
           Case{"axes.[1]", "axes|[1]"},
           Case{"..a..b.", "a|b"},
           Case{"a[]", "a"},
           Case{"a[", "a"},
           Case{"a[12", "a|[12]"},
           Case{"a[x].b", "a|x]|b"},
           Case{"a[-1]", "a|-1]"},
           Case{"a b]", "a b]"},
           Case{"m[0][3]", "m|[0]|[3]"},
           Case{"", ""},
           Case{"...", ""},
           Case{"a[1000000]", "a|[1000000]"},
           Case{"a[1000001]", "a|[-1]"},
           Case{"a[99999999999999999999]", "a|[-1]"},
       }) {
    EXPECT_EQ(shape(c.text), c.shape) << c.text;
  }
}

JsonValue sample() {
  auto doc =
      json_parse_document(R"({"axes": [{"i": 0}, {"i": 1}], "tp": {"v": 5}, "n": 3, "e": [], "o": {}})");
  return doc ? *doc : JsonValue();
}

TEST(KeyPath, ReadingWalk) {
  const JsonValue doc = sample();
  // Compared by address: the walk returns a pointer into the document, not a copy.
  EXPECT_EQ(json_find_path(doc, json_parse_path("")), &doc) << "an empty path names the root";
  EXPECT_EQ(json_find_path(doc, json_parse_path("axes[1].i"))->number, 1);
  EXPECT_EQ(json_find_path(doc, json_parse_path("tp.v"))->number, 5);
  // These miss in different ways: an index past the end, a key on an array, an index on an object,
  // a step below a number, an unknown key, an index parsed as -1 and an empty array.
  for (const char* missing : {"axes[2].i", "axes.i", "tp[0]", "n.x", "nope", "axes[1000001]", "e[0]"}) {
    EXPECT_EQ(json_find_path(doc, json_parse_path(missing)), nullptr) << missing;
  }
}

TEST(KeyPath, WritingWalkCreatesAndReplacesScalarsAndEmptyContainers) {
  JsonValue doc = sample();
  // Index 2 makes an array of three, with nulls in front of the target.
  JsonValue* v = json_set_path(doc, json_parse_path("list[2]"));
  ASSERT_NE(v, nullptr);
  *v = JsonValue::num(1.5);
  const JsonValue* list = doc.find("list");
  ASSERT_EQ(list->elements.size(), 3u);
  EXPECT_TRUE(list->elements[0].is_null());

  ASSERT_NE(json_set_path(doc, json_parse_path("n.b")), nullptr) << "a number on the way becomes an object";
  EXPECT_TRUE(doc.find("n")->is_object());
  ASSERT_NE(json_set_path(doc, json_parse_path("e.k")), nullptr) << "an empty array may become an object";
  ASSERT_NE(json_set_path(doc, json_parse_path("o[0]")), nullptr) << "an empty object may become an array";
  EXPECT_TRUE(doc.find("o")->is_array());
  ASSERT_NE(json_set_path(doc, json_parse_path("axes[1]")), nullptr) << "the target itself is the caller's";
}

TEST(KeyPath, WritingWalkRefusesWithoutChangingAnything) {
  // Refused are paths without steps, an index on the root, and steps that would turn a filled
  // array or object into the other kind. In the last two the bad index comes after a new key, so
  // it must be noticed before "fresh" is created.
  for (const char* refused : {"", "...", "[0]", "[0].a", "axes.x", "axes.x.y.z", "tp[0]", "tp[0].v",
                              "fresh.a[1000001]", "fresh[99999999999]"}) {
    JsonValue doc = sample();
    std::string before, after, why;
    // The written text serves as a snapshot of the whole document.
    json_write(doc, before);
    EXPECT_EQ(json_set_path(doc, json_parse_path(refused), &why), nullptr) << refused;
    EXPECT_FALSE(why.empty()) << refused;
    json_write(doc, after);
    EXPECT_EQ(after, before) << refused;
  }
}

TEST(KeyPath, DepthIsCappedAtTheReadersNestingLimit) {
  struct Case {
    std::string key;
    JsonSetShape shape;
    bool taken;
  };
  // Keys and indices each count as a level, and the first number of the shape adds the levels the
  // caller will put below the target. With {2, 3}, a key of kJsonMaxDepth - 2 steps just fits, and
  // one step more is refused.
  const Case cases[] = {
      {bxtest::dotted(kJsonMaxDepth), {}, true},
      {bxtest::dotted(kJsonMaxDepth + 1), {}, false},
      {bxtest::dotted(kJsonMaxDepth - 1) + "[0]", {}, true},
      {bxtest::dotted(kJsonMaxDepth) + "[0]", {}, false},
      {bxtest::dotted(70000), {}, false},
      {bxtest::dotted(kJsonMaxDepth - 2), {2, 3}, true},  // an array of objects below the key
      {bxtest::dotted(kJsonMaxDepth - 1), {2, 3}, false},
      {bxtest::dotted(kJsonMaxDepth - 1), {1, 0}, true},
  };
  for (const Case& c : cases) {
    JsonValue doc = JsonValue::object();
    std::string why;
    JsonValue* v = json_set_path(doc, json_parse_path(c.key), &why, c.shape);
    EXPECT_EQ(v != nullptr, c.taken) << json_parse_path(c.key).size() << " steps";
    // What follows holds for refusals only: nothing was created, and the reason states the limit.
    if (c.taken) continue;
    EXPECT_TRUE(doc.members.empty());
    EXPECT_NE(why.find(std::to_string(kJsonMaxDepth) + " levels"), std::string::npos) << why;
  }
}

TEST(KeyPath, ElementsOneSetCreatesAreCappedInAll) {
  const size_t cap = kJsonMaxNewElements;
  const std::string last = std::to_string(cap - 1);  // the highest index one set may create
  struct Case {
    std::string key;
    JsonSetShape shape;
    bool taken;
  };
  // New elements are added up over the whole path and the shape. x[cap - 1] creates exactly cap;
  // two indices of cap / 2 create cap / 2 + 1 each and go over. "list" holds two already, so
  // list[cap + 1] has length cap + 2 but adds only cap. With x[0] the one new element and the cap
  // - 1 from the shape make cap, while x[1] makes one too many.
  const Case cases[] = {
      {"x[" + last + "]", {}, true},
      {"x[" + std::to_string(cap) + "]", {}, false},
      {"x[999999][999999][999999][999999][999999][999999][999999][999999][999999]", {}, false},
      {"x[" + std::to_string(cap / 2) + "][" + std::to_string(cap / 2) + "]", {}, false},
      {"x[1000].y[999]", {}, true},
      {"list[" + std::to_string(cap + 1) + "]", {}, true},  // the two it holds already count
      {"list[" + std::to_string(cap + 2) + "]", {}, false},
      {"x[0]", {1, cap - 1}, true},  // the array the set makes counts too
      {"x[1]", {1, cap - 1}, false},
      {"list[1]", {1, cap}, true},  // the element holds none of them
      {"list", {1, cap + 2}, true},
      {"list", {1, cap + 3}, false},
  };
  for (const Case& c : cases) {
    JsonValue doc = JsonValue::object();
    doc.members["list"] = JsonValue::array();
    // Two null elements, which the cases on "list" rely on.
    doc.members["list"].elements.resize(2);
    std::string why;
    JsonValue* v = json_set_path(doc, json_parse_path(c.key), &why, c.shape);
    EXPECT_EQ(v != nullptr, c.taken) << c.key;
    if (c.taken) continue;
    EXPECT_EQ(doc.members.size(), 1u) << c.key;
    // A refused set must not have lengthened the array either.
    EXPECT_EQ(doc.members["list"].elements.size(), 2u) << c.key;
    EXPECT_NE(why.find("more than the " + std::to_string(cap)), std::string::npos) << why;
  }
}

TEST(KeyPath, RefusalNamesThePlaceItWouldOverwrite) {
  JsonValue doc = sample();
  std::string why;
  ASSERT_EQ(json_set_path(doc, json_parse_path("axes.x"), &why), nullptr);
  // The reason names the filled array that stands in the way, not the full path asked for.
  EXPECT_NE(why.find("'axes'"), std::string::npos) << why;
  EXPECT_NE(why.find("filled array"), std::string::npos) << why;
}

}  // namespace
