#pragma once
// What every settings loader shares: fetching the document with a clear line
// when it cannot be had, the unit of the file, and numbers checked at the
// edge. A value that cannot be right (not finite, negative where only a
// magnitude makes sense, zero where it divides) is refused with one line on
// standard error and leaves its field as it was; the rest of the file still
// loads, so one typo never stops a machine from coming up half-configured
// without saying so.

#include <memory>
#include <string>
#include <string_view>

#include "config/json_value.h"

namespace bx::config {

// 25.4 mm per inch; an inch file gives velocities per minute.
constexpr double kMmPerInch = 25.4;
constexpr double kInchVelocity = 25.4 / 60.0;

// The file's document, or null after one line naming the file, the cause
// and the remedy ("[bxcore] motor map not loaded: ...").
std::shared_ptr<const JsonValue> load_settings_document(const std::string& path, std::string_view what);

// True for an inch file: the root "metric_units" is the Bool false.
bool is_inch_file(const JsonValue& document);

// Axis indexes 3, 4 and 5 (A, B, C) turn in degrees: no unit conversion.
inline bool is_rotary_axis(int axis) { return axis >= 3 && axis <= 5; }

enum class NumberRule {
  Finite,       // any finite number
  NonNegative,  // finite and 0 or more
  Positive,     // finite and above 0
};

// Where a value came from, for the refusal line: "tp", "axes[2]", "motors[0]".
struct SettingsPlace {
  std::string_view what;     // the loader, "planner settings"
  std::string_view section;  // the element, "axes[2]"
};

// Reads a Number member under the rule. Absent or of another kind: false,
// nothing printed. Breaking the rule: one refusal line, false, target kept.
bool read_checked(const JsonValue& object, std::string_view key, double& target, NumberRule rule,
                  const SettingsPlace& place);

// One line "[bxcore] <what>: <section>.<key> ..." with cause and remedy.
void print_refusal(const SettingsPlace& place, std::string_view key, std::string_view cause,
                   std::string_view remedy);

// Locale-independent shortest text of a number ("0.5", "1e+300", "nan").
std::string number_text(double value);

// "section[index]" for refusal lines.
std::string element_name(std::string_view section, size_t index);

}  // namespace bx::config
