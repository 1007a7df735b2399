/*
 * Checks machine overrides from the map up to the file: how an entry is keyed, written as JSON and
 * read back, and how the host entry points store one and show it on the current selection. Values
 * are kept in the library's units and converted to millimetres when a row is published, so many
 * expected numbers pass through 25.4. The later tests cover saving: a save either replaces the
 * file whole or reports failure and leaves the old one as it was, also with two threads saving at
 * once, a size limit and a write-protected file.
 */
#include "plasma/cut_overrides.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <latch>
#include <limits>
#include <thread>

#include "bxcore/plasma_api.h"
#include "plasma/cutchart_entry.h"
#include "plasma_fixture.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace {

using namespace bx::plasma;
using plasmatest::PlasmaBlock;

// The key is process, thickness times 10000 rounded to a whole number, and material. 6.00004 gives
// 60000.4 and so 60000, 6.00006 gives 60001, and the half in 0.00005 rounds up to 1. The material
// comes last and is case-sensitive, so a bar inside it cannot be mistaken for a separator between
// the two numbers. A nan thickness is keyed as 0.
TEST(CutOverrides, KeyRoundsThicknessToTenThousandths) {
  EXPECT_EQ(cut_override_key(12, "Mild Steel", 6), "12|60000|Mild Steel");
  EXPECT_EQ(cut_override_key(12, "Mild Steel", 0.25), "12|2500|Mild Steel");
  EXPECT_EQ(cut_override_key(12, "M", 6.00004), "12|60000|M");
  EXPECT_EQ(cut_override_key(12, "M", 6.00006), "12|60001|M");
  EXPECT_EQ(cut_override_key(-3, "a|b", 0.00005), "-3|1|a|b");
  EXPECT_EQ(cut_override_key(1, "M", NAN), "1|0|M");
  EXPECT_NE(cut_override_key(1, "m", 1), cut_override_key(1, "M", 1));
}

TEST(CutOverrides, SavedTextHasOneLinePerEntryInKeyOrder) {
  BxCutOverrideMap map;
  BxCutOverride o;
  o.cutSpeed = {2500, true};
  o.thcEnabled = false;
  o.thcEnabledPresent = true;
  o.reason = "tuned";
  store_cut_override(map, 12, "Mild Steel", 6, o);
  // Fields that are not present are left out, and so are an empty reason and updatedBy. Numbers
  // are written with four decimals.
  EXPECT_EQ(save_cut_overrides(map),
            "{\n  \"overrides\": [\n"
            "    { \"processId\": 12, \"material\": \"Mild Steel\", \"thickness\": 6.0000, \"cutSpeed\": "
            "2500.0000, "
            "\"thcEnabled\": false, \"reason\": \"tuned\" }\n"
            "  ]\n}\n");
  BxCutOverride all;
  all.cutSpeed = {1, true};
  all.cutHeight = {2, true};
  all.arcVoltage = {3, true};
  all.pierceHeight = {4, true};
  all.pierceDelay = {5, true};
  all.thcDelay = {6, true};
  all.gasPressure = {7, true};
  all.updatedBy = "me";
  // Added second but written first, since its key starts with 11. thcEnabled is missing from the
  // expected line because thcEnabledPresent was not set.
  store_cut_override(map, 11, "Al", 3, all);
  const std::string text = save_cut_overrides(map);
  EXPECT_NE(
      text.find("    { \"processId\": 11, \"material\": \"Al\", \"thickness\": 3.0000, \"cutSpeed\": 1.0000, "
                "\"cutHeight\": 2.0000, \"arcVoltage\": 3.0000, \"pierceHeight\": 4.0000, \"pierceDelay\": "
                "5.0000, \"thcDelay\": 6.0000, \"gasPressure\": 7.0000, \"updatedBy\": \"me\" },\n    { "
                "\"processId\": 12"),
      std::string::npos)
      << text;
  // An empty map still gives a complete object, with an empty line between the brackets.
  EXPECT_EQ(save_cut_overrides({}), "{\n  \"overrides\": [\n\n  ]\n}\n");
}

TEST(CutOverrides, SaveAndLoadRoundTripAtFourDecimals) {
  BxCutOverrideMap map;
  BxCutOverride o;
  // 1.2 / 25.4 is 0.047244..., which four decimals cut to 0.0472. The value read back is therefore
  // not quite the one stored.
  o.cutHeight = {1.2 / 25.4, true};
  // Quotes and backslashes survive the trip, while the line break here and the tab below come back
  // as spaces.
  o.reason = "say \"hi\" \\ back\nslash";
  o.updatedBy = "op\t1";
  store_cut_override(map, 12, "Mild \"Steel\"", 0.25, o);
  BxCutOverride p;
  // Presence has its own flag, because a plain bool cannot tell switched off from not given.
  p.thcEnabledPresent = true;
  p.thcEnabled = true;
  store_cut_override(map, 20, "Al", 2, p);

  BxCutOverrideMap back;
  std::string error;
  ASSERT_TRUE(load_cut_overrides(back, save_cut_overrides(map), &error)) << error;
  ASSERT_EQ(back.size(), 2u);
  const BxCutOverride* q = find_cut_override(back, 12, "Mild \"Steel\"", 0.25);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->cutHeight.present);
  EXPECT_DOUBLE_EQ(q->cutHeight.value, 0.0472);
  EXPECT_FALSE(q->cutSpeed.present);
  EXPECT_FALSE(q->thcEnabledPresent);
  EXPECT_EQ(q->reason, "say \"hi\" \\ back slash");
  EXPECT_EQ(q->updatedBy, "op 1");
  const BxCutOverride* r = find_cut_override(back, 20, "Al", 2);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->thcEnabledPresent);
  EXPECT_TRUE(r->thcEnabled);
}

TEST(CutOverrides, NonFiniteValuesAreNotWrittenSoTheFileStaysReadable) {
  BxCutOverrideMap map;
  BxCutOverride o;
  // JSON has no way to write infinity, so the field is dropped on saving and reads back as absent,
  // while the finite voltage beside it is kept.
  o.cutSpeed = {INFINITY, true};
  o.arcVoltage = {120, true};
  store_cut_override(map, 1, "M", 1, o);
  BxCutOverrideMap back;
  ASSERT_TRUE(load_cut_overrides(back, save_cut_overrides(map), nullptr));
  EXPECT_FALSE(back.begin()->second.cutSpeed.present);
  EXPECT_DOUBLE_EQ(back.begin()->second.arcVoltage.value, 120);
}

TEST(CutOverrides, LoadReplacesTheMapAndRefusesNonObjects) {
  BxCutOverrideMap map;
  store_cut_override(map, 1, "M", 1, BxCutOverride{});
  std::string error;
  EXPECT_FALSE(load_cut_overrides(map, "[1]", &error));
  EXPECT_EQ(error, "not a JSON object");
  EXPECT_EQ(map.size(), 1u) << "a refused text keeps the map";

  // An object without an overrides list is accepted and means no overrides, so it empties the map.
  // That differs from the refused text above, which leaves the map alone.
  EXPECT_TRUE(load_cut_overrides(map, "{\"other\": 1}", nullptr));
  EXPECT_TRUE(map.empty());

  // Process 3.9 is cut to 3, and 2.00001 rounds to the same key as 2, so the last two elements
  // name one entry. The later one replaces the earlier outright instead of merging with it, which
  // is why thcEnabled is absent at the end.
  const char* odd = R"({"overrides": [7,
      {"processId": 3.9, "material": "A", "thickness": 2, "thcEnabled": "no", "cutSpeed": "fast"},
      {"processId": 3, "material": "A", "thickness": 2.00001, "reason": "later wins"}]})";
  ASSERT_TRUE(load_cut_overrides(map, odd, nullptr));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_NE(map.find("0|0|"), map.end()) << "a non-object element is an all-default override";
  const BxCutOverride* a = find_cut_override(map, 3, "A", 2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->reason, "later wins");
  EXPECT_FALSE(a->thcEnabledPresent);
}

// A value that is not a JSON boolean counts as given and as true, so even a 0 here reads as
// enabled. Only a real false switches it off.
TEST(CutOverrides, ThcEnabledOfAnotherTypeIsPresentAndTrue) {
  BxCutOverrideMap map;
  ASSERT_TRUE(load_cut_overrides(map, R"({"overrides": [{"processId": 1, "material": "A", "thickness": 1,
                                             "thcEnabled": 0}]})",
                                 nullptr));
  const BxCutOverride* a = find_cut_override(map, 1, "A", 1);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->thcEnabledPresent);
  EXPECT_TRUE(a->thcEnabled);
}

TEST(CutOverrides, EscapingTouchesOnlyQuotesBackslashesAndLineBreaks) {
  // Tab, line feed and carriage return each become one space, and other control characters pass
  // through. The g is no hex digit, so it ends the \x01 escape.
  EXPECT_EQ(escape_override_text("a\"b\\c\td\ne\rf\x01g"), "a\\\"b\\\\c d e f\x01g");
}

// Adds nothing to PlasmaBlock; it gives these tests a suite name of their own.
class OverrideBlock : public PlasmaBlock {};

// The host passes millimetres and the library is in inches: 6.35 / 25.4 = 0.25, hence the key part
// 2500, and the height is divided the same way. A nan argument means leave this field alone, and a
// null reason keeps the earlier one, so repeated calls build up one entry.
TEST_F(OverrideBlock, SetOverrideStoresLibraryUnitsAndMerges) {
  load_fixture("inch_library.json");
  cutchart_set_override(&block, 12, "Mild Steel", 6.35, 1.2, NAN, NAN, NAN, "lower");
  auto map = block.overrides();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "12|2500|Mild Steel");
  EXPECT_DOUBLE_EQ(map.begin()->second.cutHeight.value, 1.2 / 25.4);
  EXPECT_FALSE(map.begin()->second.arcVoltage.present);

  cutchart_set_override(&block, 12, "Mild Steel", 6.35, NAN, NAN, NAN, 131, nullptr);
  // The map is a copy, so it has to be fetched again to see the second call.
  map = block.overrides();
  const BxCutOverride& o = map.begin()->second;
  EXPECT_DOUBLE_EQ(o.cutHeight.value, 1.2 / 25.4) << "kept from the first call";
  EXPECT_TRUE(o.arcVoltage.present);
  EXPECT_DOUBLE_EQ(o.arcVoltage.value, 131);
  EXPECT_EQ(o.reason, "lower");
}

// Setting an override for the row already selected takes effect at once, with no new selection
// posted. The 1.2 goes to inches and back, so it is compared with a small tolerance.
TEST_F(OverrideBlock, SelectionShowsTheOverrideInMillimetres) {
  load_fixture("inch_library.json");
  post_cut(12, "Mild Steel", "6.35");
  ASSERT_EQ(block.provenance, 1);
  EXPECT_FALSE(block.verified);
  cutchart_set_override(&block, 12, "Mild Steel", 6.35, 1.2, NAN, NAN, NAN, "lower");
  EXPECT_TRUE(block.overridden);
  EXPECT_TRUE(block.verified);
  EXPECT_NEAR(cut_reg("CutHeight"), 1.2, 1e-12);
  EXPECT_EQ(cut_reg("Overridden"), 1);
  EXPECT_EQ(cut_reg("Verified"), 1);
}

// An override is kept in the library's units and scaled with the row: a
// value that is no finite number in mm or mm/min is not laid over the row (the
// chart's value stays, the note names it), and nothing non-finite is published.
// The override itself is kept as it was given.
TEST(CutOverrides, OverrideNumbersArePublishedFinite) {
  struct Library {
    std::string units;  // empty: an inch library with speeds in ipm
    const char* thickness;
    const char* thk;  // posted, mm
    // The chart's values once published: mm, mm/min, V.
    double cutHeight, pierceHeight, cutSpeed, arcVoltage;
  };
  // The row built below has the same bare numbers in each library, so the published ones differ by
  // unit: speed 100 becomes 2540 mm/min from ipm, 100000 from m/min, and stays 100 in the metric
  // library.
  const Library inch{"", "0.25", "6.35", 0.06 * 25.4, 0.15 * 25.4, 100 * 25.4, 128};
  const Library mm{plasmatest::kMetric, "6", "6", 0.06, 0.15, 100, 128};
  const Library mMin{"\"length\": \"mm\", \"speed\": \"m/min\"", "6", "6", 0.06, 0.15, 100000, 128};
  // Builds the expected note. A null from stands for a value that was already not finite before
  // conversion, where the note names no units.
  const auto left_out = [](const char* field, const char* from, const char* to) {
    std::string text = std::string("machine override \"") + field + "\" left out: it is not a finite number";
    if (from != nullptr) text += std::string(" once converted from ") + from + " to " + to + " (too large)";
    return text + " - set it again as a number within range";
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    const Library& library;
    std::string members;   // of the overrides file's entry, in the library's units
    double hostCutHeight;  // mm, through the host's entry point; NaN: not set there
    double cutHeight, pierceHeight, cutSpeed, arcVoltage;  // published
    std::string note;
    bool overridden;
  };
  // The largest double is about 1.798e308. In an inch library 1e308 * 25.4 passes it and is left
  // out, while 7e306 * 25.4 is about 1.778e308 and still fits. For metres per minute the factor is
  // 1000, so 1e306 is already too large. Several notes are joined by two spaces in the order
  // speed, cut height, pierce height, and one finite field is enough to count as overridden.
  const Case cases[] = {
      {"inch cut height", inch, "\"cutHeight\": 1e308", none, inch.cutHeight, inch.pierceHeight,
       inch.cutSpeed, 128, left_out("cutHeight", "in", "mm"), false},
      {"inch pierce height", inch, "\"pierceHeight\": 1e308", none, inch.cutHeight, inch.pierceHeight,
       inch.cutSpeed, 128, left_out("pierceHeight", "in", "mm"), false},
      {"speed in inches per minute", inch, "\"cutSpeed\": -1e308", none, inch.cutHeight, inch.pierceHeight,
       inch.cutSpeed, 128, left_out("cutSpeed", "ipm", "mm/min"), false},
      {"speed in metres per minute", mMin, "\"cutSpeed\": 1e306", none, mMin.cutHeight, mMin.pierceHeight,
       mMin.cutSpeed, 128, left_out("cutSpeed", "m/min", "mm/min"), false},
      {"each field left out, a finite one still applied", inch,
       "\"cutSpeed\": 1e308, \"cutHeight\": 1e308, \"pierceHeight\": -1e308, \"arcVoltage\": 131", none,
       inch.cutHeight, inch.pierceHeight, inch.cutSpeed, 131,
       left_out("cutSpeed", "ipm", "mm/min") + "  " + left_out("cutHeight", "in", "mm") + "  " +
           left_out("pierceHeight", "in", "mm"),
       true},
      {"finite inch values", inch, "\"cutSpeed\": 90, \"cutHeight\": 0.05, \"pierceHeight\": 7e306", none,
       0.05 * 25.4, 7e306 * 25.4, 90 * 25.4, 128, "", true},
      {"an mm library keeps its largest numbers", mm, "\"cutHeight\": 1e308, \"cutSpeed\": 1e308", none,
       1e308, mm.pierceHeight, 1e308, 128, "", true},
      {"a voltage past the largest number", mm, "\"arcVoltage\": 1e999", none, mm.cutHeight, mm.pierceHeight,
       mm.cutSpeed, 128, left_out("arcVoltage", nullptr, nullptr), false},
      {"the host's largest cut height in an inch library", inch, "", std::numeric_limits<double>::max(),
       std::numeric_limits<double>::max(), inch.pierceHeight, inch.cutSpeed, 128, "", true},
      {"the host's infinite cut height in an inch library", inch, "", HUGE_VAL, inch.cutHeight,
       inch.pierceHeight, inch.cutSpeed, 128, left_out("cutHeight", nullptr, nullptr), false},
  };
  bxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the state that points to it, so it is destroyed after it.
    BxIO io;
    BxPlasmaState b;
    b.io = &io;
    b.publish_cut_params();
    const std::string row = std::string("{\"material\": \"M\", \"thickness\": ") + c.library.thickness +
                            ", \"cutSpeed\": 100, \"cutHeight\": 0.06, \"pierceHeight\": 0.15, "
                            "\"arcVoltage\": 128}";
    std::string error;
    ASSERT_TRUE(b.load_cut_library(plasmatest::library_json("lib", c.library.units, row), &error)) << error;
    // With no members the entry holds just its key, and the comma has to go too or the text would
    // not be valid JSON. The host's call below then merges its cut height into that entry.
    const std::string text = "{\"overrides\": [{\"processId\": 12, \"material\": \"M\", \"thickness\": " +
                             std::string(c.library.thickness) + (c.members.empty() ? "" : ", ") + c.members +
                             "}]}";
    const std::string path = dir.write("machine-overrides.json", text).string();
    ASSERT_TRUE(cutchart_load_overrides(&b, path.c_str()));
    if (!std::isnan(c.hostCutHeight)) {
      cutchart_set_override(&b, 12, "M", std::stod(c.library.thk), c.hostCutHeight, none, none, none, "");
    }
    // The selection is made after the overrides are in place, so this covers an override found
    // while selecting. The test before this one covers setting it on a row already selected.
    b.parse_process_params("CUT", "PROC", "12");
    b.parse_process_params("CUT", "MAT", "M");
    b.parse_process_params("CUT", "THK", c.library.thk);
    ASSERT_EQ(bx_cut_provenance(&b), kBxCutExact);

    const auto published = [&](const char* name) {
      return io.find_point("core/PlasmaCutParam", name)->read();
    };
    // Within a few units in the last place: the values went through the
    // library's units and back.
    const auto near = [](double expected) { return std::fabs(expected) * 1e-15; };
    EXPECT_NEAR(bx_cut_height(&b), c.cutHeight, near(c.cutHeight));
    // Compared exactly, because the getter and the published point must show the same number, not
    // two separate conversions of it.
    EXPECT_EQ(published("CutHeight"), bx_cut_height(&b));
    EXPECT_NEAR(bx_cut_pierce_height(&b), c.pierceHeight, near(c.pierceHeight));
    EXPECT_EQ(published("PierceHeight"), bx_cut_pierce_height(&b));
    EXPECT_NEAR(published("CutSpeed"), c.cutSpeed, near(c.cutSpeed));
    EXPECT_DOUBLE_EQ(published("ArcVoltage"), c.arcVoltage);
    EXPECT_EQ(bx_cut_note(&b), c.note);
    EXPECT_EQ(io.read_text(io.find_point("core/PlasmaCutParam", "Note")), c.note);
    EXPECT_EQ(published("Overridden"), c.overridden ? 1 : 0);
    // Holds even where the value was left out and Overridden is 0: verified follows from the entry
    // being there, overridden from a value having been applied.
    EXPECT_EQ(published("Verified"), 1) << "an override exists for the row";
    if (std::isnan(c.hostCutHeight)) {
      // Kept as loaded: saving writes what the file held.
      BxCutOverrideMap loaded;
      ASSERT_TRUE(load_cut_overrides(loaded, text, nullptr));
      // Both sides go through the saver, since the hand-written text does not have its layout or
      // four decimals. The infinite voltage is omitted on both sides. Host cases are skipped
      // because their entry no longer matches the file.
      EXPECT_EQ(save_cut_overrides(b.overrides()), save_cut_overrides(loaded));
    }
  }
}

// With process 77 not in the library there are no units to convert to, so 6 is keyed as 60000.
// Converted to inches it would have been 2362.
TEST_F(OverrideBlock, OverrideForAnUnknownProcessKeepsMillimetres) {
  load_fixture("inch_library.json");
  cutchart_set_override(&block, 77, "Mild Steel", 6, 1.5, NAN, NAN, NAN, nullptr);
  EXPECT_EQ(block.overrides().begin()->first, "77|60000|Mild Steel");
}

// A null block, material or path is refused quietly: no entry is stored, the change count stays,
// and loading and saving return false.
TEST_F(OverrideBlock, NullArgumentsChangeNothing) {
  const uint64_t count = block.change_count;
  cutchart_set_override(nullptr, 12, "M", 6, 1, 1, 1, 1, "r");
  cutchart_set_override(&block, 12, nullptr, 6, 1, 1, 1, 1, "r");
  EXPECT_TRUE(block.overrides().empty());
  EXPECT_EQ(block.change_count, count);
  EXPECT_FALSE(cutchart_load_overrides(nullptr, "x"));
  EXPECT_FALSE(cutchart_load_overrides(&block, nullptr));
  EXPECT_FALSE(cutchart_save_overrides(nullptr, "x"));
  EXPECT_FALSE(cutchart_save_overrides(&block, nullptr));
}

TEST_F(OverrideBlock, AllNanStoresAReasonOnlyOverride) {
  load_fixture("mm_library.json");
  post_cut(12, "Mild Steel", "3");
  // The entry carries no values, so nothing on the row is replaced and overridden stays false. Its
  // mere existence marks the row as verified, which lets an operator confirm a chart row without
  // changing it.
  cutchart_set_override(&block, 12, "Mild Steel", 3, NAN, NAN, NAN, NAN, "checked on the table");
  const auto map = block.overrides();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second.reason, "checked on the table");
  EXPECT_FALSE(block.overridden);
  EXPECT_TRUE(block.verified);
}

TEST_F(OverrideBlock, FileRoundTripAndReselect) {
  load_fixture("mm_library.json");
  post_cut(12, "Mild Steel", "6");
  ASSERT_TRUE(block.load_cut_overrides_file(bxtest::fixture("plasma/machine-overrides.json").c_str()));
  EXPECT_DOUBLE_EQ(block.cut_speed, 2150) << "loading reselects";
  EXPECT_DOUBLE_EQ(block.cut_height, 1.5);
  EXPECT_TRUE(block.overridden);

  bxtest::TempDir dir;
  const std::string path = (dir.path() / "machine-overrides.json").string();
  ASSERT_TRUE(cutchart_save_overrides(&block, path.c_str()));
  // This state has no library, yet saves the same text. Loading takes the numbers as they stand in
  // the file and converts nothing.
  BxPlasmaState other;
  ASSERT_TRUE(cutchart_load_overrides(&other, path.c_str()));
  EXPECT_EQ(other.overrides().size(), 2u);
  EXPECT_EQ(save_cut_overrides(other.overrides()), save_cut_overrides(block.overrides()));
  EXPECT_EQ(bxtest::read_file(path), save_cut_overrides(block.overrides()));
}

TEST_F(OverrideBlock, RefusedOverridesFileKeepsTheMapAndSaysWhy) {
  block.set_cut_override(1, "M", 1, BxCutOverride{});
  bxtest::TempDir dir;
  const auto bad = dir.write("bad.json", "not json");
  // Taken after the entry is stored, so it shows that the two failed loads count as no change.
  const uint64_t count = block.change_count;
  EXPECT_FALSE(cutchart_load_overrides(&block, bad.c_str()));
  // Text that does not parse at all gets the same message as valid JSON of another kind. A file
  // that cannot be opened is reported by its path instead.
  EXPECT_STREQ(cutchart_last_error(), "not a JSON object");
  EXPECT_FALSE(cutchart_load_overrides(&block, (dir.path() / "missing.json").c_str()));
  EXPECT_NE(std::string(cutchart_last_error()).find("missing.json"), std::string::npos);
  EXPECT_EQ(block.overrides().size(), 1u);
  EXPECT_EQ(block.change_count, count);
}

// The file itself may be written, but its folder may not. The save has to fail here because it
// puts a new file beside the old one and renames it into place, rather than writing over the old
// content.
TEST_F(OverrideBlock, FailedSaveLeavesTheOldFileWhole) {
  block.set_cut_override(1, "M", 1, BxCutOverride{});
  bxtest::TempDir dir;
  const auto path = dir.write("machine-overrides.json", "{\"overrides\": []} old content");
  // A folder where the new file would go cannot be written into.
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool saved = cutchart_save_overrides(&block, path.c_str());
  // Restored before any check can leave the test, as the temporary folder could not be emptied
  // otherwise.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  if (saved) GTEST_SKIP() << "running with rights that ignore folder permissions";
  EXPECT_EQ(bxtest::read_file(path), "{\"overrides\": []} old content");
  // The empty braces become a default-constructed directory_iterator, which is the end iterator,
  // so this counts the folder's entries.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "no temporary file left";
}

}  // namespace

namespace {

// Holds with any rights: the rename over a folder of that name fails, and
// neither the folder's content nor a temporary file may be left changed.
TEST(OverrideFile, FailedRenameReportsFalseAndLeavesNoTemporaryFile) {
  BxPlasmaState block;
  block.set_cut_override(1, "M", 1, BxCutOverride{});
  bxtest::TempDir dir;
  // Makes the target name a folder that is not empty. The new file can be written beside it, and
  // the failure comes only at the rename, when a temporary file already exists and has to be
  // removed.
  dir.write("machine-overrides.json/keep.txt", "kept");
  const auto target = dir.path() / "machine-overrides.json";
  EXPECT_FALSE(bx::plasma::cutchart_save_overrides(&block, target.c_str()));
  EXPECT_EQ(bxtest::read_file(target / "keep.txt"), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // A save does not create the folder it is asked to write into.
  EXPECT_FALSE(
      bx::plasma::cutchart_save_overrides(&block, (dir.path() / "no-such-folder" / "o.json").c_str()));
}

using namespace bx::plasma;

// Two host threads each set an override and save at once: the file holds
// both, whichever save ran last. The saves took their snapshots and then
// wrote with no order between them, so an older snapshot could land last
// while both reported success. The two spell the path differently: with a
// dot, or through a link to the file that the first save creates.
TEST(OverrideFile, TwoSavesAtOnceLoseNoOverride) {
  struct Case {
    const char* what;
    const char* second;  // the second spelling, in the folder
    bool link;           // the second spelling is a link to the file, which no save made yet
  };
  for (const Case& c : {Case{"with a dot", "./machine-overrides.json", false},
                        Case{"through a link to a file not there yet", "current-overrides.json", true}}) {
    SCOPED_TRACE(c.what);
    bxtest::TempDir dir;
    const std::string paths[2] = {(dir.path() / "machine-overrides.json").string(),
                                  (dir.path() / c.second).string()};
    // The link's target is relative to the link's own folder and does not exist yet, so the save
    // has to work out which file a dangling link means.
    if (c.link) std::filesystem::create_symlink("machine-overrides.json", paths[1]);
    constexpr int kTrials = 60;
    int lost = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      // Makes the link dangle again for the next trial. In the dot case the file from the trial
      // before stays and is replaced.
      if (c.link) std::filesystem::remove(paths[0]);
      BxPlasmaState block;
      // Holds both threads until each has started, so that their calls overlap as far as possible.
      std::latch start(2);
      bool saved[2] = {false, false};
      const auto saver = [&](int which) {
        start.arrive_and_wait();
        // Each thread stores its own entry, process 1 or 2, before it saves. If taking the
        // snapshot and writing it happen as one step, the save that runs last follows both stores
        // and must hold both entries.
        cutchart_set_override(&block, which + 1, "M", 1, 1.5, NAN, NAN, NAN, "");
        saved[which] = cutchart_save_overrides(&block, paths[which].c_str());
      };
      std::thread first(saver, 0);
      std::thread second(saver, 1);
      first.join();
      second.join();
      // Checked after both joins: a fatal assertion returns from the test, and destroying a thread
      // that is still joinable ends the program.
      ASSERT_TRUE(saved[0] && saved[1]) << "trial " << trial;
      BxPlasmaState back;
      // Read through the first spelling, so a save through the link has to reach the file behind
      // it.
      ASSERT_TRUE(cutchart_load_overrides(&back, paths[0].c_str()));
      if (back.overrides().size() != 2) ++lost;
    }
    EXPECT_EQ(lost, 0) << "trials of " << kTrials << " whose file lacks an override";
  }
}

// A file longer than the overrides loader takes (16 MiB) was saved; the next
// load refused it, and the save after that dropped every earlier override.
TEST(OverrideFile, AFileItsLoaderWouldRefuseIsNotSaved) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "no threads here, and writing and reading 16 MiB a byte at a time takes seconds under "
                  "ThreadSanitizer; the other builds run it";
#endif
  constexpr size_t kLimit = size_t{16} << 20;
  BxCutOverrideMap one;
  BxCutOverride o;
  o.reason = "x";
  store_cut_override(one, 1, "M", 1, o);
  // The size of a saved file with a one-byte reason, less that byte, is the fixed part around the
  // reason. What is left of the limit is the longest reason that fits. The letter r needs no
  // escaping, so each one takes one byte in the file.
  const size_t room = kLimit - (save_cut_overrides(one).size() - 1);
  struct Case {
    const char* what;
    size_t reason_bytes;
    bool saved;
  };
  bxtest::TempDir dir;
  const auto path = dir.path() / "machine-overrides.json";
  for (const Case& c : {Case{"one byte over", room + 1, false}, Case{"at the limit", room, true}}) {
    SCOPED_TRACE(c.what);
    const std::string old = "{\"overrides\": []}\n";
    // Puts the short file back for each case, so the refused save has old content to preserve and
    // the accepted one has a file to replace.
    dir.write("machine-overrides.json", old);
    BxPlasmaState block;
    cutchart_set_override(&block, 1, "M", 1, NAN, NAN, NAN, NAN, std::string(c.reason_bytes, 'r').c_str());
    const bool saved = cutchart_save_overrides(&block, path.c_str());
    if (!c.saved) {
      EXPECT_FALSE(saved);
      // Compared as a flag: a failure would print 16 MiB.
      EXPECT_TRUE(bxtest::read_file(path) == old) << "the old file is not whole";
      const std::string why = cutchart_last_error();
      EXPECT_NE(why.find("larger than the 16 MiB"), std::string::npos) << why;
      EXPECT_NE(why.find(path.string()), std::string::npos) << why;
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
      continue;
    }
    ASSERT_TRUE(saved) << cutchart_last_error();
    // Exactly 16 MiB is accepted by both saver and loader; the limit is the last size allowed, not
    // the first refused.
    EXPECT_EQ(std::filesystem::file_size(path), kLimit);
    BxPlasmaState back;
    ASSERT_TRUE(cutchart_load_overrides(&back, path.c_str())) << cutchart_last_error();
    EXPECT_EQ(back.overrides().begin()->second.reason.size(), c.reason_bytes);
  }
}

// A save keeps the file's owner, group and mode, and over a file that the
// caller may not write it gives 0 with why, the file as it was.
TEST(OverrideFile, AFileKeepsItsOwnerAndAWriteProtectedOneIsNotSavedOver) {
  bxtest::TempDir dir;
  const auto folder = dir.path() / "shared";
  std::filesystem::create_directories(folder);
  const auto path = folder / "machine-overrides.json";
  // Needs root, since giving a file to another user is not allowed otherwise. Owner and group
  // differ, so mixing them up would show, and neither is root's own id.
  if (bxtest::running_as_root()) {
    dir.write("shared/machine-overrides.json", "{}");
    ASSERT_EQ(::chown(path.c_str(), 65534, 65533), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    BxPlasmaState block;
    cutchart_set_override(&block, 1, "M", 1, 1.5, NAN, NAN, NAN, "");
    ASSERT_TRUE(cutchart_save_overrides(&block, path.c_str())) << cutchart_last_error();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "root's save gave the file to root";
    EXPECT_EQ(st.st_gid, 65533u);
    // The mask drops the file type bits and leaves the permissions with the set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Lets the unprivileged user create and rename files in the folder, so that the refusal below
    // can come only from the mode of the file.
    ASSERT_EQ(::chown(folder.c_str(), bxtest::unprivileged_uid(), bxtest::unprivileged_gid()), 0);
  }
  dir.write("shared/machine-overrides.json", "{}");
  ASSERT_EQ(::chown(path.c_str(), bxtest::unprivileged_uid(), bxtest::unprivileged_gid()), 0);
  // The user owns the file but may not write it. Renaming over it needs rights on the folder alone
  // and would succeed, so the save has to check the file's own permission.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const auto run = bxtest::run_unprivileged([&](std::string& text) {
    BxPlasmaState block;
    cutchart_set_override(&block, 1, "M", 1, 1.5, NAN, NAN, NAN, "");
    const bool saved = cutchart_save_overrides(&block, path.c_str());
    // Taken inside the run, right after the save, and passed out through text along with the
    // result.
    text = cutchart_last_error();
    return saved;
  });
  // Whether the run took place is separate from what it returned; without this, a run that never
  // started could pass for a refused save.
  ASSERT_TRUE(run.ran) << run.text;
  EXPECT_FALSE(run.result) << "saved over a write-protected file";
  EXPECT_NE(run.text.find("is write-protected"), std::string::npos) << run.text;
  EXPECT_EQ(bxtest::read_file(path), "{}");
}

}  // namespace
