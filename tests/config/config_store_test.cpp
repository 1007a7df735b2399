/*
 * Runs a store of JSON files through its public calls and checks both the values it returns and
 * the exact text it saves. A test puts a file in a temporary directory, reads or edits it by key
 * path such as axes[0].i, and then saves. Edits stay in memory until the save, so a document is
 * either clean, and follows the file on disk, or dirty, and keeps its pending edits. Several tests
 * rewrite the file behind the store's back to tell the two states apart. The last test checks only
 * how a layout version is derived from parsed JSON.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "config/config_store.h"
#include "dotted_key.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so no pending edit or file carries over
// from one test to the next.
class ConfigStoreTest : public ::testing::Test {
 protected:
  // Calling this again with the same name plays the part of another process changing the file: the
  // store is not told and has to notice by itself.
  std::string file(const std::string& name, const std::string& text) {
    return dir_.write(name, text).string();
  }
  // Only forms the name and creates nothing, for tests that start without a file.
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  // Uses EXPECT because ASSERT macros need a function returning void. After a failed save it still
  // returns what the file holds.
  std::string saved(const std::string& p) {
    EXPECT_EQ(store_.save(p), 0) << p;
    return bxtest::read_file(p);
  }

  bxtest::TempDir dir_;
  // Members are destroyed in reverse order, so the store goes before the directory object it works
  // in.
  ConfigStore store_;
};

TEST_F(ConfigStoreTest, MissingFileGivesDefaultsAndASaveCreatesIt) {
  const std::string p = path("machine.json");
  EXPECT_EQ(store_.get_int(p, "a", 7), 7);
  // -1 means there is no array here, which keeps it apart from an empty array, whose length is 0.
  EXPECT_EQ(store_.array_len(p, "axes"), -1);
  EXPECT_FALSE(store_.get_string(p, "name").has_value());
  // The object "a" does not exist yet; setting "a.b" creates it on the way.
  EXPECT_TRUE(store_.set_value(p, "a.b", JsonValue::num(3)));
  EXPECT_EQ(saved(p), "{\n  \"a\": {\n    \"b\": 3\n  }\n}\n");
}

TEST_F(ConfigStoreTest, GettersByKind) {
  const std::string p = file("m.json", R"({"f": 2.9, "g": -2.9, "t": true, "z": 0, "h": 0.5, "s": "abc",
      "big": 1e12, "list": [1, 2, 3], "o": {}})");
  struct Case {
    const char* key;
    int as_int, as_bool;
  };
  // 77 is the default passed in, so a 77 means the value was not usable as that kind. Integers are
  // cut toward zero (-2.9 gives -2) and held to the int range (1e12 gives the largest int). The
  // boolean looks at the number before any cutting: 0.5 is 0 as an integer but 1 as a boolean. The
  // empty key names the root object, which is neither.
  for (const Case& c : {Case{"f", 2, 1}, Case{"g", -2, 1}, Case{"t", 77, 1}, Case{"z", 0, 0}, Case{"h", 0, 1},
                        Case{"s", 77, 77}, Case{"big", std::numeric_limits<int>::max(), 1},
                        Case{"list", 77, 77}, Case{"o", 77, 77}, Case{"missing", 77, 77}, Case{"", 77, 77}}) {
    EXPECT_EQ(store_.get_int(p, c.key, 77), c.as_int) << c.key;
    EXPECT_EQ(store_.get_bool(p, c.key, 77), c.as_bool) << c.key;
  }
  EXPECT_EQ(store_.get_double(p, "f", 0), 2.9);
  EXPECT_EQ(store_.get_double(p, "t", -1), -1);
  EXPECT_EQ(store_.get_string(p, "s").value_or("?"), "abc");
  EXPECT_FALSE(store_.get_string(p, "f").has_value());
  EXPECT_EQ(store_.array_len(p, "list"), 3);
  EXPECT_EQ(store_.array_len(p, "o"), -1);
  EXPECT_EQ(store_.array_len(p, ""), -1) << "the root is an object";
}

TEST_F(ConfigStoreTest, NotANumberNeverReachesAnInteger) {
  const std::string p = path("nan.json");
  // Converting NaN to int is undefined behaviour in C++, so the getter has to return its default
  // instead. JSON has no NaN either, hence the null in the saved text.
  store_.set_value(p, "x", JsonValue::num(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(store_.get_int(p, "x", 5), 5);
  EXPECT_EQ(store_.get_bool(p, "x", 5), 1) << "NaN is not 0";
  EXPECT_EQ(saved(p), "{\n  \"x\": null\n}\n");
}

TEST_F(ConfigStoreTest, SetsReplaceTheTargetWhole) {
  const std::string p = file("m.json", R"({"a": 5, "axes": [{"i": 1}], "t": {"x": 1}})");
  // "a" holds the number 5, which cannot have members, so an object takes its place.
  store_.set_value(p, "a.b", JsonValue::num(5));
  // Setting index 2 of a new array fills places 0 and 1 with null; set_array_len fills with empty
  // objects instead.
  store_.set_value(p, "list[2]", JsonValue::num(1.5));
  store_.set_value(p, "t", JsonValue::string("now a string"));
  EXPECT_EQ(saved(p),
            "{\n  \"a\": {\n    \"b\": 5\n  },\n  \"axes\": [\n    {\n      \"i\": 1\n    }\n  ],\n"
            "  \"list\": [\n    null,\n    null,\n    1.5\n  ],\n  \"t\": \"now a string\"\n}\n");
}

TEST_F(ConfigStoreTest, ArrayLength) {
  const std::string p = path("m.json");
  EXPECT_TRUE(store_.set_array_len(p, "axes", 3));
  EXPECT_EQ(store_.array_len(p, "axes"), 3);
  EXPECT_EQ(saved(p), "{\n  \"axes\": [\n    {},\n    {},\n    {}\n  ]\n}\n");

  store_.set_value(p, "axes[0].i", JsonValue::num(4));
  // Shrinking cuts from the end, so element 0 keeps its edit. A negative length counts as 0 and
  // leaves an empty array.
  store_.set_array_len(p, "axes", 1);
  EXPECT_EQ(store_.get_int(p, "axes[0].i", -1), 4);
  store_.set_array_len(p, "axes", -5);
  EXPECT_EQ(store_.array_len(p, "axes"), 0);

  store_.set_value(p, "list[2]", JsonValue::num(1.5));
  // The array already has 3 elements, yet the call still matters: the null fillers become empty
  // objects, while 1.5 stays.
  store_.set_array_len(p, "list", 3);
  EXPECT_EQ(saved(p), "{\n  \"axes\": [],\n  \"list\": [\n    {},\n    {},\n    1.5\n  ]\n}\n");

  EXPECT_FALSE(store_.set_array_len(p, "huge", 2000000000)) << "refused instead of allocating";
  // A refused call must not leave an empty "huge" array behind.
  EXPECT_EQ(store_.array_len(p, "huge"), -1);
}

TEST_F(ConfigStoreTest, Remove) {
  const std::string p = file("m.json", R"({"axes": [{"i": 0}, {"i": 1}, {"i": 2}], "k": 1})");
  // Later elements move down by one, so the element with i = 2 is now axes[1]. An index held from
  // before a removal may name another element afterwards.
  EXPECT_EQ(store_.remove(p, "axes[1]"), 1);
  EXPECT_EQ(store_.array_len(p, "axes"), 2);
  EXPECT_EQ(store_.get_int(p, "axes[1].i", -1), 2);
  EXPECT_EQ(store_.remove(p, "k"), 1);
  EXPECT_EQ(store_.get_int(p, "k", -1), -1);
  // By now "k" is gone and axes has 2 elements. The rest are a name used on an array, the root
  // itself, an index too large for 32 bits and a negative one.
  for (const char* nothing : {"k", "axes[5]", "axes.i", "k.x", "", "axes[99999999999]", "axes[-1]"}) {
    EXPECT_EQ(store_.remove(p, nothing), 0) << nothing;
  }
}

TEST_F(ConfigStoreTest, RemovingNothingLeavesTheDocumentClean) {
  const std::string p = file("m.json", R"({"a": 1})");
  EXPECT_EQ(store_.remove(p, "missing"), 0);
  fs::remove(p);
  file("m.json", R"({"a": 22})");
  // Had the failed removal marked the document dirty, the old 1 would still be returned here.
  EXPECT_EQ(store_.get_int(p, "a", 0), 22) << "a clean document follows the file";
}

TEST_F(ConfigStoreTest, PathsThatNameTheSameValue) {
  const std::string p = file("m.json", R"({"axes": [1, 2], "a": {"x]": 9}})");
  // Empty steps between dots are skipped, and a bracket opens a new step with or without a dot. If
  // no index follows, the text after the bracket is a plain key: a[x] looks up "x]" inside "a".
  EXPECT_EQ(store_.get_int(p, "axes.[1]", 0), 2);
  EXPECT_EQ(store_.get_int(p, "axes[1]", 0), 2);
  EXPECT_EQ(store_.get_int(p, "a[x]", 0), 9);
  EXPECT_EQ(store_.get_int(p, "..axes..[0].", 0), 1);
}

TEST_F(ConfigStoreTest, RefusedKeyPathsChangeNothing) {
  const std::string text = R"({"axes": [{"i": 1}], "tp": {"v": 2}})";
  const std::string p = file("m.json", text);
  // A number may be replaced by a container, but an array is not turned into an object or the
  // reverse, since that would drop its contents. 4294967296 is 2^32, which would wrap to index 0
  // in 32 bits.
  for (const char* key :
       {"", "[0]", "axes.name", "tp[0]", "tp[0].v", "fresh[1000001]", "fresh[4294967296]"}) {
    EXPECT_FALSE(store_.set_value(p, key, JsonValue::num(1))) << key;
    EXPECT_FALSE(store_.set_array_len(p, key, 2)) << key;
  }
  EXPECT_EQ(store_.get_int(p, "axes[0].i", 0), 1);
  EXPECT_EQ(store_.get_int(p, "fresh[1000001]", 7), 7);
  fs::remove(p);
  file("m.json", R"({"other": 1})");
  EXPECT_EQ(store_.get_int(p, "other", 0), 1) << "refused sets do not make the document dirty";
}

TEST_F(ConfigStoreTest, KeysTooDeepOrTooLargeAreRefusedAndTheFileStaysReadable) {
  const std::string p = file("m.json", R"({"keep": 1})");
  const std::string elements = std::to_string(kJsonMaxNewElements);
  const struct {
    std::string key;
    int array_len;  // -1: a plain set
    std::string limit;
  } refused[] = {
      {bxtest::dotted(kJsonMaxDepth + 1), -1, "256 levels"},
      {bxtest::dotted(10000), -1, "256 levels"},
      {"x[999999][999999][999999][999999][999999][999999][999999][999999][999999]", -1, elements},
      {bxtest::dotted(kJsonMaxDepth - 1), 2, "256 levels"},
      {"y[3]", static_cast<int>(kJsonMaxNewElements) - 3, elements},
      {"y", static_cast<int>(kJsonMaxNewElements) + 1, elements},
  };
  for (const auto& r : refused) {
    ::testing::internal::CaptureStderr();
    const bool taken = r.array_len < 0 ? store_.set_value(p, r.key, JsonValue::num(5))
                                       : store_.set_array_len(p, r.key, r.array_len);
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(taken) << r.key.substr(0, 40);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("bxcore: not ", 0), 0u) << line;
    EXPECT_NE(line.find(r.limit), std::string::npos) << line;
  }
  // These sit exactly on the limit: 256 nested objects here, and below 254 objects, an array and
  // its elements.
  ASSERT_TRUE(store_.set_value(p, bxtest::dotted(kJsonMaxDepth), JsonValue::num(5)));
  ASSERT_TRUE(store_.set_array_len(p, bxtest::dotted(kJsonMaxDepth - 3) + ".b", 2));
  ASSERT_TRUE(store_.set_value(p, "big", JsonValue::num(std::numeric_limits<double>::max())));
  const std::string text = saved(p);
  EXPECT_TRUE(json_parse_document(text).has_value()) << "what a save writes, the store reads back";
  EXPECT_EQ(store_.get_int(p, bxtest::dotted(kJsonMaxDepth), 0), 5);
  EXPECT_EQ(store_.array_len(p, bxtest::dotted(kJsonMaxDepth - 3) + ".b"), 2);
  EXPECT_EQ(store_.get_double(p, "big", 0), std::numeric_limits<double>::max());
  EXPECT_EQ(store_.get_int(p, "keep", 0), 1);
}

TEST_F(ConfigStoreTest, PendingEditsOfOneFileSurviveCallsForAnother) {
  const std::string a = file("a.json", R"({"x": 1})");
  const std::string b = file("b.json", R"({"y": 2})");
  store_.set_value(a, "x", JsonValue::num(10));
  EXPECT_EQ(store_.get_int(b, "y", 0), 2);
  store_.set_value(b, "y", JsonValue::num(20));
  // Each path has its own document, so working on b neither saves nor drops the edit pending in a.
  EXPECT_EQ(store_.get_int(a, "x", 0), 10);
  EXPECT_EQ(saved(a), "{\n  \"x\": 10\n}\n");
  EXPECT_EQ(saved(b), "{\n  \"y\": 20\n}\n");
}

TEST_F(ConfigStoreTest, CleanDocumentFollowsTheFileDirtyOneWins) {
  const std::string p = file("m.json", R"({"a": 1, "b": 1})");
  EXPECT_EQ(store_.get_int(p, "a", 0), 1);
  file("m.json", R"({"a": 2, "b": 22})");
  EXPECT_EQ(store_.get_int(p, "a", 0), 2);

  store_.set_value(p, "c", JsonValue::num(3));
  file("m.json", R"({"a": 333, "b": 3333})");
  EXPECT_EQ(store_.get_int(p, "a", 0), 2) << "unsaved edits are never lost to a change on disk";
  EXPECT_EQ(saved(p), "{\n  \"a\": 333,\n  \"b\": 3333,\n  \"c\": 3\n}\n")
      << "the save lays its own edit over the file as it reads then: what another saved there stays";
  file("m.json", R"({"a": 4})");
  EXPECT_EQ(store_.get_int(p, "a", 0), 4) << "after a save the file is read again";
}

// The "list" of a document, as the writer writes it.
std::string list_of(const std::string& document_text) {
  // Both sides of a comparison pass through the same parser and writer, so spacing in the literals
  // does not matter. Text that does not parse, or has no list, gives an empty string.
  const std::optional<JsonValue> document = json_parse_document(document_text);
  std::string text;
  if (document && document->find("list")) json_write(*document->find("list"), text, 0);
  return text;
}

// The file changed on disk while edits of array elements were pending: an
// element of an array inside an element is found where the file has it
// now, however the arrays around it moved.
TEST_F(ConfigStoreTest, AnEditOfANestedElementLandsWhereTheFileHasItNow) {
  const std::string p = file("m.json", R"({"list": [{"n": 0}, {"n": 1, "sub": [{"k": 0}, {"k": 1}, {"k": 2}]},
                                                     {"n": 2}, {"n": 3}]})");
  // The edit is aimed at the element with k = 2, and the removal that follows at the one with k =
  // 0. In the new file k = 2 stands at sub[1], so x must land there, and k = 1 must survive
  // because the removal's target is already gone.
  ASSERT_TRUE(store_.set_value(p, "list[1].sub[2].x", JsonValue::num(5)));
  ASSERT_EQ(store_.remove(p, "list[1].sub[0]"), 1);
  // Another process removed list[3], and list[1].sub[0] too.
  file("m.json", R"({"list": [{"n": 0}, {"n": 1, "sub": [{"k": 1}, {"k": 2}]}, {"n": 2}]})");
  EXPECT_EQ(list_of(saved(p)),
            list_of(R"({"list": [{"n": 0}, {"n": 1, "sub": [{"k": 1}, {"k": 2, "x": 5}]}, {"n": 2}]})"));
}

// Edits by index made while the file was not there, on arrays the process
// made itself, were laid over the arrays of the file once it came back:
// onto elements the process never read. Those are not laid over it, and
// keep it from being saved until discarded; edits of no array element are.
TEST_F(ConfigStoreTest, AnEditByIndexMadeWhileTheFileWasGoneIsNotLaidOnItsElements) {
  const std::string p = path("m.json");
  const std::string text = R"({"axes": [{"v": 1}], "tp": {"a": 1}})";
  // Reading first makes the store see that the file is absent before the edits are made.
  EXPECT_EQ(store_.array_len(p, "axes"), -1);
  ASSERT_TRUE(store_.set_value(p, "axes[0].v", JsonValue::num(9)));
  ASSERT_TRUE(store_.set_value(p, "tp.b", JsonValue::num(2)));
  file("m.json", text);
  testing::internal::CaptureStderr();
  EXPECT_EQ(store_.get_int(p, "axes[0].v", 0), 1) << "the file's own element";
  EXPECT_EQ(store_.get_int(p, "tp.b", 0), 2) << "an edit of no array element is laid over";
  // The save is refused as a whole: even tp.b, which could be laid over, is not written.
  EXPECT_EQ(store_.save(p), 1);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("'axes[0].v'"), std::string::npos) << said;
  EXPECT_EQ(bxtest::read_file(p), text);
  // Discarding drops all pending edits of the file, tp.b too, so the final text has no "b". The
  // same index edit is then accepted, because axes[0] now comes from the file.
  EXPECT_EQ(store_.discard(p), 1);
  EXPECT_TRUE(store_.set_value(p, "axes[0].v", JsonValue::num(9)));
  EXPECT_EQ(saved(p),
            "{\n  \"axes\": [\n    {\n      \"v\": 9\n    }\n  ],\n  \"tp\": {\n    \"a\": 1\n  }\n}\n");
}

// Editors often rewrite a file within the same second and at the same size.
TEST_F(ConfigStoreTest, NoticesASameSizeEditWithinOneSecond) {
  const std::string p = file("m.json", R"({"a": 1})");
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Rounding down to a whole second puts the stamps at 100 ms and 600 ms inside the same second,
  // so comparing whole seconds or sizes would miss the change.
  const auto second = std::chrono::floor<std::chrono::seconds>(base);
  fs::last_write_time(p, second + std::chrono::milliseconds(100));
  EXPECT_EQ(store_.get_int(p, "a", 0), 1);
  file("m.json", R"({"a": 2})");
  // Has to follow the write, which sets a modification time of its own.
  fs::last_write_time(p, second + std::chrono::milliseconds(600));
  EXPECT_EQ(store_.get_int(p, "a", 0), 2);

  // Same size and the same modification time, but a new file renamed over it.
  const std::string other = file("other.json", R"({"a": 3})");
  fs::last_write_time(other, second + std::chrono::milliseconds(600));
  // A rename keeps the size and modification time of the file moved, so neither can reveal the
  // change.
  fs::rename(other, p);
  EXPECT_EQ(store_.get_int(p, "a", 0), 3);
}

TEST_F(ConfigStoreTest, SaveWritesTheWriterFormEvenWithoutChanges) {
  const std::string p = file("m.json", "{ // comment\n \"b\": [1,2], \"a\": 1.50 }\n");
  // The parser accepts the comment but the save does not keep it. Keys come out sorted and 1.50
  // becomes 1.5.
  EXPECT_EQ(saved(p), "{\n  \"a\": 1.5,\n  \"b\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_EQ(saved(p), "{\n  \"a\": 1.5,\n  \"b\": [\n    1,\n    2\n  ]\n}\n") << "stable";
}

TEST_F(ConfigStoreTest, LayoutVersion) {
  struct Case {
    const char* text;
    int version;
  };
  // A numeric config_version is cut to an integer and returned even when negative. Without that
  // key, one object in the axes array having a master_motor key is enough for 2, even if its value
  // is null; elements that are not objects are passed over. Axes that are an object, or absent,
  // give 1.
  for (const Case& c :
       {Case{R"({"config_version": 2})", 2}, Case{R"({"config_version": 3})", 3},
        Case{R"({"config_version": 2.9})", 2}, Case{R"({"config_version": -1})", -1},
        Case{R"({"config_version": "2", "axes": [{"master_motor": 0}]})", 2},
        Case{R"({"axes": [1, {"master_motor": null}]})", 2}, Case{R"({"axes": [{"motor": 0}]})", 1},
        Case{R"({"axes": {"master_motor": 0}})", 1}, Case{"{}", 1}}) {
    auto doc = json_parse_document(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    EXPECT_EQ(json_config_version(*doc), c.version) << c.text;
  }
}

}  // namespace
