// Driver texts name the menu of the old host application where the firmware
// is updated; programs built on the SDK use the device manager for that.

#include <string_view>

#include "sdk/events.h"

std::string rewrite_driver_message(const std::string& text) {
  static constexpr std::string_view kOld = "Config > Driver Config > Controller > Controller Firmware";
  static constexpr std::string_view kNew = "FRW Device Manager";
  size_t at = text.find(kOld);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    out.append(kNew);
    from = at + kOld.size();  // the search goes on behind the replacement
    at = text.find(kOld, from);
  }
  out.append(text, from, std::string::npos);
  return out;
}
