/*
 * Writes JsonValue trees as text and checks either the exact text or that the reader takes it
 * back. The two directions constrain each other: numbers, nesting and strings may be written only
 * in a form the reader accepts. Output is sorted by key and indented, so writing a document that
 * was read back gives the same text again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "config/json_value.h"

namespace {

// The level is the depth of indentation at which the value is taken to stand; 0 means the root.
std::string written(const JsonValue& v, int level = 0) {
  std::string out;
  json_write(v, out, level);
  return out;
}

TEST(JsonWriter, Numbers) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers below 1e15 keep all their digits, others get ten significant ones: 0.1 + 0.2 is
  // stored slightly above 0.3 and comes out as 0.3. Negative zero loses its sign.
  for (const Case& c :
       {Case{3, "3"}, Case{3.0, "3"}, Case{-0.0, "0"}, Case{0.1 + 0.2, "0.3"},
        Case{1.0 / 3.0, "0.3333333333"}, Case{1e15, "1e+15"}, Case{999999999999999.0, "999999999999999"},
        Case{-123456789012345.0, "-123456789012345"}, Case{2.5, "2.5"}, Case{-1e-7, "-1e-07"},
        Case{1.5e300, "1.5e+300"}}) {
    EXPECT_EQ(written(JsonValue::num(c.value)), c.text) << c.value;
  }
}

TEST(JsonWriter, NonFiniteNumbersStayReadable) {
  for (double x : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    JsonValue doc = JsonValue::object();
    doc.members["x"] = JsonValue::num(x);
    // JSON has no spelling for infinity or NaN, and the reader refuses those words, so what counts
    // here is that the document as a whole still parses.
    auto back = json_parse_document(written(doc));
    ASSERT_TRUE(back.has_value()) << written(doc);
  }
}

TEST(JsonWriter, TheLargestNumbersReadBack) {
  const double big = std::numeric_limits<double>::max();
  // Rounded to ten digits, the largest double would read 1.797693135e+308, which is above the
  // double range and would be refused on reading.
  for (double x : {big, -big, std::nextafter(big, 0.0), 1.7976931e308, 1.5e300}) {
    JsonValue doc = JsonValue::object();
    doc.members["x"] = JsonValue::num(x);
    const auto back = json_parse_document(written(doc));
    ASSERT_TRUE(back.has_value()) << written(doc);
    // A ratio is compared because an absolute tolerance means nothing at this size.
    EXPECT_NEAR(back->find("x")->number / x, 1.0, 1e-9) << written(doc);
  }
}

// An object holding an object ... depth times, the innermost holding "x": 1.
JsonValue nested(int depth) {
  // Built from the inside out by moving, so no level is copied and no recursion is needed.
  JsonValue v = JsonValue::num(1);
  for (int i = 0; i < depth; ++i) {
    JsonValue o = JsonValue::object();
    o.members[i == 0 ? "x" : "a"] = std::move(v);
    v = std::move(o);
  }
  return v;
}

TEST(JsonWriter, WritesNothingDeeperThanTheReaderTakes) {
  std::string out;
  ASSERT_TRUE(json_write(nested(kJsonMaxDepth), out));
  EXPECT_TRUE(json_parse_document(out).has_value()) << "the deepest document written reads back";
  for (int depth : {kJsonMaxDepth + 1, 100000}) {
    out.clear();
    JsonValue deep = nested(depth);
    EXPECT_FALSE(json_write(deep, out)) << depth;
    // Taken apart level by level: destroying it whole would recurse as deep.
    while (!deep.members.empty()) {
      // Moving the child out first leaves a null in its place, so the assignment below releases a
      // single level.
      JsonValue inner = std::move(deep.members.begin()->second);
      deep = std::move(inner);
    }
  }
}

TEST(JsonWriter, TheDocumentFormat) {
  JsonValue doc = JsonValue::object();
  JsonValue b = JsonValue::array();
  b.elements.push_back(JsonValue::num(1));
  b.elements.push_back(JsonValue::num(2.5));
  doc.members["b"] = b;
  doc.members["a"] = JsonValue::object();
  // "b" was added first but "a" is written first. Empty containers stay on one line, and the
  // writer ends without a newline, so the test appends it.
  EXPECT_EQ(written(doc) + "\n", "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2.5\n  ]\n}\n");

  JsonValue words = JsonValue::array();
  words.elements.push_back(JsonValue());
  words.elements.push_back(JsonValue::boolean(true));
  words.elements.push_back(JsonValue::boolean(false));
  words.elements.push_back(JsonValue::array());
  // At level 1 the elements are indented by four spaces and the closing bracket by two; the
  // opening bracket gets none, as it would follow a key.
  EXPECT_EQ(written(words, 1), "[\n    null,\n    true,\n    false,\n    []\n  ]");
}

TEST(JsonWriter, StringsEscapeQuotesBackslashesAndEveryControlByte) {
  EXPECT_EQ(written(JsonValue::string("a\tb\nc\"d\\e")), R"("a\tb\nc\"d\\e")");
  EXPECT_EQ(written(JsonValue::string("\r\b\f")), R"("\r\b\f")");
  // The length of 4 keeps the zero byte in the string.
  EXPECT_EQ(written(JsonValue::string(std::string("\x01\x1f\0z", 4))), R"("\u0001\u001f\u0000z")");
  EXPECT_EQ(written(JsonValue::string("\xC3\xA9 / \x7f")), "\"\xC3\xA9 / \x7f\"") << "other bytes are raw";
}

TEST(JsonWriter, EveryByteStringRoundTripsAsValueAndKey) {
  // Bytes 1 to 255 and then 0, so the text holds invalid UTF-8 as well, which must pass unchanged.
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  all += '\0';
  JsonValue doc = JsonValue::object();
  doc.members[all] = JsonValue::string(all);
  doc.members["k\"ey"] = JsonValue::string("plain");
  auto back = json_parse_document(written(doc));
  ASSERT_TRUE(back.has_value());
  ASSERT_NE(back->find(all), nullptr);
  EXPECT_EQ(back->find(all)->text, all);
  EXPECT_NE(back->find("k\"ey"), nullptr);
  EXPECT_EQ(written(*back), written(doc));
}

TEST(JsonWriter, ReadAndWriteAgainSortsAndDropsComments) {
  const char* text = "{ // machine\n\"z\": 1.50, \"a\": [ ], \"m\": {\"y\": true, \"x\": null}, \"n\": 1e2 }";
  auto doc = json_parse_document(text);
  ASSERT_TRUE(doc.has_value());
  // Numbers are written from their values, not their spelling: 1.50 becomes 1.5 and 1e2 becomes
  // 100.
  EXPECT_EQ(
      written(*doc),
      "{\n  \"a\": [],\n  \"m\": {\n    \"x\": null,\n    \"y\": true\n  },\n  \"n\": 100,\n  \"z\": 1.5\n}");
}

}  // namespace
