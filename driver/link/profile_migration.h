#pragma once
// Older profiles bound the spindle speed to the analog output through an I/O
// binding row; the spindle is now a record of the "tarvik" section. One such
// row is migrated per start.

#include <string>

class BxTP;

namespace bxtarvik {

// Finds the first "io" row {signal "Spindle Speed", pin "AO.SPINDLE"}; when
// the profile has no "tarvik.spindles" and a spindle maximum above 0, creates
// spindle 0 on analog output 0; removes the row, saves the profile and has the
// planner reload its bindings. True when a row was migrated.
bool migrateLegacySpindleBinding(const std::string& path, BxTP* planner);

}  // namespace bxtarvik
