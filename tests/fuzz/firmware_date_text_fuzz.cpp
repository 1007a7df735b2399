// firmwareDateText over any 32-bit day; the days a build date can name parse
// back from their text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/firmware_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t day = 0;
  // Fewer than four bytes fill only the front of day; the rest stays zero.
  std::memcpy(&day, data, size < 4 ? size : 4);
  const std::string text = bxtarvik::firmwareDateText(day);
  if (day == 0 || day == 0xFFFF) return text == "not set" ? 0 : (std::abort(), 0);
  const std::size_t dash = text.find('-');
  // Measured from the first dash, since large days can give years of more than four digits:
  // "-MM-DD" is six characters.
  if (dash == std::string::npos || text.size() != dash + 6) std::abort();
  if (day <= 8191) {
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int month = std::stoi(text.substr(5, 2));
    // Turns "2025-03-07" into "Mar 07 2025", the order parseFirmwareDate is given here.
    const std::string written = std::string(kMonths[month - 1]) + " " + text.substr(8, 2) + " " + text.substr(0, 4);
    if (bxtarvik::parseFirmwareDate(written) != day) std::abort();
  }
  return 0;
}
