#include <gtest/gtest.h>

#include <string>

#include "config/key_path.h"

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
  EXPECT_EQ(json_find_path(doc, json_parse_path("")), &doc) << "an empty path names the root";
  EXPECT_EQ(json_find_path(doc, json_parse_path("axes[1].i"))->number, 1);
  EXPECT_EQ(json_find_path(doc, json_parse_path("tp.v"))->number, 5);
  for (const char* missing : {"axes[2].i", "axes.i", "tp[0]", "n.x", "nope", "axes[1000001]", "e[0]"}) {
    EXPECT_EQ(json_find_path(doc, json_parse_path(missing)), nullptr) << missing;
  }
}

TEST(KeyPath, WritingWalkCreatesAndReplacesScalarsAndEmptyContainers) {
  JsonValue doc = sample();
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
  for (const char* refused : {"", "...", "[0]", "[0].a", "axes.x", "axes.x.y.z", "tp[0]", "tp[0].v",
                              "fresh.a[1000001]", "fresh[99999999999]"}) {
    JsonValue doc = sample();
    std::string before, after, why;
    json_write(doc, before);
    EXPECT_EQ(json_set_path(doc, json_parse_path(refused), &why), nullptr) << refused;
    EXPECT_FALSE(why.empty()) << refused;
    json_write(doc, after);
    EXPECT_EQ(after, before) << refused;
  }
}

TEST(KeyPath, RefusalNamesThePlaceItWouldOverwrite) {
  JsonValue doc = sample();
  std::string why;
  ASSERT_EQ(json_set_path(doc, json_parse_path("axes.x"), &why), nullptr);
  EXPECT_NE(why.find("'axes'"), std::string::npos) << why;
  EXPECT_NE(why.find("filled array"), std::string::npos) << why;
}

}  // namespace
