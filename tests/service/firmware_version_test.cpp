/*
 * Checks conversions between text and compact numbers in both directions: version texts and 16-bit
 * words, and dates and day counts that start at 1 for 2025-01-01. Tables of literal cases fix the
 * accepted spellings, and round trips feed one function's output to its inverse, so the two must
 * agree. The last test switches TZ, a setting the whole process shares.
 */
#include "service/firmware_version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace bxtarvik {
namespace {

// A three-part text fills the top nibble: "1.2.15" gives 0x1215. A two-part text leaves it 0, so
// "1.23" gives 0x0123; refusing "0.1.1" keeps the forms apart, because 0x0101 is the word of 1.01.
TEST(FirmwareVersion, TextsOfBothFormsParseIntoTheirWord) {
  struct Case {
    const char* text;
    bool readable;
    uint16_t word;
  };
  const Case cases[] = {
      {"1.2.3", true, 0x1203},   {"1.23", true, 0x0123},    {"1.2.15", true, 0x1215},
      {"9.9.99", true, 0x9999},  {"  1.2.3", true, 0x1203}, {"1.23 beta", true, 0x0123},
      {"1.23-rc", true, 0x0123}, {"0.05", true, 0x0005},    {"1.234", false, 0},
      {"10.1.1", false, 0},      {"1.2.3x", false, 0},      {"+1.2.3", false, 0},
      {"1.2.100", false, 0},     {"0.1.1", false, 0},       {"1.10.1", false, 0},
      {"1. 2.3", false, 0},      {"1.2.3 ", false, 0},      {"1.2", false, 0},
      {"1.2.", false, 0},        {"", false, 0},            {"1.2.99999999999999999999", false, 0},
      {"-1.2.3", false, 0},      {"1.23.", false, 0},       {"a.23", false, 0},
  };
  for (const Case& c : cases) {
    // No case expects this start value, so a parser that returned true without storing a word
    // would fail.
    uint16_t word = 0xABCD;
    EXPECT_EQ(parseVersionText(c.text, word), c.readable) << c.text;
    if (c.readable) {
      EXPECT_EQ(word, c.word) << c.text;
    }
  }
}

TEST(FirmwareVersion, WordsGiveTheirTextAndNumber) {
  struct Case {
    uint16_t word;
    const char* text;
    double number;
  };
  // A three-part word weighs its parts as 1 + 2/10 + 15/1000 = 1.215 for 0x1215. Nibbles above 9
  // still count by tens, so the low byte 0xFF gives 15 * 10 + 15 = 165.
  const Case cases[] = {
      {0x1215, "1.2.15", 1.215}, {0x1203, "1.2.3", 1.203}, {0x0123, "1.23", 1.23},
      {0x0005, "0.05", 0.05},    {0x9999, "9.9.99", 9.999}, {0x0FFF, "15.165", 15 + 165 / 100.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firmwareVersionText(c.word), c.text);
    EXPECT_DOUBLE_EQ(firmwareVersionNumber(c.word), c.number) << c.text;
    uint16_t back = 0;
    // Words from 0x0A00 to 0x0FFF print two digits before the dot, which the parser refuses, so
    // they have no way back.
    if (c.word < 0x0A00 || c.word >= 0x1000) {
      ASSERT_TRUE(parseVersionText(c.text, back)) << c.text;
      EXPECT_EQ(back, c.word);
    }
  }
}

TEST(FirmwareDate, DatesGiveTheirDayNumber) {
  struct Case {
    const char* text;
    uint32_t day;
  };
  // Day 0 stands for a refused text. The day of the month is held to 1-31 without regard to the
  // month, so Apr 31 2025 becomes 90 + 31 = 121.
  const Case cases[] = {
      {"Jan 1 2025", 1},    {"Jan 10 2025", 10},  {"Jan 9 2025", 9},     {"Feb 29 2028", 1155},
      {"Mar 1 2028", 1156}, {"Dec 31 2025", 365}, {"Jan 1 2026", 366},   {"Apr 31 2025", 121},  // May 1
      {"Feb 30 2025", 61},  {"Jan 1 2100", 27394}, {"  Jan  10   2025", 10}, {"Jan10 2025", 10},
      {"Jan 10 2025 12:00", 10},
      {"jan 10 2025", 0},   {"JAN 10 2025", 0},   {"January 10 2025", 0}, {"Jan 0 2025", 0},
      {"Jan 32 2025", 0},   {"Jan 10 2024", 0},   {"Jan 10 2101", 0},   {"Jan 10", 0},
      {"Jan -1 2025", 0},   {"Jan +10 2025", 0},  {"Jan 10 +2025", 0},  {"", 0},
      {"Jan 10 99999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseFirmwareDate(c.text), c.day) << c.text;
}

TEST(FirmwareDate, DayTextsAreCalendarDatesWhateverTheTimeZone) {
  EXPECT_EQ(firmwareDateText(0), "not set");
  EXPECT_EQ(firmwareDateText(0xFFFF), "not set");
  EXPECT_EQ(firmwareDateText(1), "2025-01-01");
  EXPECT_EQ(firmwareDateText(1155), "2028-02-29");
  EXPECT_EQ(firmwareDateText(1156), "2028-03-01");
  EXPECT_EQ(firmwareDateText(8191), "2047-06-05");
  // Any 32-bit day has a text; the largest lies some 11.7 million years ahead.
  EXPECT_EQ(firmwareDateText(0xFFFFFFFFu).substr(0, 3), "117");

  // A zone with daylight saving must not move any day.
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate the string that getenv returned.
  const std::string saved = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (uint32_t day = 1; day <= 8191; ++day) {
    const std::string text = firmwareDateText(day);
    ASSERT_EQ(text.size(), 10u) << day;
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(5, 2));
    const int dom = std::stoi(text.substr(8, 2));
    // The day goes in without a leading zero, as in "Jan 1 2025".
    const std::string written = std::string(kMonths[month - 1]) + " " + std::to_string(dom) + " " +
                                std::to_string(year);
    ASSERT_EQ(parseFirmwareDate(written), day) << text;
  }
  if (oldTz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace bxtarvik
