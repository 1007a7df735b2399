// The start migrates one legacy spindle-speed binding row per start into a
// spindle record, saves the profile and reloads the planner's bindings.

#include <gtest/gtest.h>

#include "driver/driver_fixture.h"

namespace drivertest {
namespace {

// Starts a machine on profiles that hold AO.SPINDLE binding rows and checks the outcome in three
// places: the text of the saved file, the spindle records read back from it, and the bindings held
// by the running planner. If a row is left over, the saved text becomes the profile of a second
// machine, whose start must take that row.
const std::string kLegacyRow = R"({ "signal": "Spindle Speed", "device": "R56", "pin": "AO.SPINDLE" })";
const std::string kFloodRow = R"({ "signal": "Coolant Flood", "device": "R56", "pin": "DO.00" })";

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character past each hit, and text without a match gives 0.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ProfileMigration, OneLegacyRowPerStart) {
  struct Case {
    const char* name;
    std::string top;
    std::string tarvik;
    bool spindleCreated;
    int spindleRecords;  // -1: no array
    // Compared with both the saved text and the planner's bindings, which works because a legacy
    // row names AO.SPINDLE once and the flood row never does.
    int legacyRowsLeft;
  };
  const Case cases[] = {
      {"spindle maximum set",
       R"("spindle": { "max_rpm": 24000 }, "io": [)" + kFloodRow + "," + kLegacyRow + "]", "", true, 1, 0},
      {"no spindle maximum", R"("io": [)" + kLegacyRow + "," + kFloodRow + "]", "", false, -1, 0},
      {"spindle maximum 0", R"("spindle": { "max_rpm": 0 }, "io": [)" + kLegacyRow + "]", "", false, -1, 0},
      {"spindles already there", R"("spindle": { "max_rpm": 24000 }, "io": [)" + kLegacyRow + "]",
       R"("spindles": [ { "index": 0, "outputType": "PWM", "channel": 3 }, { "index": 1 } ])", false, 2, 0},
      {"two legacy rows", R"("spindle": { "max_rpm": 1000 }, "io": [)" + kLegacyRow + "," + kLegacyRow + "]",
       "", true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(profileText(c.tarvik, c.top));
    m.start();
    const char* path = m.profile().c_str();
    const std::string saved = bxtest::read_file(m.profile());
    EXPECT_EQ(countOf(saved, "AO.SPINDLE"), c.legacyRowsLeft) << saved;
    EXPECT_EQ(bx_config_array_len(path, "tarvik.spindles"), c.spindleRecords);
    if (c.spindleCreated) {
      char type[32];
      bx_config_get_string(path, "tarvik.spindles[0].outputType", type, sizeof type, "");
      EXPECT_STREQ(type, "0-10V");
      EXPECT_EQ(bx_config_get_int(path, "tarvik.spindles[0].index", -1), 0);
      EXPECT_EQ(bx_config_get_int(path, "tarvik.spindles[0].device", -1), 0);
      EXPECT_EQ(bx_config_get_int(path, "tarvik.spindles[0].channel", -1), 0);
    }
    // Two records occur just in the case that brought its own; channel 3 shows that its first one
    // was kept, since a migrated record has channel 0.
    if (c.spindleRecords == 2) {
      EXPECT_EQ(bx_config_get_int(path, "tarvik.spindles[0].channel", -1), 3);
    }
    // The running planner lost the row too.
    int legacyBindings = 0;
    for (int i = 0; i < bxAPI_io_binding_count(m.io()); ++i)
      legacyBindings += std::string(bxAPI_io_binding_pin(m.io(), i)) == "AO.SPINDLE";
    EXPECT_EQ(legacyBindings, c.legacyRowsLeft);
    if (c.legacyRowsLeft > 0) {
      // The next start takes the next row.
      m.shutdown();
      // The text was read before the shutdown, so this start sees what the first one saved: two
      // rows, then one, then none.
      Machine again(saved);
      again.start();
      EXPECT_EQ(countOf(bxtest::read_file(again.profile()), "AO.SPINDLE"), 0);
    }
  }
}

}  // namespace
}  // namespace drivertest
