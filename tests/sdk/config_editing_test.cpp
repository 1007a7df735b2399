// Editing a machine file without a machine: staged values and how they read
// back, which spellings of a path share edits, save and discard (also when the
// file cannot be written), and edits and saves racing a machine's open.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <climits>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "sdk/machine.h"
#include "sdk/sdk_fixture.h"

namespace fs = std::filesystem;
using namespace sdktest;

namespace {

// Reads through the SDK, so a staged edit wins over the file. "<def>" in the answer means neither
// had a text for the key; result then gets -1, otherwise the length of the whole text.
std::string get_string(const std::string& path, const char* key, int* result = nullptr) {
  char buf[256];
  const int n = bx_sdk_config_get_string(path.c_str(), key, buf, sizeof buf, "<def>");
  if (result != nullptr) *result = n;
  return buf;
}

// The fallback -12345 is a value no test stages, so seeing it means the key has no number.
double get_double(const std::string& path, const char* key) {
  return bx_sdk_config_get_double(path.c_str(), key, -12345.0);
}

std::string write_file(const fs::path& dir, const std::string& name, const std::string& text) {
  write_text(dir / name, text);
  return (dir / name).string();
}

// Each case stages its value under the same key, replacing the one before it, and then reads it
// through all three getters, whatever kind it was staged as.
TEST(SdkConfigEdit, StagedValuesReadBackByKind) {
  MachineFolder folder;
  const std::string p = folder.config();
  struct Case {
    const char* what;
    std::function<int(const char*)> stage;
    const char* text;
    double number;
    int as_int;
  };
  // The int getter cuts towards zero (-2.75 gives -2) and clamps what does not fit (1e20 gives
  // INT_MAX). A text gives the number it starts with: " 12.5e1xyz" is 125 as a double, but 12 as
  // an int, which stops at the point. "0x1A" is 26 as a double and 0 as an int, which stops at the
  // x. The 17 digits of 0.1 are what it takes to read the same double back.
  const Case cases[] = {
      {"int 5", [&](const char* k) { return bx_sdk_config_set_int(p.c_str(), k, 5); }, "5", 5, 5},
      {"bool 7", [&](const char* k) { return bx_sdk_config_set_bool(p.c_str(), k, 7); }, "true", 1, 1},
      {"bool 0", [&](const char* k) { return bx_sdk_config_set_bool(p.c_str(), k, 0); }, "false", 0, 0},
      {"double 0.1", [&](const char* k) { return bx_sdk_config_set_double(p.c_str(), k, 0.1); },
       "0.10000000000000001", 0.1, 0},
      {"double -2.75", [&](const char* k) { return bx_sdk_config_set_double(p.c_str(), k, -2.75); }, "-2.75",
       -2.75, -2},
      {"huge double", [&](const char* k) { return bx_sdk_config_set_double(p.c_str(), k, 1e20); }, "1e+20",
       1e20, INT_MAX},
      {"huge negative", [&](const char* k) { return bx_sdk_config_set_double(p.c_str(), k, -1e20); },
       "-1e+20", -1e20, INT_MIN},
      {"text number", [&](const char* k) { return bx_sdk_config_set_string(p.c_str(), k, " 12.5e1xyz"); },
       " 12.5e1xyz", 125, 12},
      {"text hex", [&](const char* k) { return bx_sdk_config_set_string(p.c_str(), k, "0x1A"); }, "0x1A", 26,
       0},
      {"text word", [&](const char* k) { return bx_sdk_config_set_string(p.c_str(), k, "abc"); }, "abc", 0,
       0},
      {"text too big", [&](const char* k) { return bx_sdk_config_set_string(p.c_str(), k, "-99999999999"); },
       "-99999999999", -99999999999.0, INT_MIN},
      {"text null", [&](const char* k) { return bx_sdk_config_set_string(p.c_str(), k, nullptr); }, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.stage("edit.k"), 0);
    int n = 0;
    EXPECT_EQ(get_string(p, "edit.k", &n), c.text);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
    EXPECT_DOUBLE_EQ(get_double(p, "edit.k"), c.number);
    EXPECT_EQ(bx_sdk_config_get_int(p.c_str(), "edit.k", -7), c.as_int);
  }
  EXPECT_EQ(bx_sdk_config_discard(p.c_str()), 0);
}

// A file has no form for an infinite or NaN number: saved, it would read
// back as a missing key, and the machine would run on a default.
TEST(SdkConfigEdit, NonFiniteNumbersAreRefusedWhenStaged) {
  // The refusal comes from the setter, not from a later save, and names the key. The value read
  // before the loop must still be the answer after each try.
  MachineFolder folder;
  const std::string p = folder.config();
  const double kept = get_double(p, "axes[0].max_limit");
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(bx_sdk_config_set_double(p.c_str(), "axes[0].max_limit", v), BX_SDK_E_ARG);
    EXPECT_EQ(thread_error(),
              "bx_sdk_config_set_double: the value for \"axes[0].max_limit\" is not a finite number - give a "
              "number.");
    EXPECT_EQ(get_double(p, "axes[0].max_limit"), kept) << "nothing staged";
  }
  EXPECT_EQ(bx_sdk_config_set_laser(p.c_str(), "dac", std::numeric_limits<double>::infinity(), 0, 100, 0),
            BX_SDK_E_ARG);
  EXPECT_EQ(thread_error(),
            "bx_sdk_config_set_laser: freq_hz must be a finite number (0 keeps the one set).");
  // With every setter refused there is nothing to apply. The bx_config_ getters that follow ask
  // the store below the SDK, which knows no staged edits, so they show what the save really wrote.
  ASSERT_EQ(bx_sdk_config_save(p.c_str()), 0);
  EXPECT_EQ(bx_config_get_double(p.c_str(), "axes[0].max_limit", -1), kept);
  EXPECT_EQ(bx_config_get_string(p.c_str(), "tarvik.laser.kind", nullptr, 0, ""), -1) << "no laser staged";
}

// Under a decimal comma the C library's own number functions follow the locale: strtod would stop
// at the point of "2.5" and give 2, and printf would write "2,5". Both directions are checked
// here, text to number and number to text.
TEST(SdkConfigEdit, TextsReadAsNumbersTheSameUnderADecimalCommaLocale) {
  MachineFolder folder;
  const std::string p = folder.config();
  ASSERT_EQ(bx_sdk_config_set_string(p.c_str(), "edit.t", "2.5"), 0);
  ASSERT_EQ(bx_sdk_config_set_double(p.c_str(), "edit.d", 2.5), 0);
  // Copied into a string, because the text setlocale returns may be overwritten by the next call
  // to it.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "de_DE.utf8") == nullptr) {
    GTEST_SKIP() << "no locale with a decimal comma is installed (scripts/install-deps.sh makes one)";
  }
  // Both reads run under the comma locale, and the old locale is back before anything is compared,
  // so the checks and the tests after this one do not run under the changed one.
  const double number = get_double(p, "edit.t");
  const std::string text = get_string(p, "edit.d");
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(number, 2.5);
  EXPECT_EQ(text, "2.5");
  bx_sdk_config_discard(p.c_str());
}

TEST(SdkConfigEdit, GettersFallBackToTheFileAndCutTexts) {
  MachineFolder folder;
  const std::string p = folder.config();
  // Nothing is staged yet, so these answers come from the file itself.
  EXPECT_EQ(get_double(p, "axes[1].max_limit"), 300);
  EXPECT_EQ(bx_sdk_config_get_int(p.c_str(), "axes[2].counts_per_unit", 0), 400);
  int n = 0;
  EXPECT_EQ(get_string(p, "driver", &n), "dryrun_driver.so");
  EXPECT_EQ(n, 16);
  EXPECT_EQ(get_string(p, "missing", &n), "<def>");
  EXPECT_EQ(n, -1);
  EXPECT_EQ(get_string(p, "axes[0].max_velocity", &n), "<def>") << "a number in the file is no text";
  EXPECT_EQ(n, -1);

  // The staged text hides the file's "dryrun_driver.so" from here on.
  ASSERT_EQ(bx_sdk_config_set_string(p.c_str(), "driver", "abcdef"), 0);
  // Room for three bytes takes "ab" and the terminator. The result is still 6, the length of the
  // whole text, which is how a caller learns that it was cut.
  char buf[3] = {'x', 'x', 'x'};
  EXPECT_EQ(bx_sdk_config_get_string(p.c_str(), "driver", buf, 3, "d"), 6);
  EXPECT_STREQ(buf, "ab");
  // With size 0 there is no room even for a terminator, so the buffer must stay as it was. A null
  // buffer is accepted in the same way, whatever size comes with it, and both calls still return
  // the full length.
  char untouched[2] = {'x', 'x'};
  EXPECT_EQ(bx_sdk_config_get_string(p.c_str(), "driver", untouched, 0, "d"), 6);
  EXPECT_EQ(untouched[0], 'x');
  EXPECT_EQ(bx_sdk_config_get_string(p.c_str(), "driver", nullptr, 10, "d"), 6);
  bx_sdk_config_discard(p.c_str());
}

// Setters and getters treat a missing argument differently: a setter returns an error and leaves a
// message with its own name in it, while a getter has no way to report one and just answers with
// the fallback.
TEST(SdkConfigEdit, MissingPathOrKey) {
  const struct {
    const char* name;
    std::function<int(const char*, const char*)> set;
  } setters[] = {
      {"bx_sdk_config_set_double",
       [](const char* p, const char* k) { return bx_sdk_config_set_double(p, k, 1); }},
      {"bx_sdk_config_set_int", [](const char* p, const char* k) { return bx_sdk_config_set_int(p, k, 1); }},
      {"bx_sdk_config_set_bool",
       [](const char* p, const char* k) { return bx_sdk_config_set_bool(p, k, 1); }},
      {"bx_sdk_config_set_string",
       [](const char* p, const char* k) { return bx_sdk_config_set_string(p, k, "1"); }},
  };
  // Null and empty count the same, for the path as for the key. Each pair lacks exactly one of the
  // two, so neither check can hide behind the other.
  const std::pair<const char*, const char*> missing[] = {
      {nullptr, "k"}, {"", "k"}, {"m.json", nullptr}, {"m.json", ""}};
  for (const auto& s : setters) {
    for (const auto& [path, key] : missing) {
      EXPECT_EQ(s.set(path, key), BX_SDK_E_ARG) << s.name;
      EXPECT_EQ(thread_error(), std::string(s.name) + ": config_path and key are required.");
    }
  }
  for (const auto& [path, key] : missing) {
    EXPECT_EQ(bx_sdk_config_get_double(path, key, 1.5), 1.5);
    EXPECT_EQ(bx_sdk_config_get_int(path, key, 9), 9);
    // Filled with x first, so that "def" and the empty text below are known to have been written
    // by the call. A null fallback text reads as an empty one.
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(bx_sdk_config_get_string(path, key, buf, sizeof buf, "def"), -1);
    EXPECT_STREQ(buf, "def");
    EXPECT_EQ(bx_sdk_config_get_string(path, key, buf, sizeof buf, nullptr), -1);
    EXPECT_STREQ(buf, "");
  }
  EXPECT_EQ(bx_sdk_config_save(nullptr), BX_SDK_E_ARG);
  EXPECT_EQ(thread_error(), "bx_sdk_config_save: no config_path.");
  EXPECT_EQ(bx_sdk_config_discard(""), BX_SDK_E_ARG);
  EXPECT_EQ(thread_error(), "bx_sdk_config_discard: no config_path.");
}

TEST(SdkConfigEdit, AKeyStagedAgainKeepsItsPlaceAndTakesTheNewKind) {
  MachineFolder folder;
  const std::string p = folder.config();
  // Applied in staging order, "list" ends as the text; had the second "list[0]"
  // moved to the end, the array would have come back.
  ASSERT_EQ(bx_sdk_config_set_int(p.c_str(), "list[0]", 5), 0);
  ASSERT_EQ(bx_sdk_config_set_string(p.c_str(), "list", "text"), 0);
  // Replaces the 5 where it stands. The save then sets list[0] to 6 first and puts the text over
  // the whole list after it.
  ASSERT_EQ(bx_sdk_config_set_int(p.c_str(), "list[0]", 6), 0);
  ASSERT_EQ(bx_sdk_config_set_int(p.c_str(), "kind", 5), 0);
  // Changes the kind as well as the value: the 5 is gone, and any value but 0 is stored as true,
  // so the 7 reads back as 1.
  ASSERT_EQ(bx_sdk_config_set_bool(p.c_str(), "kind", 7), 0);
  ASSERT_EQ(bx_sdk_config_save(p.c_str()), 0);
  char buf[16];
  EXPECT_EQ(bx_config_get_string(p.c_str(), "list", buf, sizeof buf, ""), 4);
  EXPECT_STREQ(buf, "text");
  // The fallback 9 is no boolean, so a 1 can only come from the stored value.
  EXPECT_EQ(bx_config_get_bool(p.c_str(), "kind", 9), 1);
  EXPECT_EQ(bx_config_get_int(p.c_str(), "kind", 9), 9) << "stored as a boolean, not a number";
}

TEST(SdkConfigEdit, SpellingsOfOneFileShareTheirEdits) {
  MachineFolder folder;
  const std::string p = folder.config();
  const fs::path dir = folder.folder();
  // The folder has to exist, since Linux resolves "sub/.." by walking through sub.
  fs::create_directories(dir / "sub");
  const std::string relative = fs::relative(p, fs::current_path()).string();
  ASSERT_EQ(bx_sdk_config_set_int(p.c_str(), "edit.n", 42), 0);
  // The same file by way of a parent step, a dot, a double slash and two paths relative to the
  // working directory. An edit staged under the first spelling has to show through each of them.
  for (const std::string& same :
       {(dir / "sub" / ".." / "mill.json").string(), (dir / "." / "mill.json").string(),
        dir.string() + "//mill.json", relative, "./" + relative}) {
    EXPECT_EQ(bx_sdk_config_get_int(same.c_str(), "edit.n", -1), 42) << same;
  }
  // Another file on Linux, whatever its letters.
  const std::string upper = (dir / "MILL.json").string();
  // This file has its own value for the key. If letters were folded, the staged 42 would answer
  // instead of the 1.
  write_text(upper, "{\"edit\": {\"n\": 1}}");
  EXPECT_EQ(bx_sdk_config_get_int(upper.c_str(), "edit.n", -1), 1);

  // The save goes through the spelling it was given.
  const std::string other = (dir / "sub" / ".." / "mill.json").string();
  // The edits were staged under p and are saved under another spelling, which has to find them and
  // write them to the same file.
  ASSERT_EQ(bx_sdk_config_save(other.c_str()), 0);
  EXPECT_EQ(bx_config_get_int(p.c_str(), "edit.n", -1), 42);
  // Rewritten behind the SDK's back with a different number. An edit left over under any spelling
  // would still answer 42.
  write_text(p, "{\"edit\": {\"n\": 3}}");
  EXPECT_EQ(bx_sdk_config_get_int(relative.c_str(), "edit.n", -1), 3)
      << "the save dropped the edits of every spelling";
}

// A machine file with an A axis on motor 4; edit changes its text first.
MachineFolder folder_with_a_axis(const std::function<void(std::string&)>& edit = {}) {
  // Both new entries go to the front of their lists, so the entries already there move up by one:
  // X, at axes[0] and motors[0] in the plain file, is entry 1 of each here, and A is entry 0.
  return MachineFolder([&](std::string& t) {
    replace_once(t, "\"axes\": [",
                 "\"axes\": [\n    { \"axis_idx\": 3, \"master_motor\": 4, \"max_velocity\": 50, "
                 "\"max_accel\": 500 },");
    replace_once(t, "\"motors\": [", "\"motors\": [\n    { \"motor_idx\": 4, \"counts_per_unit\": 10 },");
    // Runs last, so the caller's edit can also change the A axis entry just added.
    if (edit) edit(t);
  });
}

void make_inch(std::string& t) { replace_once(t, "\"metric_units\": true", "\"metric_units\": false"); }

// The seven numbers an axis call stages, as the file holds them: in the file's own units, before a
// loader converts anything.
struct AxisKeys {
  double counts, velocity, acceleration, max_velocity, max_accel, min_limit, max_limit;
};

// Takes positions in the two lists, not axis or motor numbers; the two differ as soon as entries
// are moved or renumbered. A key found neither staged nor in the file comes back as -12345.
AxisKeys staged_axis(const std::string& p, int axes_entry, int motors_entry) {
  const std::string a = "axes[" + std::to_string(axes_entry) + "].";
  const std::string m = "motors[" + std::to_string(motors_entry) + "].";
  auto d = [&](const std::string& key) { return get_double(p, key.c_str()); };
  return {d(m + "counts_per_unit"), d(m + "velocity"),  d(m + "acceleration"), d(a + "max_velocity"),
          d(a + "max_accel"),       d(a + "min_limit"), d(a + "max_limit")};
}

// Compares to within a few units in the last place, so a quotient such as 6000 / 25.4 may be
// worked out in another order than here.
void expect_axis(const AxisKeys& got, const AxisKeys& want) {
  EXPECT_DOUBLE_EQ(got.counts, want.counts);
  EXPECT_DOUBLE_EQ(got.velocity, want.velocity);
  EXPECT_DOUBLE_EQ(got.acceleration, want.acceleration);
  EXPECT_DOUBLE_EQ(got.max_velocity, want.max_velocity);
  EXPECT_DOUBLE_EQ(got.max_accel, want.max_accel);
  EXPECT_DOUBLE_EQ(got.min_limit, want.min_limit);
  EXPECT_DOUBLE_EQ(got.max_limit, want.max_limit);
}

// The call takes mm and minutes, and metric_units decides what is staged from them. A staged value
// counts before it is saved, but only a boolean false makes the file an inch file: the text
// "false" and the number 0 leave it metric, whether staged or already in the file.
TEST(SdkConfigAxis, UnitsOfTheFileDecideTheStagedValues) {
  // What the call's arguments 1000, 6000, 254, 0 and 254 become. A metric file holds the speed per
  // second, 6000 / 60 = 100, and the rest unchanged. An inch file holds 1000 * 25.4 = 25400
  // counts, 254 / 25.4 = 10 for the acceleration and upper limit, and the speed still per minute,
  // 6000 / 25.4, about 236.2. A rotary axis has no inches, so A gets the metric row even in an
  // inch file.
  const AxisKeys metric{1000, 100, 254, 100, 254, 0, 254};
  const AxisKeys inch{25400, 6000 / 25.4, 10, 6000 / 25.4, 10, 0, 10};
  struct Case {
    const char* what;
    bool inch_file;
    std::function<void(const std::string&)> before;  // staged first
    int axis, axes_entry, motors_entry;
    AxisKeys want;
  };
  auto none = [](const std::string&) {};
  const Case cases[] = {
      {"metric file", false, none, 0, 1, 1, metric},
      {"inch file", true, none, 0, 1, 1, inch},
      {"rotary axis of an inch file", true, none, 3, 0, 0, metric},
      {"staged bool false", false,
       [](const std::string& p) { bx_sdk_config_set_bool(p.c_str(), "metric_units", 0); }, 0, 1, 1, inch},
      {"staged text \"false\"", false,
       [](const std::string& p) { bx_sdk_config_set_string(p.c_str(), "metric_units", "false"); }, 0, 1, 1,
       metric},
      {"staged number 0", false,
       [](const std::string& p) { bx_sdk_config_set_int(p.c_str(), "metric_units", 0); }, 0, 1, 1, metric},
      {"staged bool true on an inch file", true,
       [](const std::string& p) { bx_sdk_config_set_bool(p.c_str(), "metric_units", 1); }, 0, 1, 1, metric},
      {"number 0 in the file", false,
       [](const std::string& p) {
         // Saved first, so that the axis call finds the number in the file and not among the
         // staged edits.
         bx_sdk_config_set_int(p.c_str(), "metric_units", 0);
         ASSERT_EQ(bx_sdk_config_save(p.c_str()), 0);
       },
       0, 1, 1, metric},
      // Entries are found through staged indexes.
      {"staged axis and motor indexes", false,
       [](const std::string& p) {
         // Entry 1 gives up being X, and entry 3 becomes X with motor 3 as its master. The call
         // for axis 0 must then stage into axes[3] and motors[4], the entry of motor 3, because
         // A's motor comes first in that list.
         bx_sdk_config_set_int(p.c_str(), "axes[1].axis_idx", 7);
         bx_sdk_config_set_int(p.c_str(), "axes[3].axis_idx", 0);
         bx_sdk_config_set_int(p.c_str(), "axes[3].master_motor", 3);
       },
       0, 3, 4, metric},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh file for each case, so that what one case staged or saved cannot decide the units of
    // the next.
    MachineFolder folder = c.inch_file ? folder_with_a_axis(make_inch) : folder_with_a_axis();
    const std::string p = folder.config();
    c.before(p);
    ASSERT_EQ(bx_sdk_config_set_axis(p.c_str(), c.axis, 1000, 6000, 254, 0, 254), 0) << thread_error();
    expect_axis(staged_axis(p, c.axes_entry, c.motors_entry), c.want);
    bx_sdk_config_discard(p.c_str());
  }
}

TEST(SdkConfigAxis, RefusalsStageNothing) {
  MachineFolder folder = folder_with_a_axis([](std::string& t) {
    // Z loses its master motor, and A below is pointed at motor 9. Both must be refused with the
    // same message, though A's entry does name a motor.
    replace_once(t, "\"axis_idx\": 2, \"master_motor\": 2,", "\"axis_idx\": 2,");
    replace_once(t, "\"axis_idx\": 3, \"master_motor\": 4,", "\"axis_idx\": 3, \"master_motor\": 9,");
  });
  const std::string p = folder.config();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string args = "bx_sdk_config_set_axis: config_path and an axis 0-5 (X Y Z A B C) are required.";
  const std::string above = "bx_sdk_config_set_axis: counts, speed and acceleration must be above 0.";
  const std::string finite =
      "bx_sdk_config_set_axis: counts, speed, acceleration and limits must be finite numbers.";
  // The rows also fix the order of the checks. A NaN acceleration is not above 0, so it gets that
  // message and not the one about finite numbers; infinite counts are above 0 and get the second.
  // The limits have no sign to check, so NaN and infinity there go straight to the finite check.
  const struct {
    const char* path;
    int axis;
    double counts, speed, accel, low, high;
    int code;
    std::string text;
  } cases[] = {
      {nullptr, 0, 1, 1, 1, 0, 1, BX_SDK_E_ARG, args},
      {"", 0, 1, 1, 1, 0, 1, BX_SDK_E_ARG, args},
      {p.c_str(), -1, 1, 1, 1, 0, 1, BX_SDK_E_ARG, args},
      {p.c_str(), 6, 1, 1, 1, 0, 1, BX_SDK_E_ARG, args},
      {p.c_str(), 0, 0, 1, 1, 0, 1, BX_SDK_E_ARG, above},
      {p.c_str(), 0, 1, -1, 1, 0, 1, BX_SDK_E_ARG, above},
      {p.c_str(), 0, 1, 1, nan, 0, 1, BX_SDK_E_ARG, above},
      {p.c_str(), 0, inf, 1, 1, 0, 1, BX_SDK_E_ARG, finite},
      {p.c_str(), 0, 1, 1, 1, nan, 1, BX_SDK_E_ARG, finite},
      {p.c_str(), 0, 1, 1, 1, 0, inf, BX_SDK_E_ARG, finite},
      {p.c_str(), 0, 1, 1, 1, 5, 4.999, BX_SDK_E_ARG,
       "bx_sdk_config_set_axis: min limit is above max limit."},
      {p.c_str(), 4, 1, 1, 1, 0, 1, BX_SDK_E_NOT_SET_UP, "The config has no \"axes\" entry for axis B."},
      {p.c_str(), 2, 1, 1, 1, 0, 1, BX_SDK_E_NOT_SET_UP, "Axis Z has no master motor in the config."},
      {p.c_str(), 3, 1, 1, 1, 0, 1, BX_SDK_E_NOT_SET_UP, "Axis A has no master motor in the config."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bx_sdk_config_set_axis(c.path, c.axis, c.counts, c.speed, c.accel, c.low, c.high), c.code)
        << c.text;
    EXPECT_EQ(thread_error(), c.text);
  }
  // Read after all the refusals, so a single value staged by any call for X would show here.
  expect_axis(staged_axis(p, 1, 1), {100, 200, 2000, 200, 2000, -5, 400});  // the file's values
  // Only a minimum above the maximum is refused: 5 and 4.999 fail in the table, 7 and 7 pass here.
  EXPECT_EQ(bx_sdk_config_set_axis(p.c_str(), 0, 1, 1, 1, 7, 7), 0) << "equal limits pass";
}

// Closes the circle: stage, save, open a machine and ask its planner. An inch file must give the
// same mm values as a metric one, so the conversion at staging and the one at loading have to
// cancel out.
TEST(SdkConfigAxis, SavedValuesAreWhatTheLoadersRead) {
  for (const bool inch : {false, true}) {
    SCOPED_TRACE(inch ? "inch file" : "metric file");
    MachineFolder folder = inch ? MachineFolder(make_inch) : MachineFolder();
    const std::string p = folder.config();
    ASSERT_EQ(bx_sdk_config_set_axis(p.c_str(), 0, 800, 6000, 500, -10, 250), 0);
    ASSERT_EQ(bx_sdk_config_save(p.c_str()), 0);
    BxSdkMachine* m = open_or_fail(p);
    ASSERT_NE(m, nullptr);
    double velocity = 0, acceleration = 0;
    ASSERT_TRUE(bx_tp_axis_limits(m->planner, 0, &velocity, &acceleration));
    // 6000 mm a minute is 100 mm a second for both files. The tolerance takes up the rounding of
    // dividing by 25.4 and multiplying again.
    EXPECT_NEAR(velocity, 100, 1e-6);
    EXPECT_NEAR(acceleration, 500, 1e-6);
    BxMotorMap motor;
    ASSERT_TRUE(bxAPI_tp_motor_map_get(m->planner, 0, &motor));
    EXPECT_EQ(motor.motor_idx, 0);
    EXPECT_NEAR(motor.counts_per_unit, 800, 1e-6);
    EXPECT_NEAR(motor.velocity, 100, 1e-6);
    EXPECT_NEAR(motor.acceleration, 500, 1e-6);
    bx_sdk_close(m);
    // The stored limit is in the file's unit: 250 mm stays 250 in the metric file and becomes
    // about 9.84 in the inch file.
    EXPECT_NEAR(bx_config_get_double(p.c_str(), "axes[0].max_limit", 0), inch ? 250 / 25.4 : 250, 1e-6);
  }
}

TEST(SdkConfigLaser, KindsAndPercentages) {
  MachineFolder folder([](std::string& t) {
    // Gives the file a frequency of its own, which the calls with 0 further down have to leave
    // alone.
    replace_once(t, "\"tp\": {", "\"tarvik\": { \"laser\": { \"freqHz\": 5000 } },\n  \"tp\": {");
  });
  const std::string p = folder.config();
  const std::string kind_text = "bx_sdk_config_set_laser: kind is \"laserPWM\", \"dac\" or \"\".";
  // The kind must match to the letter: other capitals or a space at either end are refused, not
  // corrected.
  for (const char* kind : {"LaserPWM", "laserpwm", "DAC", "dac ", " dac", "pwm"}) {
    EXPECT_EQ(bx_sdk_config_set_laser(p.c_str(), kind, 1000, 0, 100, 0), BX_SDK_E_ARG) << kind;
    EXPECT_EQ(thread_error(), kind_text);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One step below 0, one above 100, a minimum above the maximum, and NaN on either side. Every
  // comparison with NaN is false, so the range has to be checked as a condition that must hold,
  // not as a list of things that must not.
  for (const auto& [low, high] :
       std::vector<std::pair<double, double>>{{-0.1, 50}, {0, 100.1}, {60, 50}, {nan, 50}, {0, nan}}) {
    EXPECT_EQ(bx_sdk_config_set_laser(p.c_str(), "dac", 1000, low, high, 0), BX_SDK_E_ARG)
        << low << " " << high;
    EXPECT_EQ(thread_error(), "bx_sdk_config_set_laser: 0 <= min_pct <= max_pct <= 100.");
  }
  EXPECT_EQ(bx_sdk_config_set_laser(nullptr, "dac", 1000, 0, 100, 0), BX_SDK_E_ARG);
  EXPECT_EQ(thread_error(), "bx_sdk_config_set_laser: no config_path.");
  EXPECT_EQ(get_string(p, "tarvik.laser.kind"), "<def>") << "refusals stage nothing";

  // Laser off: nothing else is looked at.
  ASSERT_EQ(bx_sdk_config_set_laser(p.c_str(), "", -5, 500, -500, 1), 0);
  // A staged boolean reads as the word "false" through the text getter.
  EXPECT_EQ(get_string(p, "tp.laser_mode"), "false");
  // Starts at a value that is neither a length nor the -1 of a missing key. The 0 that comes back
  // says that an empty kind was staged, which is more than no kind at all.
  int n = -2;
  EXPECT_EQ(get_string(p, "tarvik.laser.kind", &n), "");
  EXPECT_EQ(n, 0);
  // The percentages 500 and -500 were neither refused nor staged.
  EXPECT_EQ(get_double(p, "tarvik.laser.minPct"), -12345.0);
  ASSERT_EQ(bx_sdk_config_set_laser(p.c_str(), nullptr, 0, 0, 0, 0), 0) << "no kind is laser off";

  // A frequency of 0 leaves the stored one alone.
  ASSERT_EQ(bx_sdk_config_set_laser(p.c_str(), "laserPWM", 0, 5, 90, 1), 0);
  EXPECT_EQ(get_string(p, "tp.laser_mode"), "true");
  EXPECT_EQ(get_double(p, "tp.laser_max_power"), 100);
  EXPECT_EQ(get_string(p, "tarvik.laser.kind"), "laserPWM");
  EXPECT_EQ(get_double(p, "tarvik.laser.minPct"), 5);
  EXPECT_EQ(get_double(p, "tarvik.laser.maxPct"), 90);
  EXPECT_EQ(get_string(p, "tarvik.laser.invert"), "true");
  ASSERT_EQ(bx_sdk_config_save(p.c_str()), 0);
  // The 0 staged no frequency, so the save left the file's 5000 in place.
  EXPECT_EQ(bx_config_get_double(p.c_str(), "tarvik.laser.freqHz", 0), 5000);
  EXPECT_EQ(bx_config_get_bool(p.c_str(), "tp.laser_mode", 7), 1);
  EXPECT_EQ(bx_config_get_bool(p.c_str(), "tarvik.laser.invert", 7), 1);

  // Two calls in a row: the 0 in the second must keep the 3000 staged by the first, and not bring
  // back the 5000 from the file.
  ASSERT_EQ(bx_sdk_config_set_laser(p.c_str(), "dac", 3000, 0, 100, 0), 0);
  ASSERT_EQ(bx_sdk_config_set_laser(p.c_str(), "dac", 0, 0, 100, 0), 0);
  EXPECT_EQ(get_double(p, "tarvik.laser.freqHz"), 3000) << "a staged frequency stays too";
  bx_sdk_config_discard(p.c_str());
}

TEST(SdkConfigSave, ASaveWritesTheEditsAndDropsThem) {
  MachineFolder folder;
  const std::string p = folder.config();
  ASSERT_EQ(bx_sdk_config_set_double(p.c_str(), "axes[0].max_limit", 380.5), 0);
  ASSERT_EQ(bx_sdk_config_set_string(p.c_str(), "name", "mill two"), 0);
  ASSERT_EQ(bx_sdk_config_save(p.c_str()), 0);
  EXPECT_EQ(bx_config_get_double(p.c_str(), "axes[0].max_limit", 0), 380.5);
  // Puts a file without a name and with another limit in place of the saved one. An edit that
  // outlived the save would still answer 380.5 or "mill two".
  write_text(p, "{\"axes\": [{\"max_limit\": 1}]}");
  EXPECT_EQ(get_double(p, "axes[0].max_limit"), 1) << "no staged edit left";
  EXPECT_EQ(get_string(p, "name"), "<def>");

  // Without edits a save rewrites the file in the store's form.
  MachineFolder plain;
  // rfind with position 0 asks whether the text starts with "//". The test's file opens with a
  // comment, and after the save it opens with the brace, so the leading comment does not survive a
  // save.
  ASSERT_EQ(bxtest::read_file(plain.config()).rfind("//", 0), 0u);
  ASSERT_EQ(bx_sdk_config_save(plain.config().c_str()), 0);
  EXPECT_EQ(bxtest::read_file(plain.config()).rfind("{\n", 0), 0u);
  EXPECT_EQ(bx_sdk_config_discard(plain.config().c_str()), 0) << "nothing to discard is fine";
}

// The store takes no key path that would wreck the file (one through a list
// that holds entries, or one starting with an index), and its setters do not
// say so. The save does: it names the key, writes nothing and keeps the
// edits.
TEST(SdkConfigSave, AKeyTheStoreRefusesFailsTheSave) {
  MachineFolder folder;
  const std::string p = folder.config();
  const std::string original = bxtest::read_file(p);
  // Taken from the store before anything is staged, to compare with after the failed saves.
  const double kept = bx_config_get_double(p.c_str(), "axes[0].max_limit", -1);
  for (const std::string key : {"axes.max_limit", "[0]"}) {
    SCOPED_TRACE(key);
    // A good edit goes in ahead of the bad one. If the save applied edits as it went, this one
    // would already be in the store or the file when the bad key turned up.
    ASSERT_EQ(bx_sdk_config_set_double(p.c_str(), "axes[0].max_limit", 380.5), 0);
    // "axes.max_limit" treats the list of axes as a section, and "[0]" has no name in front of its
    // index. Staging accepts both; only the save finds out.
    ASSERT_EQ(bx_sdk_config_set_int(p.c_str(), key.c_str(), 3), 0);
    EXPECT_EQ(bx_sdk_config_save(p.c_str()), BX_SDK_E_ARG);
    EXPECT_EQ(thread_error(),
              "bx_sdk_config_save: the key \"" + key + "\" cannot be set in " + p +
                  " (its path is empty, starts with an index, or runs through a list or section "
                  "that holds other values); nothing was written. Discard the edits and stage "
                  "them again under a valid key.");
    EXPECT_EQ(bxtest::read_file(p), original);
    EXPECT_EQ(bx_config_get_double(p.c_str(), "axes[0].max_limit", -1), kept) << "the store holds the file";
    EXPECT_EQ(get_double(p, "axes[0].max_limit"), 380.5) << "the edits stay";
    // Needed before the next key: the refused edit is kept, so it would make the next save fail
    // too, under the wrong name.
    ASSERT_EQ(bx_sdk_config_discard(p.c_str()), 0);
  }
  // Every kind of value is checked where it lands.
  ASSERT_EQ(bx_sdk_config_set_bool(p.c_str(), "flag", 1), 0);
  ASSERT_EQ(bx_sdk_config_set_string(p.c_str(), "name", "mill two"), 0);
  // An empty text is a value like any other and must not be taken for a key that failed to land.
  ASSERT_EQ(bx_sdk_config_set_string(p.c_str(), "blank", ""), 0);
  ASSERT_EQ(bx_sdk_config_set_int(p.c_str(), "count", -4), 0);
  ASSERT_EQ(bx_sdk_config_set_double(p.c_str(), "axes[0].max_limit", 0.1), 0);
  ASSERT_EQ(bx_sdk_config_save(p.c_str()), 0) << thread_error();
  // Compared exactly: 0.1 has to come through the file's text unchanged.
  EXPECT_EQ(bx_config_get_double(p.c_str(), "axes[0].max_limit", -1), 0.1);
}

TEST(SdkConfigSave, AFileThatCannotBeWrittenKeepsTheEdits) {
  MachineFolder folder;
  const fs::path dir = folder.folder();
  // Two ways to fail with one message: a folder that does not exist, and a file that is there but
  // does not parse because of its double comma.
  const std::string nowhere = (dir / "no-such-folder" / "m.json").string();
  const std::string broken = write_file(dir, "broken.json", "{ \"a\": 1,, }");
  for (const std::string& p : {nowhere, broken}) {
    SCOPED_TRACE(p);
    ASSERT_EQ(bx_sdk_config_set_int(p.c_str(), "a", 2), 0);
    EXPECT_EQ(bx_sdk_config_save(p.c_str()), BX_SDK_E_FILE);
    EXPECT_EQ(thread_error(), "Cannot write the config file: " + p);
    EXPECT_EQ(bx_sdk_config_get_int(p.c_str(), "a", -1), 2) << "kept for another try";
  }
  // A failed save creates nothing, and it leaves the unreadable file as it is rather than
  // replacing it with one that holds only the edits.
  EXPECT_FALSE(fs::exists(nowhere));
  EXPECT_EQ(bxtest::read_file(broken), "{ \"a\": 1,, }");
  // Once the file reads again, the kept edits go into it.
  write_text(broken, "{\"b\": 1}");
  // The edit is applied to what the file holds now, so both the new b and the a staged before the
  // repair are in it.
  ASSERT_EQ(bx_sdk_config_save(broken.c_str()), 0);
  EXPECT_EQ(bx_config_get_int(broken.c_str(), "a", -1), 2);
  EXPECT_EQ(bx_config_get_int(broken.c_str(), "b", -1), 1);
  EXPECT_EQ(bx_sdk_config_discard(nowhere.c_str()), 0);
  // With the edit dropped and no file to read, only the fallback is left.
  EXPECT_EQ(bx_sdk_config_get_int(nowhere.c_str(), "a", -1), -1);
}

TEST(SdkConfigSave, AfterAFailedWriteTheStoreHoldsTheFileAgain) {
  MachineFolder folder;
  const std::string p = folder.config();
  const double before = bx_config_get_double(p.c_str(), "axes[0].max_velocity", 0);
  ASSERT_EQ(before, 200);
  ASSERT_EQ(bx_sdk_config_set_double(p.c_str(), "axes[0].max_velocity", 999), 0);
  // Makes the new file far longer than the 4096 bytes allowed below, so the write is bound to hit
  // the limit.
  ASSERT_EQ(bx_sdk_config_set_string(p.c_str(), "big", std::string(100000, 'x').c_str()), 0);
  const std::string original = bxtest::read_file(p);

  // A file-size limit makes the write fail part-way, as a full disk would.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error that the save can report.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  // Only the soft limit is lowered. The hard one stays, so the old value can be set again without
  // special rights.
  tight.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  const int result = bx_sdk_config_save(p.c_str());
  // Limit and signal are put back before the result is checked, because a failing ASSERT returns
  // at once and would leave the limit on for the tests that follow.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);

  ASSERT_EQ(result, BX_SDK_E_FILE);
  // Not even a shortened file may be left behind: the old text must be there byte for byte.
  EXPECT_EQ(bxtest::read_file(p), original);
  EXPECT_EQ(bx_config_get_double(p.c_str(), "axes[0].max_velocity", 0), before)
      << "the core holds the file again";
  EXPECT_EQ(get_double(p, "axes[0].max_velocity"), 999) << "the SDK keeps its edits";
  ASSERT_EQ(bx_sdk_config_discard(p.c_str()), 0);
  // With the edit gone the getter asks the store, which must answer 200 and not the 999 it was
  // given for the failed write.
  EXPECT_EQ(get_double(p, "axes[0].max_velocity"), before);
  // A later save by anyone writes nothing of the dropped edits.
  ASSERT_EQ(bx_config_save(p.c_str()), 0);
  EXPECT_EQ(bx_config_get_double(p.c_str(), "axes[0].max_velocity", 0), before);
  // Searches the file for part of the long text, which a store still holding the failed edits
  // would have written by now.
  EXPECT_EQ(bxtest::read_file(p).find("xxxx"), std::string::npos);
}

TEST(SdkConfigConcurrency, EditsAndSavesWhileAMachineOpensOnTheFile) {
  MachineFolder folder;
  const std::string p = folder.config();
  constexpr int kThreads = 3;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::atomic<bool> editing{true};
  std::vector<std::thread> editors;
  // Each thread has a key and an axis of its own, but all share the edits of one path, so a save
  // by one may write what another has just staged. No two threads set the same value, so a wrong
  // number at the end means a lost edit.
  for (int t = 0; t < kThreads; ++t) {
    editors.emplace_back([&, t] {
      const std::string key = "edit.t" + std::to_string(t);
      for (int i = 1; i <= kRounds; ++i) {
        if (bx_sdk_config_set_int(p.c_str(), key.c_str(), i) != 0) failures++;
        if (bx_sdk_config_set_axis(p.c_str(), t, 100 + i, 6000, 500, -5, 300) != 0) failures++;
        // Another thread's save may have moved the value from the edits into the file by now.
        // Wherever it is, the answer may not fall behind what this thread has set.
        if (bx_sdk_config_get_int(p.c_str(), key.c_str(), -1) < i) failures++;
        if (bx_sdk_config_save(p.c_str()) != 0) failures++;
      }
    });
  }
  int opens = 0;
  std::thread opener([&] {
    // Opens at least once, even if the editors are done before this thread starts; the check on
    // opens below relies on it.
    do {
      BxSdkMachine* m = nullptr;
      if (bx_sdk_open(p.c_str(), nullptr, &m) != 0) {
        failures++;
        break;
      }
      ++opens;
      bx_sdk_close(m);
    } while (editing.load());
  });
  // The editors are joined before the flag is cleared, so the opener keeps opening and closing for
  // as long as any of them still works.
  for (std::thread& e : editors) e.join();
  editing = false;
  opener.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(opens, 1);
  for (int t = 0; t < kThreads; ++t) {
    const std::string key = "edit.t" + std::to_string(t);
    // The store must hold the last round of every thread: 15 under its own key, and 100 + 15 = 115
    // counts on its axis's motor.
    EXPECT_EQ(bx_config_get_int(p.c_str(), key.c_str(), -1), kRounds) << key;
    const std::string counts = "motors[" + std::to_string(t) + "].counts_per_unit";
    EXPECT_EQ(bx_config_get_double(p.c_str(), counts.c_str(), 0), 100 + kRounds) << counts;
  }
}

}  // namespace
