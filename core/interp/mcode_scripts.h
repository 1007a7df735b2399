#pragma once
// The error text of the scripting host's last M-code script run, as the
// handlers put it into their "macro failed" messages.

#include <cstdint>
#include <string>

class BxInterp;
class BxStateLock;

namespace bx::interp {

// Waits, with the state lock let go, until the motion queued so far has run
// or the run was stopped; then the planner reports the script's line.
void settle_motion_for_script(BxInterp& interp, BxStateLock& lock, int32_t line);

// Empty when the last run left none or no scripting host is linked.
std::string last_macro_error_text();
// The text, or a sentence saying the script gave no reason: a failed script
// stays a failure even when it left no text.
std::string macro_failure_reason();

}  // namespace bx::interp
