/*
 * Fixes what the cut file reader accepts and what its accessors return. read_cut_json_document
 * builds a tree of CutJsonValue from the text, and the cut_json accessors look up a key in an
 * object, giving a default or nullptr when it is missing or of another type. The reader is looser
 * than strict JSON about line comments and text after the root, but the root must be an object and
 * its depth is limited.
 */
#include "plasma/cut_json.h"

#include <gtest/gtest.h>

namespace {

using namespace bx::plasma;

// Uses EXPECT because ASSERT needs a function returning void. After a failed read the caller
// therefore goes on with whatever v holds.
CutJsonValue read_ok(const std::string& text) {
  CutJsonValue v;
  std::string error;
  EXPECT_TRUE(read_cut_json_document(text, v, &error)) << text << ": " << error;
  return v;
}

TEST(CutJson, ReadsTheValuesOfAChartFile) {
  const CutJsonValue v = read_ok(R"({"s": "a\"b\\c\n", "n": -12.5e1, "t": true, "f": false, "z": null,
                                    "a": [1, [2, {}], []], "o": {"k": "v"}})");
  EXPECT_EQ(cut_json_text(v, "s", "?"), "a\"b\\c\n");
  EXPECT_DOUBLE_EQ(cut_json_number(v, "n"), -125);
  EXPECT_TRUE(cut_json_bool(v, "t", false));
  EXPECT_FALSE(cut_json_bool(v, "f", true));
  // A null is found as a member of kind Null, unlike a missing key, which gives nullptr.
  EXPECT_EQ(cut_json_member(v, "z")->kind, CutJsonValue::Null);
  ASSERT_NE(cut_json_array(v, "a"), nullptr);
  EXPECT_EQ(cut_json_array(v, "a")->size(), 3u);
  EXPECT_EQ(cut_json_text(*cut_json_member(v, "o"), "k", ""), "v");
}

TEST(CutJson, WrongTypesReadAsTheirDefaults) {
  const CutJsonValue v = read_ok(R"({"n": "12", "s": 5, "b": 1, "a": {}})");
  EXPECT_DOUBLE_EQ(cut_json_number(v, "n"), 0);
  EXPECT_FALSE(cut_json_is_number(v, "n"));
  EXPECT_EQ(cut_json_text(v, "s", "dflt"), "dflt");
  EXPECT_TRUE(cut_json_bool(v, "b", true));
  EXPECT_EQ(cut_json_array(v, "a"), nullptr);
  EXPECT_EQ(cut_json_member(v, "missing"), nullptr);
  EXPECT_EQ(cut_json_member(*cut_json_member(v, "n"), "x"), nullptr);  // not an object
}

TEST(CutJson, LaterDuplicateKeyWins) {
  const CutJsonValue v = read_ok(R"({"k": 1, "k": 2})");
  EXPECT_DOUBLE_EQ(cut_json_number(v, "k"), 2);
}

TEST(CutJson, LineCommentsAreSkippedAnywhereBetweenTokens) {
  const CutJsonValue v = read_ok("// head\n{ // after brace\n \"a\" // before colon\n : 1 // tail\n}");
  EXPECT_DOUBLE_EQ(cut_json_number(v, "a"), 1);
}

TEST(CutJson, UnicodeEscapesKeepAsciiAndMarkTheRest) {
  EXPECT_EQ(cut_json_text(read_ok(R"({"s": "\u0041\u00e9x"})"), "s", ""), "A?x");
  // Fewer than four bytes before the end: the escape is dropped.
  const std::string text = "\"ab\\u4\"";
  CutJsonReader short_escape(text);
  std::string out;
  EXPECT_TRUE(short_escape.cut_json_string(out));
  EXPECT_EQ(out, "ab4");
}

TEST(CutJson, RefusesWhatIsNoJsonObject) {
  const char* texts[] = {
      "",
      "[1, 2]",
      "\"text\"",
      "{\"a\": 1,}",
      "{\"a\": [1,]}",
      "/* c */ {}",
      "{a: 1}",
      "{\"a\" 1}",
      "{\"a\": }",
      "{\"a\": \"x",
      "{\"a\": truex}",
      "{\"a\": -}",
      "{\"a\": +1}",
      "{\"a\": 1 \"b\": 2}",
  };
  for (const char* t : texts) {
    CutJsonValue v;
    std::string error;
    EXPECT_FALSE(read_cut_json_document(t, v, &error)) << t;
    EXPECT_EQ(error, "not a JSON object") << t;
  }
}

TEST(CutJson, TextAfterTheRootObjectIsNotExamined) { read_ok("{\"a\": 1} trailing garbage ]]"); }

TEST(CutJson, NestingIsCappedWithAClearReason) {
  // The object itself is one level, so depth - 1 brackets follow. A depth of 1 would leave the key
  // without a value.
  auto nested = [](int depth) {
    return "{\"a\": " + std::string(static_cast<size_t>(depth - 1), '[') +
           std::string(static_cast<size_t>(depth - 1), ']') + "}";
  };
  read_ok(nested(kCutJsonMaxDepth));
  CutJsonValue v;
  std::string error;
  EXPECT_FALSE(read_cut_json_document(nested(kCutJsonMaxDepth + 1), v, &error));
  EXPECT_EQ(error.rfind("not a JSON object", 0), 0u) << error;
  EXPECT_NE(error.find("nested deeper than"), std::string::npos) << error;
  // Far past the cap must not exhaust the stack.
  EXPECT_FALSE(read_cut_json_document("{\"a\": " + std::string(1000000, '['), v, &error));
}

}  // namespace
