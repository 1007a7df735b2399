/*
 * Checks how a cut chart answers a request for one process, material and thickness: an exact row,
 * a blend of two neighbours, the row at the nearer end, or nothing with a message. Libraries come
 * from parsed JSON or are built by hand, go through lookup_cut_row, and the tests read back the
 * row, its provenance and its message. Further tests call the blending and unit scaling steps
 * directly, and one lays a stored override over a blended row. Lookups here answer in the
 * library's own units; scale_cut_lookup is a separate step.
 */
#include "plasma/cut_lookup.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "library_text.h"

namespace {

using namespace bx::plasma;

BxCutLibrary metric_library() {
  BxCutLibrary lib;
  std::string error;
  // EXPECT rather than ASSERT, because a fatal googletest assertion can be used only in a function
  // returning void.
  EXPECT_TRUE(parse_cut_library(plasmatest::fixture_text("mm_library.json"), lib, &error)) << error;
  // The factors are worked out from the parsed library and stored in it by the caller, so this has
  // to follow the parse.
  lib.factors = cut_unit_factors(lib);
  return lib;
}

TEST(CutLookup, MissingProcessOrMaterialSaysWhich) {
  const BxCutLibrary lib = metric_library();
  BxCutLookup l = lookup_cut_row(lib, 99, "Mild Steel", 6, nullptr);
  EXPECT_FALSE(l.found);
  EXPECT_EQ(l.message, "no process 99 in this library");
  l = lookup_cut_row(lib, 12, "mild steel", 6, nullptr);
  EXPECT_FALSE(l.found);
  EXPECT_EQ(l.message, "no rows for mild steel in process 12");
}

TEST(CutLookup, ChoosesExactClampedOrBlendedRows) {
  const BxCutLibrary lib = metric_library();
  struct Case {
    double t;
    int32_t provenance;
    double speed;
    const char* message;
  };
  // Both blends fall halfway between neighbouring speeds: 4.5 gives 2500, midway from 3000 to
  // 2000, and 8 gives 1500, midway from 2000 to 1000. Outside the chart the end row's speed is
  // used as it stands, with no extrapolation.
  const Case cases[] = {
      {6, kBxCutExact, 2000, ""},
      {6.00005, kBxCutExact, 2000, ""},
      {4.5, kBxCutInterpolated, 2500, "interpolated between the chart rows either side"},
      {8, kBxCutInterpolated, 1500, "interpolated between the chart rows either side"},
      {2, kBxCutThinner, 3000, "thinner than the chart covers — using the thinnest row"},
      {12, kBxCutThicker, 1000, "thicker than the chart covers — using the thickest row"},
  };
  for (const Case& c : cases) {
    const BxCutLookup l = lookup_cut_row(lib, 12, "Mild Steel", c.t, nullptr);
    ASSERT_TRUE(l.found) << c.t;
    EXPECT_EQ(l.provenance, c.provenance) << c.t;
    EXPECT_DOUBLE_EQ(l.row.cutSpeed, c.speed) << c.t;
    EXPECT_EQ(l.message, c.message) << c.t;
    EXPECT_DOUBLE_EQ(l.row.thickness, c.t) << "the row takes the asked thickness";
  }
  // With the 6.00005 case above, this brackets the tolerance for an exact match: a difference of
  // 0.00005 still counts as the row, 0.0002 does not.
  EXPECT_EQ(lookup_cut_row(lib, 12, "Mild Steel", 6.0002, nullptr).provenance, kBxCutInterpolated);
}

TEST(CutLookup, InterpolationBlendsOnlyWhatBothRowsHave) {
  BxCutRow thin, thick;
  thin.thickness = 2;
  thin.cutSpeed = 3000;
  thin.cutHeight = 1.0;
  thin.arcVoltage = {100, true};
  thin.pierceHeight = {3, true};
  thin.pierceDelay = {0.2, true};
  thin.verified = true;
  thin.gauge = "14";
  thick.thickness = 4;
  thick.cutSpeed = 2000;
  thick.cutHeight = 2.0;
  thick.arcVoltage = {120, true};
  thick.kerfWidth = {1.5, true};
  thick.pierceDelay = {0.6, true};
  thick.verified = true;
  thick.gauge = "10";
  thick.material = "M";
  // A fraction of 0.25 lies a quarter of the way from thin to thick: speed 3000 - 0.25 * 1000 =
  // 2750, voltage 100 + 0.25 * 20 = 105. What is not blended follows the thicker row, except that
  // the gauge is emptied and verified is cleared even though both rows had it set.
  const BxCutRow r = interpolate_cut_row(thin, thick, 0.25);
  EXPECT_DOUBLE_EQ(r.thickness, 2.5);
  EXPECT_DOUBLE_EQ(r.cutSpeed, 2750);
  EXPECT_DOUBLE_EQ(r.cutHeight, 1.25);
  EXPECT_DOUBLE_EQ(r.arcVoltage.value, 105);
  EXPECT_FALSE(r.pierceHeight.present);  // only the thinner row has it: the thicker's (absent)
  EXPECT_TRUE(r.kerfWidth.present);
  EXPECT_DOUBLE_EQ(r.kerfWidth.value, 1.5);
  EXPECT_DOUBLE_EQ(r.pierceDelay.value, 0.6);  // never blended
  EXPECT_FALSE(r.verified);
  EXPECT_EQ(r.gauge, "");
  EXPECT_EQ(r.material, "M");
}

TEST(CutLookup, RowsOfOneThicknessBlendWithFractionZero) {
  const std::string rows = R"({"material": "M", "thickness": 2, "cutSpeed": 100, "cutHeight": 1},
                              {"material": "M", "thickness": 4, "cutSpeed": 300, "cutHeight": 1},
                              {"material": "M", "thickness": 4, "cutSpeed": 500, "cutHeight": 1})";
  BxCutLibrary lib;
  ASSERT_TRUE(parse_cut_library(plasmatest::library_json("a", plasmatest::kMetric, rows), lib, nullptr));
  // Of the two rows at 4 the first in the list is the upper neighbour: halfway between 100 and 300
  // is 200, where the second would have given 300.
  EXPECT_DOUBLE_EQ(lookup_cut_row(lib, 12, "M", 3, nullptr).row.cutSpeed, 200);
  EXPECT_EQ(lookup_cut_row(lib, 12, "M", 4, nullptr).provenance, kBxCutExact);
}

// The lookup is given rows and a thickness as they come: rows that are not
// finite numbers and a thickness of inf or nan find no row (or the nearest
// end), and never a row past the last.
TEST(CutLookup, NumbersThatAreNotFiniteNeverReadPastTheRows) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<double> rows;
    double t;
    bool found;
    int32_t provenance;
  };
  // Comparisons with nan are false, so a search by thickness can run off the end of the rows; the
  // cases with found false pin that this ends in a message. A finite thickness below a single row
  // at inf still counts as thinner than the chart.
  const Case cases[] = {
      {"one row at inf, inf asked", {kInf}, kInf, false, 0},
      {"one row at nan, 5 asked", {kNan}, 5, false, 0},
      {"rows 3 and nan, 5 asked", {3, kNan}, 5, false, 0},
      {"rows 3 and 6, nan asked", {3, 6}, kNan, false, 0},
      {"rows 3 and 6, inf asked", {3, 6}, kInf, false, 0},
      {"one row at inf, 5 asked", {kInf}, 5, true, kBxCutThinner},
      {"rows 3 and inf, 5 asked", {3, kInf}, 5, true, kBxCutInterpolated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BxCutLibrary lib;
    lib.powerSupplies.resize(1);
    BxCutProcess& process = lib.powerSupplies[0].processes.emplace_back();
    process.processId = 12;
    for (double t : c.rows) {
      // The reference is used up before the next emplace_back, which may move the rows and leave
      // it dangling.
      BxCutRow& row = process.cuts.emplace_back();
      row.material = "M";
      row.thickness = t;
      row.cutSpeed = 1000;
    }
    const BxCutLookup l = lookup_cut_row(lib, 12, "M", c.t, nullptr);
    EXPECT_EQ(l.found, c.found);
    EXPECT_EQ(l.provenance, c.provenance);
    if (!c.found) {
      EXPECT_FALSE(l.message.empty());
    }
  }
}

TEST(CutLookup, OverrideReplacesPresentFieldsAndMarksVerified) {
  const BxCutLibrary lib = metric_library();
  BxCutOverrideMap overrides;
  BxCutOverride o;
  o.cutSpeed = {2150, true};
  o.pierceDelay = {0.9, true};
  o.thcEnabled = false;
  o.thcEnabledPresent = true;
  o.gasPressure = {6, true};
  // Stored under the asked thickness, 4.5, which is no row of the chart: an override belongs to
  // the thickness asked for, so it can sit on top of a blend and mark it verified.
  store_cut_override(overrides, 12, "Mild Steel", 4.5, o);
  const BxCutLookup l = lookup_cut_row(lib, 12, "Mild Steel", 4.5, &overrides);
  ASSERT_TRUE(l.found);
  EXPECT_TRUE(l.verified);
  EXPECT_DOUBLE_EQ(l.row.cutSpeed, 2150);
  EXPECT_DOUBLE_EQ(l.row.pierceDelay.value, 0.9);
  EXPECT_FALSE(l.row.thcEnabled);
  EXPECT_DOUBLE_EQ(l.row.cutHeight, 1.55);  // not overridden: the blend
  // The names come in this fixed order, whatever order the fields were set in.
  const std::vector<std::string> names{"cutSpeed", "pierceDelay", "thcEnabled", "gasPressure"};
  EXPECT_EQ(l.overriddenFields, names);
  // Another thickness has no override.
  EXPECT_FALSE(lookup_cut_row(lib, 12, "Mild Steel", 6, &overrides).overriddenFields.size());
}

TEST(CutLookup, ScalingBringsLengthsAndSpeedsToMillimetres) {
  BxCutLookup l;
  l.row.thickness = 0.25;
  l.row.cutHeight = 0.06;
  l.row.cutSpeed = 100;
  l.row.pierceHeight = {0.15, true};
  l.row.kerfWidth = {0.063, true};
  l.row.leadInMin = {0.2, true};
  l.row.arcVoltage = {128, true};
  l.row.pierceDelay = {0.7, true};
  // Lengths take the first factor and the speed the second, so 0.25 becomes 6.35 and 100 becomes
  // 2540. Voltage and delay are neither, and must come through unchanged.
  scale_cut_lookup(l, {25.4, 25.4, 0.0689});
  EXPECT_DOUBLE_EQ(l.row.thickness, 6.35);
  EXPECT_DOUBLE_EQ(l.row.cutHeight, 1.524);
  EXPECT_DOUBLE_EQ(l.row.cutSpeed, 2540);
  EXPECT_DOUBLE_EQ(l.row.pierceHeight.value, 0.15 * 25.4);
  EXPECT_DOUBLE_EQ(l.row.kerfWidth.value, 0.063 * 25.4);
  EXPECT_DOUBLE_EQ(l.row.leadInMin.value, 0.2 * 25.4);
  EXPECT_DOUBLE_EQ(l.row.arcVoltage.value, 128);
  EXPECT_DOUBLE_EQ(l.row.pierceDelay.value, 0.7);
}

}  // namespace
