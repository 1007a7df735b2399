/*
 * Checks the functions through which a host or driver reads the process block. With a null block
 * they give neutral answers; with a real one they give what the program posted and what the lookup
 * chose. Text is handed out as a copy that outlives a change to the block. The remaining tests
 * push chart numbers to the limit of a double and read the block on one thread while two others
 * change it.
 */
#include "bxcore/plasma_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "plasma/cutchart_entry.h"
#include "plasma_fixture.h"

namespace {

using plasmatest::PlasmaBlock;

TEST(ProcessGetters, NullBlockGivesNeutralValuesAndThcEnabledTrue) {
  EXPECT_EQ(bx_process_change_count(nullptr), 0);
  EXPECT_EQ(bx_thc_arc_voltage(nullptr), 0);
  EXPECT_FALSE(bx_thc_auto_reference(nullptr));
  EXPECT_EQ(bx_thc_delay(nullptr), 0);
  EXPECT_EQ(bx_thc_height_max(nullptr), 0);
  EXPECT_EQ(bx_thc_height_min(nullptr), 0);
  EXPECT_EQ(bx_thc_anti_dive(nullptr), 0);
  EXPECT_EQ(bx_thc_deadband(nullptr), 0);
  EXPECT_EQ(bx_plasma_amps(nullptr), 0);
  EXPECT_EQ(bx_plasma_gas(nullptr), 0);
  EXPECT_EQ(bx_plasma_pressure(nullptr), 0);
  EXPECT_EQ(bx_laser_frequency(nullptr), 0);
  EXPECT_EQ(bx_laser_duty(nullptr), 0);
  EXPECT_EQ(bx_laser_gas(nullptr), 0);
  EXPECT_EQ(bx_laser_pressure(nullptr), 0);
  EXPECT_EQ(bx_laser_min_power(nullptr), 0);
  EXPECT_EQ(bx_cut_pierce_height(nullptr), 0);
  EXPECT_EQ(bx_cut_height(nullptr), 0);
  EXPECT_EQ(bx_cut_pierce_delay(nullptr), 0);
  // The one null answer here that is not zero, false or empty. It equals a fresh block's default,
  // so having no block does not read as a chart that turns height control off.
  EXPECT_TRUE(bx_cut_thc_enabled(nullptr));
  EXPECT_FALSE(bx_cut_edge_start(nullptr));
  EXPECT_FALSE(bx_cut_verified(nullptr));
  EXPECT_FALSE(bx_cut_from_library(nullptr));
  EXPECT_EQ(bx_cut_provenance(nullptr), 0);
  EXPECT_STREQ(bx_cut_note(nullptr), "");
  EXPECT_STREQ(bx_cut_library_id(nullptr), "");
  EXPECT_EQ(bx_cut_process_id(nullptr), 0);
  EXPECT_STREQ(bx_cut_material(nullptr), "");
  EXPECT_EQ(bx_cut_thickness(nullptr), 0);
  EXPECT_EQ(bx_cutchart_library_count(nullptr), 0);
}

class Getters : public PlasmaBlock {};

TEST_F(Getters, ReadTheBlockAfterAProgramPostsItsCut) {
  load_fixture("mm_library.json");
  block.parse_process_params("THC", "VOLTAGE", "118.5");
  block.parse_process_params("THC", "AUTOREF", "1");
  block.parse_process_params("THC", "ANTIDIVE", "80");
  block.parse_process_params("PLASMA", "GAS", "O2");
  block.parse_process_params("LASER", "MINPOWER", "7");
  post_cut("LIB", "cx45-mm");
  // 10 mm has a row of its own, hence provenance 1 below, with cut height 1.8, pierce height 4.0
  // and pierce delay 1.2.
  post_cut(12, "Mild Steel", "10");
  EXPECT_DOUBLE_EQ(bx_thc_arc_voltage(&block), 118.5);
  EXPECT_TRUE(bx_thc_auto_reference(&block));
  EXPECT_EQ(bx_thc_anti_dive(&block), 80);
  EXPECT_EQ(bx_plasma_gas(&block), 1);
  EXPECT_EQ(bx_laser_min_power(&block), 7);
  EXPECT_DOUBLE_EQ(bx_cut_height(&block), 1.8);
  EXPECT_DOUBLE_EQ(bx_cut_pierce_height(&block), 4.0);
  EXPECT_DOUBLE_EQ(bx_cut_pierce_delay(&block), 1.2);
  EXPECT_TRUE(bx_cut_thc_enabled(&block));
  EXPECT_TRUE(bx_cut_edge_start(&block));
  EXPECT_TRUE(bx_cut_verified(&block));
  EXPECT_TRUE(bx_cut_from_library(&block));
  EXPECT_EQ(bx_cut_provenance(&block), 1);
  EXPECT_STREQ(bx_cut_library_id(&block), "cx45-mm");
  EXPECT_EQ(bx_cut_process_id(&block), 12);
  EXPECT_STREQ(bx_cut_material(&block), "Mild Steel");
  EXPECT_DOUBLE_EQ(bx_cut_thickness(&block), 10);
  EXPECT_EQ(bx_cutchart_library_count(&block), 1);
  // The field is an unsigned atomic and the getter's result is signed, so the field is loaded and
  // cast before comparing.
  EXPECT_EQ(bx_process_change_count(&block), static_cast<int64_t>(block.change_count.load()));
}

// Chart numbers that are finite as written are published finite: a value
// that would overflow once brought to mm or mm/min refuses the library with
// its place, and rows far apart blend without overflowing on the way.
TEST_F(Getters, ChartNumbersArePublishedFinite) {
  const std::string kInch;  // no units object: an inch library
  const std::string kMetricMinute = "\"length\": \"mm\", \"speed\": \"m/min\"";
  // The extra members are appended directly after the thickness, so they have to bring their own
  // leading comma.
  const auto row = [](const char* thickness, const std::string& more) {
    return std::string("{\"material\": \"M\", \"thickness\": ") + thickness + more + "}";
  };
  // Builds the whole expected message, so the test fixes the row number, counted from 1, as well
  // as the key and both unit names.
  const auto refusal = [](const char* where, const char* key, const char* from, const char* to) {
    return std::string("library \"big\", process 12, ") + where + ": \"" + key +
           "\" is not a finite number once converted from " + from + " to " + to +
           " (too large) - write it as a number within range";
  };
  struct Case {
    const char* what;
    std::string units;
    std::string rows;
    const char* thk;  // in mm
    // Empty when the library must load; otherwise the exact message, and the two heights are not
    // used.
    std::string refused;
    double cutHeight;
    double pierceHeight;
  };
  // The largest double is about 1.8e308. 1e308 in becomes 2.54e309 mm and 1e306 m/min becomes
  // 1e309 mm/min, so both are refused, while 7e306 in becomes about 1.78e308 mm and just fits. A
  // bad value in the second row refuses the library even though the thickness to be cut is in the
  // first.
  const Case cases[] = {
      {"inch cut height", kInch, row("0.25", ", \"cutHeight\": 1e308"), "6.35",
       refusal("cut row 1 (M)", "cutHeight", "in", "mm"), 0, 0},
      {"inch pierce height", kInch, row("0.25", ", \"pierceHeight\": 1e308"), "6.35",
       refusal("cut row 1 (M)", "pierceHeight", "in", "mm"), 0, 0},
      {"inch kerf of the second row", kInch, row("0.25", "") + ", " + row("0.5", ", \"kerfWidth\": 1e308"),
       "6.35", refusal("cut row 2 (M)", "kerfWidth", "in", "mm"), 0, 0},
      {"inch lead-in", kInch, row("0.25", ", \"leadInMin\": -1e308"), "6.35",
       refusal("cut row 1 (M)", "leadInMin", "in", "mm"), 0, 0},
      {"inch thickness", kInch, row("1e308", ""), "6.35", refusal("cut row 1 (M)", "thickness", "in", "mm"),
       0, 0},
      {"speed in inches per minute", kInch, row("0.25", ", \"cutSpeed\": 1e308"), "6.35",
       refusal("cut row 1 (M)", "cutSpeed", "ipm", "mm/min"), 0, 0},
      {"speed in metres per minute", kMetricMinute, row("2", ", \"cutSpeed\": 1e306"), "2",
       refusal("cut row 1 (M)", "cutSpeed", "m/min", "mm/min"), 0, 0},
      {"the largest inch heights that convert", kInch,
       row("0.25", ", \"cutHeight\": 7e306, \"pierceHeight\": -7e306"), "6.35", "", 7e306 * 25.4,
       -7e306 * 25.4},
      {"rows of opposite sign, half way", plasmatest::kMetric,
       row("2", ", \"cutHeight\": -1.7e308, \"pierceHeight\": 1.7e308") + ", " +
           row("4", ", \"cutHeight\": 1.7e308, \"pierceHeight\": -1.7e308"),
       "3", "", 0, 0},
      {"rows of opposite sign, a quarter way", plasmatest::kMetric,
       row("2", ", \"cutHeight\": -1.7e308, \"pierceHeight\": 1.7e308") + ", " +
           row("4", ", \"cutHeight\": 1.7e308, \"pierceHeight\": -1.7e308"),
       "2.5", "", -8.5e307, 8.5e307},
      {"inch rows of opposite sign", kInch,
       row("0.25", ", \"cutHeight\": -7e306, \"pierceHeight\": 7e306") + ", " +
           row("0.5", ", \"cutHeight\": 7e306, \"pierceHeight\": -7e306"),
       "9.525", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const bool loaded = block.load_cut_library(plasmatest::library_json("big", c.units, c.rows), &error);
    // Compared on success as well, where the message must be empty.
    EXPECT_EQ(error, c.refused);
    if (!loaded) continue;
    // The libraries share the id "big", so a good load replaces the one before it and no LIB is
    // needed to choose. 9.525 mm is 0.375 in, midway between 0.25 and 0.5.
    post_cut(12, "M", c.thk);
    EXPECT_EQ(bx_cut_from_library(&block), 1);
    // Rows this large blend to within a billionth of the largest double.
    const double near = 1e-9 * std::numeric_limits<double>::max();
    // Subtracting the opposite rows first would give 3.4e308, which overflows to infinity.
    // Weighting each row avoids that: a quarter of the way, 0.75 * -1.7e308 + 0.25 * 1.7e308 =
    // -8.5e307.
    EXPECT_NEAR(bx_cut_height(&block), c.cutHeight, near);
    // Compared without tolerance, since register and getter must give the same double.
    EXPECT_EQ(cut_reg("CutHeight"), bx_cut_height(&block));
    EXPECT_NEAR(bx_cut_pierce_height(&block), c.pierceHeight, near);
    EXPECT_EQ(cut_reg("PierceHeight"), bx_cut_pierce_height(&block));
  }
}

TEST_F(Getters, TextStaysValidWhenTheBlockChanges) {
  post_cut("MAT", "Mild Steel");
  const char* material = bx_cut_material(&block);
  // Growing the block's text can move its storage, which would leave a pointer into the block
  // dangling.
  post_cut("MAT", "a much longer material name that forces the block's text to grow");
  block.reset_job();
  // Checked before the getter is called again; the test claims nothing about the first pointer
  // after that.
  EXPECT_STREQ(material, "Mild Steel") << "the caller's copy is its own";
  EXPECT_STREQ(bx_cut_material(&block), "");
}

// The driver's stream thread reads the block while the host swaps libraries
// and the interpreter posts cuts; under ThreadSanitizer this shows any field
// read without its guard.
TEST_F(Getters, ReadersRaceWritersSafely) {
  const std::string mm = plasmatest::fixture_text("mm_library.json");
  const std::string inch = plasmatest::fixture_text("inch_library.json");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    int64_t last = 0;
    while (!stop.load()) {
      const int64_t count = bx_process_change_count(&block);
      // The count may stand still but must not go back, even across a job reset, so a reader can
      // detect a change by comparing it with the last count it saw.
      EXPECT_GE(count, last);
      last = count;
      // Storing the sum in a volatile keeps the reads from being optimised away.
      volatile double sink = bx_cut_height(&block) + bx_cut_thickness(&block) + bx_thc_arc_voltage(&block);
      (void)sink;
      // strlen reads the text to its end, so storage changed by a writer meanwhile would be
      // touched and show up as a race.
      EXPECT_LE(std::strlen(bx_cut_note(&block)), 400u);
      (void)bx_cut_material(&block);
      (void)bx_cut_library_id(&block);
      // Two texts are loaded in turn and a repeated id replaces, so the count stays within two
      // wherever the clears fall.
      EXPECT_LE(bx_cutchart_library_count(&block), 2);
    }
  });
  std::thread host([&] {
    for (int i = 0; i < 100; ++i) {
      bx::plasma::cutchart_load_text(&block, (i % 2 ? mm : inch).c_str(), nullptr);
      if (i % 10 == 0) bx::plasma::cutchart_clear(&block);
      bx::plasma::cutchart_set_override(&block, 12, "Mild Steel", 6, 1.5, NAN, NAN, NAN, "r");
    }
  });
  // The main thread plays the interpreter. Changing material, thickness and LIB moves the block
  // between selections, 4.5 being the thickness that blends two rows, while the host swaps the
  // charts underneath.
  for (int i = 0; i < 200; ++i) {
    post_cut(12, i % 2 ? "Mild Steel" : "Aluminium", i % 3 ? "6" : "4.5");
    post_cut("LIB", i % 5 ? "" : "cx45-mm");
    if (i % 50 == 0) block.reset_job();
  }
  // The reader runs until both writers are done, so their last changes are watched too. The flag
  // must be set before the reader is joined, or that join would not return.
  host.join();
  stop = true;
  reader.join();
  EXPECT_LE(block.library_count(), 2);
}

}  // namespace
