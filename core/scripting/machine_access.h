#pragma once
// The few planner and interpreter services the scripting host needs that
// their classes do not offer yet (the planner's host-command mailbox and
// driver position, the interpreter's M-code hooks and macro block). Each is
// reached through a compile-time check of the member, so this component
// builds against the neighbours as they stand and picks the member up the
// day it appears; until then the fallback noted at each function applies.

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

// Replaces the interpreter's two M-code hooks (members mcode_exists and
// mcode_run) between program lines. Until the interpreter has them, the
// hooks are kept in a table beside it, read back by bx_installed_mcode_hooks.
void bx_install_mcode_hooks(BxInterp* interp, BxMcodeExistsHook exists, BxMcodeRunHook run);
// The hooks installed for the interpreter (copies; empty when none).
void bx_installed_mcode_hooks(BxInterp* interp, BxMcodeExistsHook* exists, BxMcodeRunHook* run);
// Drops the hooks kept beside an interpreter that is going away.
void bx_forget_mcode_hooks(BxInterp* interp);

// True when the block that called the running M-code script has a word with
// this (upper-case) letter; false outside a script call or until the
// interpreter publishes the block (macro_block).
bool bx_macro_block_has_word(BxInterp* interp, char letter);
