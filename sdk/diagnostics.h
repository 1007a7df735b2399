#pragma once
// Reading what the driver publishes in the planner's diagnostics. A machine
// without a planner reads 0, false and "".

#include <string>

struct BxSdkMachine;

namespace bx::sdk {

double diag_value(BxSdkMachine* m, const char* key);  // 0 for a key that does not exist
bool diag_has(BxSdkMachine* m, const char* key);
std::string diag_text(BxSdkMachine* m, const char* key);  // at most 511 characters
// "conn.state" does not exist, or is not 0 (NaN counts as not 0): a driver
// without connection diagnostics is always connected.
bool is_connected(BxSdkMachine* m);

}  // namespace bx::sdk
