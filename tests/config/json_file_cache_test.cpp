/*
 * Checks when json_load_file hands out a document it already holds and when it parses the file
 * again. The tests compare the returned handles: equal handles mean the same document, unequal
 * ones a new parse. Files live in a TempDir and are rewritten, restamped or removed between two
 * loads of one path.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/json_value.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(JsonFileCache, UnchangedFileGivesTheSameDocument) {
  bxtest::TempDir dir;
  const std::string p = dir.write("m.json", R"({"a": 1})").string();
  auto first = json_load_file(p);
  ASSERT_TRUE(first);
  EXPECT_EQ(json_load_file(p), first);
  EXPECT_EQ(first->find("a")->number, 1);

  // One byte longer than the first text, so the size differs even if both writes get the same
  // timestamp.
  dir.write("m.json", R"({"a": 12})");
  auto second = json_load_file(p);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->find("a")->number, 12);
  EXPECT_EQ(first->find("a")->number, 1) << "a document handed out never changes";
}

TEST(JsonFileCache, SameSizeEditWithinOneSecondIsNoticed) {
  bxtest::TempDir dir;
  const std::string p = dir.write("m.json", R"({"a": 1})").string();
  // A whole second, so the stamps at +100 ms and +700 ms fall in the same one. Size and second
  // then match, and just the finer part of the time tells the edit.
  const auto second =
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) - std::chrono::seconds(30);
  fs::last_write_time(p, second + std::chrono::milliseconds(100));
  auto first = json_load_file(p);
  dir.write("m.json", R"({"a": 2})");
  fs::last_write_time(p, second + std::chrono::milliseconds(700));
  auto again = json_load_file(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("a")->number, 2);
}

TEST(JsonFileCache, FailuresGiveNothingAndSayWhy) {
  bxtest::TempDir dir;
  const std::string p = dir.write("m.json", R"({"a": 1})").string();
  ASSERT_TRUE(json_load_file(p));
  // The document was loaded a moment ago, so this shows that a held copy does not stand in for a
  // file that is gone.
  fs::remove(p);
  std::string error;
  EXPECT_FALSE(json_load_file(p, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;

  const std::string bad = dir.write("bad.json", "{\"a\": }").string();
  EXPECT_FALSE(json_load_file(bad, &error));
  // Columns count from 1: in {"a": } the closing brace, found where a value should be, is the
  // seventh character.
  EXPECT_NE(error.find("line 1, column 7"), std::string::npos) << error;
  EXPECT_FALSE(json_load_file(dir.write("arr.json", "[]").string()));
  EXPECT_FALSE(json_load_file(""));
}

TEST(JsonFileCache, DroppingTheCacheParsesAgain) {
  bxtest::TempDir dir;
  const std::string p = dir.write("m.json", R"({"a": 1})").string();
  auto first = json_load_file(p);
  // The first handle is still held here, so the second document cannot reuse its address.
  json_file_cache_drop();
  auto second = json_load_file(p);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
}

}  // namespace
