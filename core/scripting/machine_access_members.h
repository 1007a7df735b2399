#pragma once
// The member checks behind machine_access.h, as templates so that tests can
// hold them against stand-in classes that carry the members.

#include <map>
#include <mutex>
#include <utility>

#include "bxcore/types.h"
#include "scripting/machine_access.h"

namespace bx::scripting {

// Hooks of interpreters that do not carry them yet, keyed by interpreter.
struct HookTable {
  std::mutex mutex;  // guards rows
  std::map<const BxInterp*, std::pair<BxMcodeExistsHook, BxMcodeRunHook>> rows;
};

inline HookTable& hook_table() {
  static HookTable table;
  return table;
}

template <typename TP>
bool post_host_command(TP* tp, int code, const std::string& text) {
  if constexpr (requires { tp->post_host_cmd(code, text.c_str()); }) {
    return static_cast<bool>(tp->post_host_cmd(code, text.c_str()));
  } else {
    return false;
  }
}

template <typename TP>
BxPose driver_position(TP* tp) {
  if constexpr (requires { BxPose(tp->driver_position()); }) {
    return tp->driver_position();
  } else {
    return BxPose();
  }
}

template <typename I>
void install_hooks(I* interp, BxMcodeExistsHook exists, BxMcodeRunHook run) {
  if constexpr (requires {
                  interp->mcode_exists = exists;
                  interp->mcode_run = run;
                }) {
    // Between lines, so a running block never sees its hook replaced; the
    // old hooks (and their engine) are released after the lock is left.
    BxMcodeExistsHook old_exists;
    BxMcodeRunHook old_run;
    interp->with_state_locked([&] {
      old_exists = std::exchange(interp->mcode_exists, std::move(exists));
      old_run = std::exchange(interp->mcode_run, std::move(run));
    });
  } else {
    auto& table = hook_table();
    std::pair<BxMcodeExistsHook, BxMcodeRunHook> old;
    std::lock_guard<std::mutex> lock(table.mutex);
    auto& row = table.rows[interp];
    old = std::exchange(row, {std::move(exists), std::move(run)});
  }
}

template <typename I>
void installed_hooks(I* interp, BxMcodeExistsHook* exists, BxMcodeRunHook* run) {
  if constexpr (requires {
                  *exists = interp->mcode_exists;
                  *run = interp->mcode_run;
                }) {
    interp->with_state_locked([&] {
      *exists = interp->mcode_exists;
      *run = interp->mcode_run;
    });
  } else {
    auto& table = hook_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.rows.find(interp);
    if (it == table.rows.end()) return;
    *exists = it->second.first;
    *run = it->second.second;
  }
}

template <typename I>
bool block_has_word(I* interp, char letter) {
  if constexpr (requires { interp->macro_block->has_word(letter); }) {
    return interp->with_state_locked(
        [&] { return interp->macro_block != nullptr && interp->macro_block->has_word(letter); });
  } else {
    return false;
  }
}

}  // namespace bx::scripting
