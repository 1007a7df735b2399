/*
 * Checks the entry points that load cut charts from a text or a folder, report the last error and
 * clear the charts. A text load returns 1 or 0 and passes the parser's message out through an
 * optional pointer. A folder load returns how many files loaded, which can exceed the number of
 * libraries held, since a repeated id replaces the earlier one.
 */
#include "plasma/cutchart_entry.h"

#include <gtest/gtest.h>

#include "plasma_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace bx::plasma;
using plasmatest::PlasmaBlock;

class CutchartEntry : public PlasmaBlock {};

TEST_F(CutchartEntry, LoadTextReportsTheParserMessage) {
  const char* error = "untouched";
  EXPECT_EQ(cutchart_load_text(&block, plasmatest::fixture_text("mm_library.json").c_str(), &error), 1);
  // The pointer is written on success too, so a stale message cannot survive a good load.
  EXPECT_STREQ(error, "");
  EXPECT_EQ(cutchart_load_text(&block, "{\"schemaVersion\": \"1.0\"}", &error), 0);
  EXPECT_STREQ(error, "missing 'library'");
  EXPECT_STREQ(cutchart_last_error(), "missing 'library'");
  EXPECT_EQ(cutchart_load_text(&block, "{}", nullptr), 0);
  // Both refusals left the library from the first load in place.
  EXPECT_EQ(block.library_count(), 1);

  error = "untouched";
  EXPECT_EQ(cutchart_load_text(nullptr, "{}", &error), 0);
  // With a null block nothing is parsed, so there is no message to give.
  EXPECT_STREQ(error, "");
  EXPECT_EQ(cutchart_load_text(&block, nullptr, &error), 0);
}

TEST_F(CutchartEntry, FolderLoadTakesOnlyLibraryFiles) {
  bxtest::TempDir dir;
  dir.write("a.json", plasmatest::fixture_text("mm_library.json"));
  dir.write("machine-overrides.json", plasmatest::fixture_text("machine-overrides.json"));
  // This text, like the .txt, .JSON and subfolder ones, has a form that loads under another name,
  // as .schema.json does in the next test. Name or place alone keeps them out, and the broken file
  // does not stop the rest.
  dir.write("plasma.schema.json", plasmatest::library_json("schema", "", ""));
  dir.write("notes.txt", plasmatest::library_json("txt", "", ""));
  dir.write("UPPER.JSON", plasmatest::library_json("upper", "", ""));
  dir.write("broken.json", "{ nope");
  dir.write("sub/b.json", plasmatest::library_json("sub", "", ""));
  EXPECT_EQ(cutchart_load_dir(&block, dir.path().c_str()), 1);
  ASSERT_EQ(block.library_count(), 1);
  EXPECT_EQ(block.libraries()[0].id, "cx45-mm");
}

TEST_F(CutchartEntry, FolderLoadCountsReplacementsAndLastNameWins) {
  bxtest::TempDir dir;
  dir.write("1-old.json",
            plasmatest::library_json("same", "", R"({"material": "M", "thickness": 1, "cutSpeed": 10})"));
  dir.write("2-new.json",
            plasmatest::library_json("same", "", R"({"material": "M", "thickness": 1, "cutSpeed": 20})"));
  dir.write(".schema.json", plasmatest::library_json("dot", "", ""));  // twelve characters: a library
  // Three files load but two libraries remain, because 2-new.json replaces the one 1-old.json
  // gave.
  EXPECT_EQ(cutchart_load_dir(&block, dir.path().c_str()), 3);
  ASSERT_EQ(block.library_count(), 2);
  // Files are taken in name order and a dot sorts before the digits, so this library comes first.
  EXPECT_EQ(block.libraries()[0].id, "dot");
  EXPECT_DOUBLE_EQ(block.libraries()[1].powerSupplies[0].processes[0].cuts[0].cutSpeed, 20);
}

TEST_F(CutchartEntry, FolderLoadOfNothingGivesZero) {
  EXPECT_EQ(cutchart_load_dir(&block, ""), 0);
  EXPECT_EQ(cutchart_load_dir(&block, nullptr), 0);
  EXPECT_EQ(cutchart_load_dir(nullptr, "/tmp"), 0);
  bxtest::TempDir dir;
  EXPECT_EQ(cutchart_load_dir(&block, (dir.path() / "missing").c_str()), 0);
  // The path must be a folder; an existing file gives 0 just as a missing folder does.
  const auto file = dir.write("plain.json", "{}");
  EXPECT_EQ(cutchart_load_dir(&block, file.c_str()), 0);
}

TEST_F(CutchartEntry, ClearIsNullSafeAndCounts) {
  cutchart_clear(nullptr);
  ASSERT_EQ(cutchart_load_text(&block, plasmatest::fixture_text("mm_library.json").c_str(), nullptr), 1);
  const uint64_t count = block.change_count;
  cutchart_clear(&block);
  EXPECT_EQ(block.library_count(), 0);
  EXPECT_EQ(block.change_count, count + 1);
}

}  // namespace
