#pragma once
// Machine overrides: this machine's own tuning for one process, material and
// thickness, laid over the chart row by the selection. Kept apart from the
// charts so a new chart revision does not wipe the tuning out; stored in the
// file "machine-overrides.json".

#include <cstdint>
#include <map>
#include <string>

#include "plasma/cut_library.h"

// Values are in the units of the library that holds the process.
struct BxCutOverride {
  BxCutOptional cutSpeed;
  BxCutOptional cutHeight;
  BxCutOptional arcVoltage;
  BxCutOptional pierceHeight;
  BxCutOptional pierceDelay;
  BxCutOptional thcDelay;
  BxCutOptional gasPressure;
  bool thcEnabled = true;
  bool thcEnabledPresent = false;
  std::string reason;
  std::string updatedBy;
};

// Keyed by cut_override_key, in byte order.
using BxCutOverrideMap = std::map<std::string, BxCutOverride>;

namespace bx::plasma {

// "%d|%ld|%s": process, thickness (library length unit) in ten-thousandths
// rounded half away from zero, material as given.
std::string cut_override_key(int32_t process_id, const std::string& material, double thickness);

const BxCutOverride* find_cut_override(const BxCutOverrideMap& overrides, int32_t process_id,
                                       const std::string& material, double thickness);

// The entry under the key becomes a copy of values.
void store_cut_override(BxCutOverrideMap& overrides, int32_t process_id, const std::string& material,
                        double thickness, const BxCutOverride& values);

// Replaces the map with the overrides of a file text. A text that is no JSON
// object leaves the map unchanged and returns false with "not a JSON object".
bool load_cut_overrides(BxCutOverrideMap& overrides, const std::string& json, std::string* error);

// The file text of the map, one entry per line, numbers with four decimals.
std::string save_cut_overrides(const BxCutOverrideMap& overrides);

// Quote and backslash escaped; tab, line feed and carriage return become blanks.
std::string escape_override_text(const std::string& text);

}  // namespace bx::plasma
