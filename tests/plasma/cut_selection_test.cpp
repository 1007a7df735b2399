/*
 * Drives the cut-chart lookup through posted CUT pairs and checks the result both in the block's
 * fields and in the core/PlasmaCutParam registers. The fixture tests start with one metric library
 * loaded; a process, material and thickness are then posted in that order, and the selection is
 * complete only with the last. Provenance reads 0 for no row, 1 for an exact row, 2 for a blend, 3
 * above the chart and 4 below it. Further tests cover the warnings in the note, overrides, and
 * replacing or clearing libraries.
 */
#include <gtest/gtest.h>

#include "plasma_fixture.h"

namespace {

using plasmatest::PlasmaBlock;

class CutSelection : public PlasmaBlock {
 protected:
  // Runs after the base constructor has published the registers. A load that fails is a fatal
  // failure, and GoogleTest then skips the test body, so no test runs against an empty chart.
  void SetUp() override { load_fixture("mm_library.json"); }
};

TEST_F(CutSelection, ExactRowFillsTheBlockAndTheRegisters) {
  post_cut(12, "Mild Steel", "6");
  EXPECT_TRUE(block.from_library);
  EXPECT_EQ(block.provenance, 1);
  EXPECT_EQ(block.note.copy(), "");
  EXPECT_DOUBLE_EQ(block.cut_height, 1.6);
  EXPECT_DOUBLE_EQ(block.pierce_height, 3.6);
  EXPECT_DOUBLE_EQ(block.pierce_delay, 0.8);
  EXPECT_DOUBLE_EQ(block.arc_voltage, 130);
  EXPECT_DOUBLE_EQ(block.kerf, 1.6);
  EXPECT_DOUBLE_EQ(block.amperage, 45);
  EXPECT_TRUE(block.verified);
  EXPECT_FALSE(block.edge_start);
  EXPECT_EQ(block.gas.copy(), "Air");
  EXPECT_EQ(block.process_name.copy(), "45A shielded");

  EXPECT_EQ(cut_reg("FromLibrary"), 1);
  EXPECT_EQ(cut_reg("Provenance"), 1);
  EXPECT_DOUBLE_EQ(cut_reg("CutHeight"), 1.6);
  EXPECT_DOUBLE_EQ(cut_reg("CutSpeed"), 2000);
  EXPECT_DOUBLE_EQ(cut_reg("Thickness"), 6);
  EXPECT_DOUBLE_EQ(cut_reg("ProcessId"), 12);
  EXPECT_EQ(cut_text("Material"), "Mild Steel");
  EXPECT_EQ(cut_text("ProcessName"), "45A shielded");
}

TEST_F(CutSelection, ThicknessBetweenRowsBlendsAndIsNeverVerified) {
  post_cut(12, "Mild Steel", "4.5");
  EXPECT_EQ(block.provenance, 2);
  // The 6 mm row cuts at 2000 and the thinnest at 3000, so half of each gives 2500.
  EXPECT_DOUBLE_EQ(block.cut_speed, 2500);
  EXPECT_DOUBLE_EQ(block.cut_height, 1.55);
  EXPECT_DOUBLE_EQ(block.pierce_delay, 0.8);  // the thicker row's
  EXPECT_FALSE(block.verified);               // both rows are verified, the blend is not
  EXPECT_EQ(block.note.copy(), "interpolated between the chart rows either side");
  EXPECT_EQ(cut_text("Note"), "interpolated between the chart rows either side");
}

TEST_F(CutSelection, OutsideTheChartClampsToItsEnds) {
  // 2 mm lies below the thinnest row, whose speed of 3000 is used as it stands and not
  // extrapolated.
  post_cut(12, "Mild Steel", "2");
  EXPECT_EQ(block.provenance, 4);
  EXPECT_DOUBLE_EQ(block.cut_speed, 3000);
  // Posting THK alone is enough: process and material keep their last posted values and the lookup
  // runs again. 12 mm lies above the thickest row, which also supplies its edge start.
  post_cut("THK", "12");
  EXPECT_EQ(block.provenance, 3);
  EXPECT_DOUBLE_EQ(block.cut_speed, 1000);
  EXPECT_TRUE(block.edge_start);
  EXPECT_EQ(block.note.copy(), "thicker than the chart covers — using the thickest row");
}

TEST_F(CutSelection, RowGasAndThcSwitchComeFromTheRow) {
  post_cut(12, "Aluminium", "3");
  EXPECT_EQ(block.gas.copy(), "N2");
  // A fresh block has THC enabled, so false here can only have come from the row.
  EXPECT_FALSE(block.thc_enabled);
  EXPECT_EQ(cut_reg("ThcEnabled"), 0);
  EXPECT_EQ(cut_text("Gas"), "N2");
}

TEST_F(CutSelection, NoRowFallsBackToPostedValues) {
  post_cut(12, "mild steel", "6");  // materials compare case-sensitively
  EXPECT_FALSE(block.from_library);
  EXPECT_EQ(block.provenance, 0);
  EXPECT_EQ(block.note.copy(), "");  // nothing posted, nothing to say
  post_cut("CUTH", "1.5");
  post_cut("PIERCEH", "3.2");
  post_cut("PIERCEDELAY", "0.6");
  // With no row to use, the posted numbers become the working ones and the registers follow, while
  // FromLibrary stays 0.
  EXPECT_DOUBLE_EQ(block.cut_height, 1.5);
  EXPECT_DOUBLE_EQ(block.pierce_height, 3.2);
  EXPECT_DOUBLE_EQ(block.pierce_delay, 0.6);
  EXPECT_EQ(block.note.copy(), "using values posted by the CAM (no cut chart for this selection)");
  EXPECT_EQ(cut_reg("FromLibrary"), 0);
  EXPECT_DOUBLE_EQ(cut_reg("CutHeight"), 1.5);
}

TEST_F(CutSelection, IncompleteSelectionSkipsTheLookup) {
  post_cut("CUTH", "1.1");
  for (const auto& [proc, mat, thk] :
       {std::tuple{"0", "Mild Steel", "6"}, std::tuple{"12", "", "6"}, std::tuple{"12", "Mild Steel", "0"}}) {
    // The pairs go in one at a time, so the previous pass's values still count. In the second pass
    // PROC 12 completes a selection with the Mild Steel and 6 left from the first, and the empty
    // MAT must undo it; in the third MAT completes it and the zero THK undoes it. The 1.1 below
    // therefore also shows that the posted height returns after a row was in use.
    post_cut("PROC", proc);
    post_cut("MAT", mat);
    post_cut("THK", thk);
    EXPECT_FALSE(block.from_library) << proc << "/" << mat << "/" << thk;
    EXPECT_DOUBLE_EQ(block.cut_height, 1.1);
  }
}

TEST_F(CutSelection, EveryCutKeyButSeqReselects) {
  // Each pair counts once; the third (THK) completes the selection.
  const uint64_t before = block.change_count;
  post_cut("PROC", "12");
  EXPECT_FALSE(block.from_library);
  post_cut("MAT", "Mild Steel");
  EXPECT_FALSE(block.from_library);
  post_cut("THK", "10");
  EXPECT_TRUE(block.from_library);
  EXPECT_EQ(block.change_count - before, 3u);
  // SEQ publishes but does not reselect: a register overwritten by a script
  // comes back, the selection stays.
  io.find_point("core/PlasmaCutParam", "CutHeight")->write(5);
  post_cut("SEQ", "bx");
  EXPECT_TRUE(block.controller_sequence);
  // 1.8 is the 10 mm row's cut height, published again over the 5.
  EXPECT_DOUBLE_EQ(cut_reg("CutHeight"), 1.8);
  EXPECT_EQ(cut_reg("ControllerSequence"), 1);
}

TEST_F(CutSelection, SecondLibraryNeedsItsIdPosted) {
  // A new id adds a library beside the fixture's, where the same id would replace it. Its row has
  // the same process, material and thickness, so the speed, 1234 against 2000, tells which library
  // answered.
  load(plasmatest::library_json(
      "other", plasmatest::kMetric,
      R"({"material": "Mild Steel", "thickness": 6, "cutSpeed": 1234, "cutHeight": 2})"));
  post_cut(12, "Mild Steel", "6");
  EXPECT_FALSE(block.from_library) << "two libraries and no LIB: nothing chosen";
  // LIB reselects with the process, material and thickness already posted.
  post_cut("LIB", "cx45-mm");
  EXPECT_DOUBLE_EQ(block.cut_speed, 2000);
  post_cut("LIB", "other");
  EXPECT_DOUBLE_EQ(block.cut_speed, 1234);
  // An unknown id must not fall back to one of the loaded libraries.
  post_cut("LIB", "none-such");
  EXPECT_FALSE(block.from_library);
}

TEST(CutSelectionInch, InchLibraryIsScaledToMillimetres) {
  // This block has no register catalogue; parsing and lookup work without one.
  BxPlasmaState block;
  ASSERT_TRUE(block.load_cut_library(plasmatest::fixture_text("inch_library.json"), nullptr));
  block.parse_process_params("CUT", "PROC", "12");
  block.parse_process_params("CUT", "MAT", "Mild Steel");
  // THK is posted in millimetres whatever the library's units. 6.35 mm is 0.25 in, and it must
  // still match as an exact row after conversion.
  block.parse_process_params("CUT", "THK", "6.35");
  EXPECT_EQ(block.provenance, 1);
  // 0.06 in times 25.4 is 1.524 mm, and 100 in/min times 25.4 is 2540 mm/min. The tolerances
  // absorb the rounding of that product; the arc voltage further down is not a length and stays
  // unscaled.
  EXPECT_NEAR(block.cut_height, 1.524, 1e-12);
  EXPECT_NEAR(block.cut_speed, 2540, 1e-9);
  EXPECT_NEAR(block.pierce_height, 0.15 * 25.4, 1e-12);
  EXPECT_NEAR(block.kerf, 0.063 * 25.4, 1e-12);
  EXPECT_DOUBLE_EQ(block.thickness, 6.35);
  EXPECT_DOUBLE_EQ(block.arc_voltage, 128);
}

TEST_F(CutSelection, KerfWarningQuotesBothKerfsAndTheErrorPerSide) {
  post_cut("KERF", "1.5");
  post_cut(12, "Mild Steel", "6");  // chart kerf 1.6
  // The kerf error is shared by the two sides of the cut: (1.60 - 1.50) / 2 = 0.05 mm per side.
  EXPECT_EQ(
      block.note.copy(),
      "WARNING: the program was posted for a 1.50 mm kerf and this machine's chart says 1.60 mm, so parts "
      "will be about 0.05 mm off per side");
  // A difference of 0.02 mm is tolerated where 0.10 mm was not.
  post_cut("KERF", "1.58");
  EXPECT_EQ(block.note.copy(), "");
}

TEST_F(CutSelection, WarningsFollowTheLookupNote) {
  post_cut("KERF", "1.0");
  post_cut("CUTH", "1.3");
  post_cut(12, "Mild Steel", "4.5");  // interpolated kerf 1.5, cut height 1.55
  const std::string note = block.note.copy();
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the note begins with this text.
  EXPECT_EQ(
      note.rfind("interpolated between the chart rows either side  WARNING: the program was posted for a "
                 "1.00 mm kerf",
                 0),
      0u)
      << note;
  // (1.5 - 1.0) / 2 = 0.25 mm per side. The parts stand in a fixed order, two spaces apart: lookup
  // note, kerf warning, then the chart disagreement, raised here by 1.3 posted against 1.55.
  EXPECT_NE(note.find("so parts will be about 0.25 mm off per side  WARNING: this machine's chart disagrees"),
            std::string::npos)
      << note;
}

TEST_F(CutSelection, ChartRevisionWarningIsSilencedByAnOverride) {
  const std::string warning =
      "WARNING: this machine's chart disagrees with the posted values - the CAM and the controller are on "
      "different chart revisions";
  post_cut("CUTH", "1.5");
  post_cut(12, "Mild Steel", "6");  // chart cut height 1.6
  EXPECT_EQ(block.note.copy(), warning);
  // 0.02 mm from the chart's 1.6 is close enough to say nothing, while the 0.1 mm before it raised
  // the warning.
  post_cut("CUTH", "1.58");
  EXPECT_EQ(block.note.copy(), "");
  post_cut("PIERCEH", "3.0");  // chart 3.6
  EXPECT_EQ(block.note.copy(), warning);
  BxCutOverride nothing;
  // An override that sets no value still silences the warning, because an entry exists for this
  // cut. It changes no number, so the row stays verified and the block is not marked overridden.
  // The note clears without another post, so setting an override reselects.
  block.set_cut_override(12, "Mild Steel", 6, nothing);
  EXPECT_EQ(block.note.copy(), "");
  EXPECT_TRUE(block.verified);
  EXPECT_FALSE(block.overridden);
}

TEST_F(CutSelection, ReloadingAnIdReplacesInPlaceAndABadTextChangesNothing) {
  post_cut(12, "Mild Steel", "6");
  const uint64_t count = block.change_count;
  std::string edited = plasmatest::fixture_text("mm_library.json");
  // 16 is the length of the text searched for, from the opening quote to the last digit of 2000.
  // If the fixture lost that text, find would give npos and replace would throw.
  edited.replace(edited.find("\"cutSpeed\": 2000"), 16, "\"cutSpeed\": 2100");
  load(edited);
  EXPECT_EQ(block.library_count(), 1);
  EXPECT_DOUBLE_EQ(block.cut_speed, 2100) << "the load reselects";
  EXPECT_EQ(block.change_count, count + 1);

  std::string error;
  // A refused text leaves the library, the selected speed and the change count as they were, so a
  // host can try a file without losing the chart in use.
  EXPECT_FALSE(block.load_cut_library("{\"schemaVersion\": \"2.0\"}", &error));
  EXPECT_EQ(error, "unsupported schemaVersion '2.0' (this build reads 1.x)");
  EXPECT_EQ(block.library_count(), 1);
  EXPECT_DOUBLE_EQ(block.cut_speed, 2100);
  EXPECT_EQ(block.change_count, count + 1);
}

TEST_F(CutSelection, ClearingLibrariesKeepsOverridesAndFallsBack) {
  block.set_cut_override(12, "Mild Steel", 6, BxCutOverride{});
  post_cut("CUTH", "1.2");
  post_cut(12, "Mild Steel", "6");
  ASSERT_TRUE(block.from_library);
  const uint64_t count = block.change_count;
  // Clearing reselects at once and counts as one change. The override that stays behind does not
  // bring a row back, so the cut height drops to the posted 1.2.
  block.clear_cut_libraries();
  EXPECT_EQ(block.library_count(), 0);
  EXPECT_EQ(block.overrides().size(), 1u);
  EXPECT_FALSE(block.from_library);
  EXPECT_DOUBLE_EQ(block.cut_height, 1.2);
  EXPECT_EQ(block.change_count, count + 1);
}

}  // namespace
