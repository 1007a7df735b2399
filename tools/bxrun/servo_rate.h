#pragma once
// The machine's servo rate, read as the card driver reads it: the planner
// runs one cycle per servo period and the card executes one vector per
// period, so the example host steps the planner and starts the simulated
// card at the same rate.

#include <string>

// "tarvik.servoRateHz" of the machine file; 1000 where it is missing or not
// a positive number, as the driver takes it.
double servo_rate_hz(const std::string& config);
