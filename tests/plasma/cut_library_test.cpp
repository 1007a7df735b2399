/*
 * Checks how parse_cut_library turns JSON text into a BxCutLibrary, and when it refuses to. Most
 * tests take a small document from library_json, alter one part of it and look at the result or at
 * the exact message. A wrong version, a missing section, an unusable row or a number that is not
 * finite refuses the whole file, while many values of the wrong type fall back to defaults.
 * cut_unit_factors then gives the factors from the library's units to mm, mm/min and bar.
 */
#include "plasma/cut_library.h"

#include <gtest/gtest.h>

#include "library_text.h"

namespace {

using bx::plasma::cut_unit_factors;
using bx::plasma::parse_cut_library;
using plasmatest::library_json;

// Expects a refusal and returns its message. If the text parses after all, the test fails here and
// goes on with whatever error holds.
std::string parse_error(const std::string& json) {
  BxCutLibrary lib;
  std::string error;
  EXPECT_FALSE(parse_cut_library(json, lib, &error)) << json;
  return error;
}

TEST(CutLibrary, ReadsTheMetricFixtureWhole) {
  BxCutLibrary lib;
  std::string error;
  ASSERT_TRUE(parse_cut_library(plasmatest::fixture_text("mm_library.json"), lib, &error)) << error;
  EXPECT_EQ(lib.id, "cx45-mm");
  EXPECT_EQ(lib.vendor, "Example Plasma");
  EXPECT_EQ(lib.sourceType, "vendor-manual");
  EXPECT_EQ(lib.unitLength, "mm");
  EXPECT_EQ(lib.unitFlow, "lpm");
  ASSERT_EQ(lib.powerSupplies.size(), 1u);
  const BxPowerSupply& ps = lib.powerSupplies[0];
  EXPECT_TRUE(ps.supportsArcVoltageTHC);
  EXPECT_DOUBLE_EQ(ps.referenceLength, 7.5);
  ASSERT_EQ(ps.adjustments.size(), 2u);
  EXPECT_DOUBLE_EQ(ps.adjustments[0].leadLength, 7.5);  // sorted
  ASSERT_EQ(ps.processes.size(), 2u);
  const BxCutProcess& p = ps.processes[0];
  EXPECT_EQ(p.processId, 12);
  EXPECT_EQ(p.application, "mechanized-cut");
  EXPECT_EQ(p.nozzle, "N-45");
  EXPECT_TRUE(p.plasmaGas.present);
  EXPECT_EQ(p.plasmaGas.gas, "Air");
  EXPECT_DOUBLE_EQ(p.plasmaGas.flowCold, 190);
  EXPECT_FALSE(ps.processes[1].shieldGas.present);
  // Sorted by material (byte order), then thickness.
  ASSERT_EQ(p.cuts.size(), 4u);
  EXPECT_EQ(p.cuts[0].material, "Aluminium");
  // Material sorts before thickness, so the 3 mm aluminium row comes ahead of the 3 mm row of the
  // next material.
  const double thicknesses[] = {3, 3, 6, 10};
  for (size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(p.cuts[i].thickness, thicknesses[i]) << i;
  const BxCutRow& r3 = p.cuts[1];
  EXPECT_EQ(r3.gauge, "11");
  EXPECT_TRUE(r3.leadInMin.present);
  EXPECT_TRUE(r3.thcDelay.present);
  EXPECT_EQ(r3.dross, "light");
  EXPECT_FALSE(p.cuts[2].leadInMin.present);
}

TEST(CutLibrary, SchemaVersionMustBeOneDotSomething) {
  for (const char* ok : {"1.0", "1.12-beta"}) {
    std::string json = library_json("a", plasmatest::kMetric, R"({"material": "M", "thickness": 1})");
    // Replaces the first "1.0" in the text, which must be the schema version; a fixture with an
    // earlier "1.0" would change the wrong value.
    json.replace(json.find("1.0"), 3, ok);
    BxCutLibrary lib;
    EXPECT_TRUE(parse_cut_library(json, lib, nullptr)) << ok;
  }
  // The major number has to be exactly 1 with a dot after it: "10.1" begins with a 1 but is
  // refused, and so is a bare "1".
  for (const char* bad : {"2.0", "1", "10.1"}) {
    std::string json = library_json("a", "", R"({"material": "M", "thickness": 1})");
    json.replace(json.find("1.0"), 3, bad);
    EXPECT_EQ(parse_error(json),
              std::string("unsupported schemaVersion '") + bad + "' (this build reads 1.x)");
  }
  std::string as_number = library_json("a", "", "");
  // Removes the quotes as well, five characters in all. A version written as a number counts as
  // missing, not as unsupported.
  as_number.replace(as_number.find("\"1.0\""), 5, "1.0");
  EXPECT_EQ(parse_error(as_number), "missing schemaVersion");
}

TEST(CutLibrary, RefusalsNameTheMissingPart) {
  struct Case {
    std::string json;
    const char* message;
  };
  const Case cases[] = {
      {"{broken", "not a JSON object"},
      {"[]", "not a JSON object"},
      {"/* block */ {\"schemaVersion\": \"1.0\"}", "not a JSON object"},
      {R"({"library": {}, "powerSupplies": [{}]})", "missing schemaVersion"},
      {R"({"schemaVersion": "1.0", "powerSupplies": [{}]})", "missing 'library'"},
      {R"({"schemaVersion": "1.0", "library": {}})", "missing 'powerSupplies' array"},
      {R"({"schemaVersion": "1.0", "library": {}, "powerSupplies": {}})", "missing 'powerSupplies' array"},
      {R"({"schemaVersion": "1.0", "library": {}, "powerSupplies": []})",
       "library contains no power supplies"},
      {library_json("a", "", R"({"material": "M", "thickness": 0})"),
       "a cut row is missing material or thickness"},
      {library_json("a", "", R"({"material": "", "thickness": 2})"),
       "a cut row is missing material or thickness"},
      {library_json("a", "", R"({"material": "M", "thickness": 2}, {"material": "M", "thickness": -1})"),
       "a cut row is missing material or thickness"},
      {library_json("a", "", R"({"material": "M", "thickness": -nan})"),
       "a cut row is missing material or thickness"},
      {library_json("a", "", R"(5)"), "a cut row is missing material or thickness"},
  };
  // One bad row is enough: the case with a thickness of 2 followed by -1 refuses the file despite
  // its good first row. A thickness of -nan gets this message too, whereas 1e999 is reported as
  // not finite in the next test.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.json), c.message) << c.json;
}

// A number of a row (or the process's amperage) that overflowed or was
// written as inf or nan refuses the file, naming the library, process, row
// and key.
TEST(CutLibrary, NumbersThatAreNotFiniteAreRefusedWithTheirPlace) {
  struct Case {
    std::string rows;
    const char* where;
    const char* key;
  };
  const Case cases[] = {
      {R"({"material": "M", "thickness": 1e999})", "cut row 1 (M)", "thickness"},
      {R"({"material": "M", "thickness": 2}, {"material": "M", "thickness": 3, "cutSpeed": -1e999})",
       "cut row 2 (M)", "cutSpeed"},
      {R"({"material": "M", "thickness": 2, "cutHeight": -inf})", "cut row 1 (M)", "cutHeight"},
      {R"({"material": "M", "thickness": 2, "pierceHeight": 1e400})", "cut row 1 (M)", "pierceHeight"},
      {R"({"material": "M", "thickness": 2, "arcVoltage": -nan})", "cut row 1 (M)", "arcVoltage"},
      {R"({"material": "M", "thickness": 2, "pierceDelay": -inf})", "cut row 1 (M)", "pierceDelay"},
  };
  for (const Case& c : cases) {
    // Rows are counted from 1 in the message, with the material in brackets to help find them.
    EXPECT_EQ(parse_error(library_json("lib-a", "", c.rows)),
              std::string("library \"lib-a\", process 12, ") + c.where + ": \"" + c.key +
                  "\" is not a finite number (too large, inf or nan) - write it as a number within range");
  }
  std::string amperage = library_json("lib-a", "", "");
  const std::string written = "\"amperage\": 45";
  // Amperage belongs to the process, so the message names no row. The text must match what
  // library_json writes; if it is not found, replace throws out_of_range.
  amperage.replace(amperage.find(written), written.size(), "\"amperage\": 1e999");
  EXPECT_EQ(
      parse_error(amperage),
      "library \"lib-a\", process 12: \"amperage\" is not a finite number (too large, inf or nan) - write "
      "it as a number within range");
}

TEST(CutLibrary, OddTypesReadAsDefaults) {
  const std::string json = R"({"schemaVersion": "1.0", "library": 7, "powerSupplies": [3]})";
  BxCutLibrary lib;
  std::string error;
  // A library that is present but no object passes and leaves the defaults, and the 3 still counts
  // as one power supply, without processes.
  ASSERT_TRUE(parse_cut_library(json, lib, &error)) << error;
  EXPECT_EQ(lib.unitLength, "in");
  ASSERT_EQ(lib.powerSupplies.size(), 1u);
  EXPECT_TRUE(lib.powerSupplies[0].processes.empty());

  const std::string row = R"({"material": "M", "thickness": 2, "arcVoltage": "120", "thcEnabled": 1,
                              "verified": "yes", "plasmaGas": "O2"})";
  ASSERT_TRUE(parse_cut_library(library_json("a", "", row), lib, &error)) << error;
  // Text is not converted: "120" leaves the arc voltage absent and "yes" does not verify the row.
  // A gas given as a bare name instead of an object is absent too.
  const BxCutRow& r = lib.powerSupplies[0].processes[0].cuts[0];
  EXPECT_FALSE(r.arcVoltage.present);
  EXPECT_TRUE(r.thcEnabled);
  EXPECT_FALSE(r.verified);
  EXPECT_FALSE(r.plasmaGas.present);
}

TEST(CutLibrary, ProcessIdIsTruncatedTowardZeroAndSaturated) {
  std::string json = library_json("a", "", "", 0);
  json.replace(json.find("\"processId\": 0"), 14, "\"processId\": -12.9");
  BxCutLibrary lib;
  ASSERT_TRUE(parse_cut_library(json, lib, nullptr));
  // Truncation gives -12 where rounding down would give -13. The 1e300 below lies far outside the
  // range of int, where a plain cast is undefined, so it has to stop at the largest value,
  // 2147483647.
  EXPECT_EQ(lib.powerSupplies[0].processes[0].processId, -12);
  json.replace(json.find("-12.9"), 5, "1e300");
  ASSERT_TRUE(parse_cut_library(json, lib, nullptr));
  EXPECT_EQ(lib.powerSupplies[0].processes[0].processId, 2147483647);
}

TEST(CutLibrary, UnitNamesGiveTheirFactors) {
  struct Case {
    const char* units;
    double length, speed, pressure;
  };
  const Case cases[] = {
      {"", 25.4, 25.4, 0.06894757280343135},
      {"\"length\": \"mm\", \"speed\": \"mm/min\", \"pressure\": \"bar\"", 1, 1, 1},
      {"\"length\": \"in\", \"speed\": \"m/min\", \"pressure\": \"kPa\"", 25.4, 1000, 0.01},
      {"\"length\": \"MM\", \"speed\": \"fpm\", \"pressure\": 3", 1, 1, 0.06894757280343135},
  };
  for (const Case& c : cases) {
    BxCutLibrary lib;
    ASSERT_TRUE(parse_cut_library(library_json("a", c.units, ""), lib, nullptr)) << c.units;
    // Omitted units mean inches, inches per minute and psi. A pressure unit that is not text gets
    // the same psi factor, and the speed unit "fpm" gives 1 here, not the 304.8 of a foot.
    const BxCutUnitFactors f = cut_unit_factors(lib);
    EXPECT_DOUBLE_EQ(f.length, c.length) << c.units;
    EXPECT_DOUBLE_EQ(f.speed, c.speed) << c.units;
    EXPECT_DOUBLE_EQ(f.pressure, c.pressure) << c.units;
  }
}

TEST(CutLibrary, EachParseStartsFromDefaults) {
  BxCutLibrary lib;
  ASSERT_TRUE(parse_cut_library(plasmatest::fixture_text("mm_library.json"), lib, nullptr));
  // Parses into the library already filled by the fixture. Were only the given fields overwritten,
  // the old vendor and "mm" would survive; were supplies appended, there would be two.
  ASSERT_TRUE(parse_cut_library(library_json("b", "", ""), lib, nullptr));
  EXPECT_EQ(lib.id, "b");
  EXPECT_EQ(lib.vendor, "");
  EXPECT_EQ(lib.unitLength, "in");
  EXPECT_EQ(lib.powerSupplies.size(), 1u);
}

}  // namespace
