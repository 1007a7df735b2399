#pragma once
// Result codes, last-error sentences and text out-parameters.

#include <string>
#include <string_view>

struct BxSdkMachine;

namespace bx::sdk {

// Copies min(len - 1, size) bytes and a NUL into buf when buf is not null and
// len > 0; returns the text's full length (capped at INT_MAX).
int copy_out_string(std::string_view text, char* buf, int len);

// Stores text as the machine's last error (m null: the calling thread's) and
// returns code, so a refusal reads `return set_last_error(m, -2, "...");`.
int set_last_error(BxSdkMachine* m, int code, std::string text);
// Empties the machine's sentence; nothing for null.
void clear_last_error(BxSdkMachine* m);
// A copy of the machine's sentence (m null: the calling thread's).
std::string last_error_text(BxSdkMachine* m);

}  // namespace bx::sdk
