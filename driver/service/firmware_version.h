#pragma once
// Firmware version words and build days.
//
// A version word holds one decimal digit per 4 bits: below 0x1000 the old
// form M.mm (bits 8-11 major, 4-7 and 0-3 the two-digit minor), from 0x1000
// M.m.pp (bits 12-15 major, 8-11 minor, 4-7 and 0-3 the two-digit patch).
// Compared as plain numbers, every three-part version ranks above every old one.
//
// Day 1 is 2025-01-01; each calendar day after it counts one more. 0 and
// 0xFFFF mean "not set".

#include <cstdint>
#include <string>
#include <string_view>

namespace bxtarvik {

// "M.m.p" (major 1-9, minor 0-9, patch 0-99; leading blanks allowed, nothing
// behind) or the old form "M.mm" followed by anything but a digit or a point.
// Numbers are runs of digits: no sign, no blank inside.
bool parseVersionText(std::string_view text, uint16_t& word);
std::string firmwareVersionText(uint16_t word);
double firmwareVersionNumber(uint16_t word);

// The day of a build date such as "Jan 10 2025" (month name in exact case,
// day 1-31, year 2025-2100); 0 when unreadable. The day is not held to the
// month's length.
uint32_t parseFirmwareDate(std::string_view text);
// "YYYY-MM-DD" of a day number, "not set" for 0 and 0xFFFF. Pure calendar
// arithmetic: independent of the time zone.
std::string firmwareDateText(uint32_t day);

}  // namespace bxtarvik
