// M codes handed to the scripting host's m<N> scripts through the two hooks it
// installs. Scripts run on the worker inside the block, after the motion
// queued so far has been executed, so a script sees the machine where the
// program put it.

#include <algorithm>
#include <utility>

#include "bxcore/scripting_api.h"
#include "interp/handler_support.h"
#include "interp/interp.h"
#include "interp/mcode_scripts.h"
#include "planner/planner.h"

// Defined by the scripting host in the library; an interpreter linked without
// it (its own test suite) reads no error text.
BX_API const char* bxAPI_last_macro_error() __attribute__((weak));

using bx::interp::concat;
using bx::interp::int_text;
using bx::interp::round_half_up_int;

namespace {

// Codes a script may take over from a built-in action.
bool offered_to_script(int32_t m) {
  return (m >= 3 && m <= 9 && m != 6) || m == 19 || m == 29 || m == 48 || m == 49 || (m >= 62 && m <= 66) ||
         (m >= 200 && m <= 221) || m == 228;
}

// Codes with a built-in meaning, never run as a script of their own.
bool builtin_code(int32_t m) {
  return (m >= 0 && m <= 9) || m == 19 || m == 29 || m == 30 || m == 48 || m == 49 || m == 60 ||
         (m >= 62 && m <= 66) || m == 98 || m == 99 || (m >= 200 && m <= 221) || m == 228 || m == 1000 ||
         m == 1001;
}

}  // namespace

std::string bx::interp::last_macro_error_text() {
  if (bxAPI_last_macro_error == nullptr) return std::string();
  const char* text = bxAPI_last_macro_error();
  return text == nullptr ? std::string() : std::string(text);
}

// A failed script with no error text still failed; the message says so
// rather than passing the failure off as success.
std::string bx::interp::macro_failure_reason() {
  std::string text = last_macro_error_text();
  return text.empty() ? std::string("the script stopped without giving a reason") : text;
}

bool BxInterp::run_mcode_script(int32_t code, const BxBlock& b) {
  // A script may run lines whose M codes run scripts of their own.
  const BxBlock* const outer = std::exchange(macro_block, &b);
  const double p = b.value_or('P', 0.0), q = b.value_or('Q', 0.0);
  const double r = b.value_or('R', 0.0), l = b.value_or('L', 0.0);
  // A copy: the scripting host may install new hooks while the script waits
  // with the state lock released, and this one must live until it returns.
  const auto run = mcode_run;
  struct Inside {
    std::atomic<int>& count;
    explicit Inside(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
    ~Inside() { count.fetch_sub(1); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
  } inside(scripts_running_);
  const bool ok = run && run(code, p, q, r, l);
  macro_block = outer;
  return ok;
}

bool BxInterp::stopped_by_host() const {
  return abort_.load() || (planner_ != nullptr && planner_->abort_requested());
}

// Scripts act on the machine as it stands: everything queued before the
// block has run when the script starts. A stop ends the wait (the drives may
// be off, and the motion never come); the script then stops at once.
void bx::interp::settle_motion_for_script(BxInterp& interp, BxStateLock& lock, int32_t line) {
  BxTP* tp = interp.planner();
  if (tp == nullptr) return;
  {
    BxStateUnlocked unlocked(lock);
    tp->wait_motion(0, [&interp] { return interp.stopped_by_host(); });
  }
  tp->set_executing_line(line);
}

bool BxInterp::try_mcode_script(int32_t code, const BxBlock& b, BxMaybeError& error) {
  if (!mcode_run || !mcode_exists || replaying) return false;
  if (!offered_to_script(code)) return false;
  if (std::find(mcode_running.begin(), mcode_running.end(), code) != mcode_running.end()) return false;
  if (!mcode_exists(code)) return false;
  bx::interp::settle_motion_for_script(*this, state_lock_, b.line);
  mcode_running.push_back(code);
  const bool ok = run_mcode_script(code, b);
  mcode_running.erase(std::find(mcode_running.begin(), mcode_running.end(), code));
  if (!ok) {
    error = bx_error_macro(
        concat({"M", int_text(code), " macro failed: ", bx::interp::macro_failure_reason()}), b.line);
  }
  return true;
}

BxMaybeError BxInterp::handle_other_mcodes(const BxBlock& b) {
  if (!mcode_run || replaying || !b.may_have(BxBlock::letter_bit('M'))) return std::nullopt;
  for (const BxWord& w : b.words) {
    if (w.letter != 'M') continue;
    const int32_t m = round_half_up_int(w.value);
    if (builtin_code(m)) continue;
    bx::interp::settle_motion_for_script(*this, state_lock_, b.line);
    if (run_mcode_script(m, b)) continue;
    const std::string text = bx::interp::last_macro_error_text();
    if (text.empty()) return bx_error_gcode(concat({"Unhandled M-code M", int_text(m)}), b.line);
    return bx_error_macro(concat({"M", int_text(m), " macro failed: ", text}), b.line);
  }
  return std::nullopt;
}
