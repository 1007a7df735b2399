// Shared helpers of the settings loaders: document fetch, file unit and
// numbers checked at the edge, each refusal as one line on standard error.

#include "config/loader_support.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace bx::config {

// Returns the document, or null after printing why, so callers need only test the pointer and
// return without a message of their own.
std::shared_ptr<const JsonValue> load_settings_document(const std::string& path, std::string_view what) {
  std::string error;
  auto document = json_load_file(path, &error);
  if (!document) {
    // Keeps the line from ending in an empty cause when the reader fails without giving one.
    if (error.empty()) error = "the file could not be read as a JSON object";
    std::fprintf(stderr,
                 "[bxcore] %.*s not loaded from '%s': %s - check the machine file's path and content\n",
                 static_cast<int>(what.size()), what.data(), path.c_str(), error.c_str());
  }
  return document;
}

bool is_inch_file(const JsonValue& document) {
  const JsonValue* metric = document.find("metric_units");
  // Anything but a real Bool false means millimetres: an absent member, or the text "false",
  // leaves the file metric.
  return metric != nullptr && metric->is_bool() && !metric->flag;
}

std::string number_text(double value) {
  // Non-finite values get fixed words here. For the rest, to_chars writes the shortest text that
  // reads back as the same double, which fits well within 64 characters.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

std::string element_name(std::string_view section, size_t index) {
  return std::string(section) + "[" + std::to_string(index) + "]";
}

void print_refusal(const SettingsPlace& place, std::string_view key, std::string_view cause,
                   std::string_view remedy) {
  std::string line = "[bxcore] ";
  line.append(place.what).append(": ");
  // An empty section drops its dot too, leaving "[bxcore] planner settings: max_accel ..." rather
  // than ".max_accel".
  if (!place.section.empty()) line.append(place.section).append(".");
  line.append(key).append(" ").append(cause).append(" - ").append(remedy).append("\n");
  std::fputs(line.c_str(), stderr);
}

bool read_checked(const JsonValue& object, std::string_view key, double& target, NumberRule rule,
                  const SettingsPlace& place) {
  const JsonValue* v = object.find(key);
  if (v == nullptr || !v->is_number()) return false;
  const double x = v->number;
  const char* wanted = nullptr;
  // Tested before the rule, so infinity is refused even where only the sign matters.
  if (!std::isfinite(x)) {
    wanted = "a finite number";
  } else if (rule == NumberRule::NonNegative && x < 0.0) {
    wanted = "0 or more";
  } else if (rule == NumberRule::Positive && !(x > 0.0)) {
    wanted = "above 0";
  }
  if (wanted == nullptr) {
    target = x;
    return true;
  }
  const std::string cause = "= " + number_text(x) + " refused (must be " + wanted + ")";
  // The target has not been written at this point, so it still holds the value the message says is
  // kept.
  const std::string remedy = "correct it in the machine file; the setting keeps " + number_text(target);
  print_refusal(place, key, cause, remedy);
  return false;
}

}  // namespace bx::config
