#pragma once
// The planner and interpreter services of the scripting host that are not a
// plain member call: the planner's host-command mailbox and driver position
// (reached through a compile-time check of the member, so this component
// builds against a planner without them and uses them once it has them;
// until then the fallback noted at each function applies), and the
// interpreter's M-code hooks and macro block, which are swapped and read
// under its state lock.

#include <functional>
#include <string>

#include "bxcore/types.h"

class BxInterp;
class BxTP;

using BxMcodeExistsHook = std::function<bool(int m)>;
using BxMcodeRunHook = std::function<bool(int m, double p, double q, double r, double l)>;

// Posts {code, text} to the planner's host-command mailbox (at most 16
// waiting). False when refused; always false until the planner has the
// mailbox (post_host_cmd).
bool bx_post_host_command(BxTP* tp, int code, const std::string& text);

// The last position the motion driver reported; a zero pose until the
// planner keeps one (driver_position).
BxPose bx_driver_position(BxTP* tp);

// Replaces the interpreter's two M-code hooks between program lines; the
// replaced hooks (and the engine they own) are released after the lock.
void bx_install_mcode_hooks(BxInterp* interp, BxMcodeExistsHook exists, BxMcodeRunHook run);
// The hooks installed in the interpreter (copies; empty when none).
void bx_installed_mcode_hooks(BxInterp* interp, BxMcodeExistsHook* exists, BxMcodeRunHook* run);
// Empties the hooks of an interpreter that is going away, releasing its
// engine before the interpreter itself.
void bx_forget_mcode_hooks(BxInterp* interp);

// True when the block that called the running M-code script has a word with
// this (upper-case) letter; false outside a script call.
bool bx_macro_block_has_word(BxInterp* interp, char letter);
