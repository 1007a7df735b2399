#include "servo_rate.h"

#include <cmath>

#include "bxcore/bxcore.h"

double servo_rate_hz(const std::string& config) {
  const double rate = bx_config_get_double(config.c_str(), "tarvik.servoRateHz", 0.0);
  return rate > 0.0 && std::isfinite(rate) ? rate : 1000.0;
}
