/*
 * Reads the servo rate from the machine file and words the refusal of one outside the card's
 * range.
 */
#include "servo_rate.h"

#include <charconv>
#include <cmath>

#include "bxcore/bxcore.h"

double servo_rate_hz(const std::string& config) {
  const double rate = bx_config_get_double(config.c_str(), "tarvik.servoRateHz", 0.0);
  return rate > 0.0 && std::isfinite(rate) ? rate : 1000.0;
}

std::string servo_rate_problem(const std::string& config) {
  const double rate = servo_rate_hz(config);
  // A rate of -5 has already become 1000 here and passes; 50 is refused.
  if (rate >= kLowestServoRateHz && rate <= kHighestServoRateHz) return {};
  char text[32];
  // The shortest exact form, 99.99 and not 99.990000, fits 32 characters; to_chars writes no
  // terminator, so written.ptr marks the end.
  const auto written = std::to_chars(text, text + sizeof text, rate);
  return "the machine file " + config + " sets tarvik.servoRateHz to " + std::string(text, written.ptr) +
         " Hz - the card runs at " + std::to_string(static_cast<int>(kLowestServoRateHz)) + " to " +
         std::to_string(static_cast<int>(kHighestServoRateHz)) + " Hz; set one in that range";
}
