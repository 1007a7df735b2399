#pragma once
// The machine's servo rate, read as the card driver reads it: the planner
// runs one cycle per servo period and the card executes one vector per
// period, so the example host steps the planner and starts the simulated
// card at the same rate.

#include <string>

// The card's servo rates, in Hz.
constexpr double kLowestServoRateHz = 100.0;
constexpr double kHighestServoRateHz = 20000.0;

// "tarvik.servoRateHz" of the machine file; 1000 where it is missing or not
// a positive number, as the driver takes it.
double servo_rate_hz(const std::string& config);

// Why the machine file's rate cannot run (one the card does not take), or
// empty: checked before either kind of run starts, so that neither runs a
// machine no card could be.
std::string servo_rate_problem(const std::string& config);
