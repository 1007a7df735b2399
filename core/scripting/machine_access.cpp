#include "scripting/machine_access.h"

#include "interp/interp.h"
#include "planner/planner.h"
#include "scripting/machine_access_members.h"

using namespace bx::scripting;

bool bx_post_host_command(BxTP* tp, int code, const std::string& text) {
  return tp != nullptr && post_host_command(tp, code, text);
}

BxPose bx_driver_position(BxTP* tp) { return tp != nullptr ? driver_position(tp) : BxPose(); }

void bx_install_mcode_hooks(BxInterp* interp, BxMcodeExistsHook exists, BxMcodeRunHook run) {
  if (interp != nullptr) install_hooks(interp, std::move(exists), std::move(run));
}

void bx_installed_mcode_hooks(BxInterp* interp, BxMcodeExistsHook* exists, BxMcodeRunHook* run) {
  *exists = nullptr;
  *run = nullptr;
  if (interp != nullptr) installed_hooks(interp, exists, run);
}

void bx_forget_mcode_hooks(BxInterp* interp) {
  std::pair<BxMcodeExistsHook, BxMcodeRunHook> old;
  auto& table = hook_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto it = table.rows.find(interp);
  if (it == table.rows.end()) return;
  old = std::move(it->second);
  table.rows.erase(it);
}

bool bx_macro_block_has_word(BxInterp* interp, char letter) {
  return interp != nullptr && block_has_word(interp, letter);
}
