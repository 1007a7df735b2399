/*
 * Feeds texts to the JSON reader and checks what it accepts, what it refuses and which values come
 * out. Two helpers carry most tests: one parses a whole document, the other wraps a single value
 * as member "v" and returns it. The rest calls the cursor-based steps directly, and the last tests
 * cover moving, self-assignment and member order of JsonValue, on which parsed documents depend.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "config/json_value.h"

namespace {

// A failed parse is recorded with the reader's message but does not end the test; the caller goes
// on with a null value.
JsonValue parse_ok(const std::string& text) {
  std::string error;
  auto doc = json_parse_document(text, &error);
  EXPECT_TRUE(doc.has_value()) << text << "\n" << error;
  return doc ? std::move(*doc) : JsonValue();
}

// The value of member "v" of {"v": <text>}.
JsonValue member_v(const std::string& value_text) {
  // The text is spliced in unchanged, so it may be any spelling the reader should cope with. The
  // value is returned as a copy because the pointer from find points into the local document.
  JsonValue doc = parse_ok("{\"v\": " + value_text + "}");
  const JsonValue* v = doc.find("v");
  return v != nullptr ? *v : JsonValue();
}

TEST(JsonReader, EmptyObjectsAndCommentsWhereverSpaceMayStand) {
  // The reader stops after the root's closing brace, which is why trailing words do no harm.
  for (const char* text : {"{}", "  {\n}\n", "{\n  // nothing here\n}", "{} // trailing comment",
                           "{} trailing text is not examined", "// leading\n{ // after brace\n}"}) {
    JsonValue doc = parse_ok(text);
    EXPECT_TRUE(doc.is_object()) << text;
    EXPECT_TRUE(doc.members.empty()) << text;
  }
  // A comment follows nearly every token here, and each one ends at its newline.
  JsonValue doc =
      parse_ok("{ // machine\n \"a\" // key\n : // colon\n [1, // one\n 2] // done\n , \"b\": \"x//y\" }");
  ASSERT_EQ(doc.find("a")->elements.size(), 2u);
  EXPECT_EQ(doc.find("b")->text, "x//y") << "a comment never starts inside a string";
}

TEST(JsonReader, RejectsWhatIsNoConfigurationDocument) {
  // The list covers roots that are not objects, input with no value at all, trailing commas,
  // unquoted or single-quoted keys, numbers starting with '+' or '.', misspelt words, unclosed
  // text and a byte order mark before the brace.
  for (const char* text : {"[1, 2]",
                           "3",
                           "\"x\"",
                           "",
                           "   ",
                           "// only a comment",
                           "{\"a\": [1, 2,]}",
                           "{\"a\": 1,}",
                           "{a: 1}",
                           "{'a': 1}",
                           "{\"a\" 1}",
                           "{\"a\": +1}",
                           "{\"a\": .5}",
                           "{\"a\": truex}",
                           "{\"a\": nul}",
                           "{\"a\": 1",
                           "{\"a\": \"open}",
                           "\xEF\xBB\xBF{}",
                           "{\"a\": NaN}",
                           "{\"a\": Infinity}",
                           "{\"a\": / 1}"}) {
    EXPECT_FALSE(json_parse_document(text).has_value()) << text;
  }
}

TEST(JsonReader, ErrorNamesLineAndColumn) {
  std::string error;
  EXPECT_FALSE(json_parse_document("{\n  \"a\": 1,\n  \"b\" 2\n}", &error));
  EXPECT_NE(error.find("line 3, column 7"), std::string::npos) << error;
  EXPECT_NE(error.find("':'"), std::string::npos) << error;
  EXPECT_FALSE(json_parse_document("[]", &error));
  EXPECT_NE(error.find("not an object"), std::string::npos) << error;
}

TEST(JsonReader, DuplicateKeyKeepsTheSecondValue) {
  JsonValue doc = parse_ok("{\"a\": 1, \"b\": 2, \"a\": 3}");
  // Three pairs are written but two members remain, since the later "a" replaces the earlier one.
  EXPECT_EQ(doc.members.size(), 2u);
  EXPECT_EQ(doc.find("a")->number, 3.0);
}

TEST(JsonReader, NumbersTakeTheLongestLeadingNumberOfTheRun) {
  struct Case {
    const char* text;
    double value;
  };
  // The whole run of number characters is consumed, though its tail may not count: 1.2.3 gives 1.2
  // and the remaining .3 is dropped, or the object would fail at its closing brace. A lone minus
  // gives 0, and 1e loses its unfinished exponent.
  for (const Case& c : {Case{"0", 0}, Case{"-", 0}, Case{"1e3", 1000}, Case{"1.2.3", 1.2}, Case{"1-2", 1},
                        Case{"-2.5", -2.5}, Case{"1e", 1}, Case{"2E-2", 0.02}, Case{"-.5", -0.5},
                        Case{"1e-999", 0}, Case{"123456789012345", 123456789012345.0}}) {
    JsonValue v = member_v(c.text);
    ASSERT_TRUE(v.is_number()) << c.text;
    EXPECT_DOUBLE_EQ(v.number, c.value) << c.text;
  }
}

TEST(JsonReader, NumbersTooLargeForADoubleAreRefused) {
  // Overflow is refused with or without an exponent and at any depth tried: 2e308 is just past the
  // largest double, and a 1 with 400 zeros is 1e400 written out.
  for (const std::string& text :
       {std::string("{\"v\": 1e999}"), std::string("{\"v\": -1e400}"), std::string("{\"v\": [1, 2e308]}"),
        "{\"v\": 1" + std::string(400, '0') + "}"}) {
    EXPECT_FALSE(json_parse_document(text).has_value()) << text;
  }
  // The largest finite double itself must still be accepted.
  EXPECT_TRUE(member_v("1.7976931348623157e308").is_number());
  EXPECT_TRUE(member_v("0." + std::string(400, '0') + "1").is_number()) << "underflow reads as zero";
}

TEST(JsonReader, NumbersIgnoreTheProcessLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, because a later setlocale call may overwrite the text the returned pointer
  // refers to.
  const std::string saved = old != nullptr ? old : "C";
  // A host may switch to a locale with a decimal comma; try a few that may be installed.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"}) {
    // The first name the system knows is taken. If none is installed, the checks run in the
    // current locale.
    if (std::setlocale(LC_NUMERIC, name) != nullptr) break;
  }
  EXPECT_DOUBLE_EQ(member_v("2.5").number, 2.5);
  std::string out;
  json_write(JsonValue::num(2.5), out, 0);
  EXPECT_EQ(out, "2.5");
  // The locale belongs to the whole process, so it is put back for the tests that follow; the
  // checks above do not end the test when they fail.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(JsonReader, Words) {
  EXPECT_TRUE(member_v("true").flag);
  EXPECT_TRUE(member_v("false").is_bool());
  EXPECT_FALSE(member_v("false").flag);
  EXPECT_TRUE(member_v("null").is_null());
}

TEST(JsonReader, StringEscapes) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {R"("a\"b")", "a\"b"},
      {R"("a\\b")", "a\\b"},
      {R"("\n\t\r\b\f")", "\n\t\r\b\f"},
      {R"("a\/b")", "a/b"},
      {R"("\q")", "q"},
      {R"("\u0041\u00e9")", "A\xC3\xA9"},
      {R"("\u20AC")", "\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d x")", "\xEF\xBF\xBD x"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("C:\users\x")", "C:usersx"},
      {R"("\u12")", "u12"},
      {"\"raw\nline \x01 \xC3\xA9\"", "raw\nline \x01 \xC3\xA9"},
  };
  for (const Case& c : cases) {
    JsonValue v = member_v(c.text);
    ASSERT_TRUE(v.is_string()) << c.text;
    EXPECT_EQ(v.text, c.value) << c.text;
  }
  JsonValue nul = member_v(R"("a\u0000b")");
  // The length is given because building the string from the literal alone would stop at the zero
  // byte.
  EXPECT_EQ(nul.text, std::string("a\0b", 3));
}

TEST(JsonReader, NestingDepthIsBounded) {
  auto nested = [](int depth) {
    return "{\"v\": " + std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']') + "}";
  };
  // The enclosing object is a level too, so this makes kJsonMaxDepth - 1 containers in all.
  EXPECT_TRUE(json_parse_document(nested(kJsonMaxDepth - 2)).has_value());
  std::string error;
  // So many levels must end in an error message, not in an exhausted stack.
  EXPECT_FALSE(json_parse_document(nested(100000), &error).has_value());
  EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
}

TEST(JsonReader, StepsStopAfterTheirValue) {
  const std::string text = "  [1, \"x\"] rest";
  size_t cursor = 0;
  JsonValue v;
  ASSERT_TRUE(json_parse_value(text, cursor, v));
  // Leading space is skipped, but the space after the value is left for the next step.
  EXPECT_EQ(text.substr(cursor), " rest");
  ASSERT_EQ(v.elements.size(), 2u);

  cursor = 0;
  std::string s;
  EXPECT_FALSE(json_parse_string("abc", cursor, s));
  cursor = 0;
  EXPECT_FALSE(json_parse_string("\"", cursor, s)) << "a quote with nothing after it fails";

  cursor = 0;
  json_skip_space("  // c\n / x", cursor);
  // The comment and its newline end at offset 7, one more space follows, and the cursor stays on
  // the slash at 8.
  EXPECT_EQ(cursor, 8u) << "a single slash is no comment";
}

TEST(JsonValueType, MovingLeavesAnEmptyNull) {
  JsonValue a = JsonValue::object();
  a.members["x"] = JsonValue::num(1);
  JsonValue b(std::move(a));
  EXPECT_TRUE(b.is_object());
  EXPECT_TRUE(a.is_null());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_TRUE(a.members.empty());
  JsonValue c = JsonValue::num(5);
  c = std::move(b);
  EXPECT_EQ(c.find("x")->number, 1);
  // The 5 that c held is gone: assignment replaces the scalar fields along with the type.
  EXPECT_EQ(c.number, 0.0);
  EXPECT_TRUE(b.is_null());  // NOLINT(bugprone-use-after-move)
}

TEST(JsonValueType, TakesACopyOfItsOwnDescendant) {
  JsonValue doc = parse_ok(R"({"a": {"b": {"c": [1, 2, 3]}}, "x": 1})");
  // The source lives inside the target, so assignment must secure it before the old tree is
  // released. Otherwise it would read freed members.
  doc = doc.members["a"].members["b"];
  ASSERT_NE(doc.find("c"), nullptr);
  EXPECT_EQ(doc.find("c")->elements.size(), 3u);
  JsonValue arr = parse_ok(R"({"v": [[[4]]]})").members["v"];
  // The same hazard for a move from an element: [[[4]]] becomes [[4]], so one element is left and
  // the 4 sits one level below it.
  arr = std::move(arr.elements[0]);
  ASSERT_EQ(arr.elements.size(), 1u);
  EXPECT_EQ(arr.elements[0].elements.at(0).number, 4);
}

TEST(JsonValueType, MembersSortByUnsignedBytesPrefixFirst) {
  JsonValue doc = parse_ok("{\"b\": 1, \"\xC3\xA9\": 2, \"a\": 3, \"ab\": 4, \"B\": 5}");
  std::string order;
  for (const auto& [k, v] : doc.members) order += k + "|";
  // The byte C3 sorts last only when compared as unsigned; as a signed char it would be negative
  // and come first. "a" stands before "ab" as its prefix.
  EXPECT_EQ(order, "B|a|ab|b|\xC3\xA9|");
}

}  // namespace
