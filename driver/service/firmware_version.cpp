/*
 * Converts packed firmware version words to and from text, and build dates to and from day
 * numbers. Both parsers take numbers through readNumber, which accepts no signs, and check ranges
 * once the pieces are read. Reading a date adds up year and month lengths from 2025, while writing
 * one goes through days since 1970. Nothing is kept between calls.
 */
#include "service/firmware_version.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace bxtarvik {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A run of digits at pos (at least one), as a number capped above 2^32.
bool readNumber(std::string_view text, std::size_t& pos, uint64_t& value) {
  const std::size_t start = pos;
  value = 0;
  while (pos < text.size() && isDigit(text[pos])) {
    value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
    // Pinning the value at 2^32 keeps the next multiplication from overflowing, so a long digit
    // run stays out of range instead of wrapping round to a small, valid number.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
    ++pos;
  }
  return pos > start;
}

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int monthDays(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && isLeap(year) ? 29 : kDays[month];
}

// Days from 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day last: 2025-01-01 becomes year 2024 with doy
  // 306, and the result is 20089.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March, so 10 and 11 are January and February and belong to the next
  // calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

bool parseVersionText(std::string_view text, uint16_t& word) {
  std::size_t pos = 0;
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  uint64_t major = 0, minor = 0, patch = 0;
  // The three-part form goes first: "1.2.15" becomes 0x1215. Text of that shape with a part out of
  // range, such as "1.12.3", is refused without trying the old form, and word stays untouched.
  if (readNumber(text, pos, major) && pos < text.size() && text[pos++] == '.' && readNumber(text, pos, minor) &&
      pos < text.size() && text[pos++] == '.' && readNumber(text, pos, patch) && pos == text.size()) {
    if (major < 1 || major > 9 || minor > 9 || patch > 99) return false;
    word = static_cast<uint16_t>(major << 12 | minor << 8 | (patch / 10) << 4 | patch % 10);
    return true;
  }
  // The old form takes no leading blank and exactly two minor digits: "2.05" gives 0x0205, "2.051"
  // is refused.
  if (text.size() >= 4 && isDigit(text[0]) && text[1] == '.' && isDigit(text[2]) && isDigit(text[3]) &&
      (text.size() == 4 || (text[4] != '.' && !isDigit(text[4])))) {
    word = static_cast<uint16_t>((text[0] - '0') << 8 | (text[2] - '0') << 4 | (text[3] - '0'));
    return true;
  }
  return false;
}

std::string firmwareVersionText(uint16_t word) {
  const unsigned twoDigits = ((word >> 4) & 0xF) * 10 + (word & 0xF);
  char buf[32];
  if (word < 0x1000) {
    std::snprintf(buf, sizeof buf, "%u.%02u", (word >> 8) & 0xFu, twoDigits);
  } else {
    std::snprintf(buf, sizeof buf, "%u.%u.%u", (word >> 12) & 0xFu, (word >> 8) & 0xFu, twoDigits);
  }
  return buf;
}

double firmwareVersionNumber(uint16_t word) {
  const double twoDigits = ((word >> 4) & 0xF) * 10 + (word & 0xF);
  // 0x0205 gives 2.05 and 0x1203 gives 1.203, so these numbers, unlike the words, do not rank the
  // new form above the old.
  if (word < 0x1000) return ((word >> 8) & 0xF) + twoDigits / 100.0;
  return ((word >> 12) & 0xF) + ((word >> 8) & 0xF) / 10.0 + twoDigits / 1000.0;
}

uint32_t parseFirmwareDate(std::string_view text) {
  // Read as "%3s %u %u" reads, but with numbers that are plain digit runs.
  std::size_t pos = 0;
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  const std::size_t wordStart = pos;
  while (pos < text.size() && pos - wordStart < 3 && !isBlank(text[pos])) ++pos;
  // Holds at most three characters, so "January 10 2025" fails at the number expected right after
  // "Jan".
  const std::string_view name = text.substr(wordStart, pos - wordStart);
  uint64_t day = 0, year = 0;
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  if (!readNumber(text, pos, day)) return 0;
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  if (!readNumber(text, pos, year)) return 0;

  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (name == kMonths[i]) month = i;
  }
  // The year limit bounds the loop below and the result: Dec 31 2100 is day 27758, clear of
  // 0xFFFF.
  if (month < 0 || day < 1 || day > 31 || year < 2025 || year > 2100) return 0;
  uint32_t n = 0;
  for (uint64_t y = 2025; y < year; ++y) n += isLeap(static_cast<int64_t>(y)) ? 366 : 365;
  for (int m = 0; m < month; ++m) n += static_cast<uint32_t>(monthDays(static_cast<int64_t>(year), m));
  // "Feb 31 2025" gives 31 + 31 = 62, which firmwareDateText shows as 2025-03-03.
  return n + static_cast<uint32_t>(day);
}

std::string firmwareDateText(uint32_t day) {
  if (day == 0 || day == 0xFFFF) return "not set";
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(daysFromCivil(2025, 1, 1) + static_cast<int64_t>(day) - 1, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

}  // namespace bxtarvik
