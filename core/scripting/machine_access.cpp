/*
 * Lets script code reach planner and interpreter members without testing for null first: a missing
 * object gives false, a default pose or empty hooks. Interpreter members are read and changed
 * under its state lock, while planner calls go straight to the member helpers.
 */
#include "scripting/machine_access.h"

#include <utility>

#include "interp/interp.h"
#include "planner/planner.h"
#include "scripting/machine_access_members.h"

bool bx_post_host_command(BxTP* tp, int code, const std::string& text) {
  return tp != nullptr && bx::scripting::post_host_command(tp, code, text);
}

BxPose bx_driver_position(BxTP* tp) { return tp != nullptr ? bx::scripting::driver_position(tp) : BxPose(); }

void bx_install_mcode_hooks(BxInterp* interp, BxMcodeExistsHook exists, BxMcodeRunHook run) {
  if (interp == nullptr) return;
  // Between lines, so a running block never sees its hook replaced; the old
  // hooks are destroyed at the end of this function, outside the lock.
  BxMcodeExistsHook old_exists;
  BxMcodeRunHook old_run;
  interp->with_state_locked([&] {
    old_exists = std::exchange(interp->mcode_exists, std::move(exists));
    old_run = std::exchange(interp->mcode_run, std::move(run));
  });
}

void bx_installed_mcode_hooks(BxInterp* interp, BxMcodeExistsHook* exists, BxMcodeRunHook* run) {
  *exists = nullptr;
  *run = nullptr;
  // The outputs are cleared before this test, so the caller gets empty hooks and not stale ones.
  if (interp == nullptr) return;
  interp->with_state_locked([&] {
    *exists = interp->mcode_exists;
    *run = interp->mcode_run;
  });
}

void bx_forget_mcode_hooks(BxInterp* interp) { bx_install_mcode_hooks(interp, nullptr, nullptr); }

bool bx_macro_block_has_word(BxInterp* interp, char letter) {
  if (interp == nullptr) return false;
  // The block pointer is tested and used under the same hold of the lock, so it cannot change in
  // between. Without a macro block the answer is false.
  return interp->with_state_locked(
      [&] { return interp->macro_block != nullptr && interp->macro_block->has_word(letter); });
}
