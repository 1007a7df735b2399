// The interpreter's life, worker, jobs, errors and run switches for hosts,
// the SDK and scripts.

#include <string>
#include <utility>

#include "api/export_edge.h"
#include "bxcore/interp_api.h"
#include "interp/interp.h"
#include "planner/planner.h"
#include "scripting/machine_lifetime.h"

using bx::api::guard;
using bx::api::guard_void;

// Wraps the interpreter object in plain functions that take its pointer. bxAPI_create makes the
// object, bxAPI_interp_start gives it a planner, jobs are then handed over by the submit and
// resume calls, and bxAPI_destroy ends it. A null interpreter usually means no effect or a neutral
// result, while create and reset report failures as a BxError. Edits to the modal state made here
// run under the interpreter's state lock, because its worker uses the same state.
const char* bxAPI_version() { return "0.18.0"; }

// On success the caller holds the new interpreter and ends it with bxAPI_destroy. The exception's
// text is carried into the error, so a host can show why construction failed.
BxResult<BxInterp*> bxAPI_create(const BxInterpConfig& config, BxSink* sink) {
  if (sink == nullptr) return BxError(kBxErrIo, "bxAPI_create: sink must not be null", 0);
  try {
    return new BxInterp(config, sink);
  } catch (const std::exception& e) {
    return BxError(kBxErrIo, std::string("bxAPI_create: ") + e.what(), 0);
  } catch (...) {
    return BxError(kBxErrIo, "bxAPI_create: the interpreter could not be created", 0);
  }
}

// The caller must treat the pointer as gone after this call, even when the worker is still held
// and the object is freed later.
void bxAPI_destroy(BxInterp* interp) {
  if (!interp) return;
  guard_void([&] {
    // The worker first: its stop ends a script it runs, which holds the
    // interpreter's state that letting go of the M-code hooks needs. A worker
    // held in a script's call that nothing ends is not waited for: it frees
    // the interpreter, with the hooks it holds, once the call returns.
    const bool ended = interp->stop_for_destroy();
    // Scripts holding this interpreter (PLC, M-code hooks) let go of it.
    bx_scripting_forget_machine(nullptr, interp, ended);
    if (ended) delete interp;
  });
}

void bxAPI_interp_start(BxInterp* interp, BxTP* planner) {
  if (interp) guard_void([&] { interp->start(planner); });
}

// A null interpreter counts as stopped and gives true; an exception gives false, the same answer
// as a stop that reports failure.
bool bxAPI_interp_stop(BxInterp* interp) {
  return !interp || guard(false, [&] { return interp->stop(); });
}

// Brings the modal state in line with what the planner commands. The planner's restore runs first,
// since the values copied below are read from it, and it runs even without an interpreter.
void bxAPI_interp_stop_keep_spindle_coolant(BxInterp* interp, BxTP* planner) {
  if (!planner) return;
  guard_void([&] {
    planner->restore_spindle_coolant();
    if (!interp) return;
    interp->with_state_locked([&] {
      BxInterpState& s = interp->state();
      // While the planner reports the spindle stopped by a hold, the modal direction and speed
      // stay as they were instead of being overwritten.
      if (!planner->spindle_hold_stopped()) {
        s.spindle_dir = planner->commanded_spindle_dir();
        // The speed is copied only for a turning spindle, so a stopped one keeps its last modal
        // speed.
        if (s.spindle_dir != kBxSpindleStopped) s.spindle_speed = planner->commanded_spindle_rpm();
      }
      // Bit 0 is flood and bit 1 is mist: 3 sets both, 2 sets mist alone, and 0 clears both.
      const int coolant = planner->coolant_output();
      s.flood = (coolant & 1) != 0;
      s.mist = (coolant & 2) != 0;
    });
  });
}

void bxAPI_submit_line(BxInterp* interp, std::string text) {
  if (interp) guard_void([&] { interp->submit_line(std::move(text)); });
}

void bxAPI_submit_file(BxInterp* interp, std::string path) {
  if (interp) guard_void([&] { interp->submit_file(std::move(path)); });
}

// Goes through the same submit_resume as the three resume calls below, with replay on and neither
// a resume point nor a start pose. Those calls differ only in which of these arguments they fill
// in.
void bxAPI_submit_file_from_line(BxInterp* interp, std::string path, int line) {
  if (interp) guard_void([&] { interp->submit_resume(std::move(path), line, true, nullptr, nullptr); });
}

void bxAPI_resume_file(BxInterp* interp, std::string path, int line, bool replay) {
  if (interp) guard_void([&] { interp->submit_resume(std::move(path), line, replay, nullptr, nullptr); });
}

void bxAPI_resume_file_at(BxInterp* interp, std::string path, int line, const BxResumeAt& at) {
  if (interp) guard_void([&] { interp->submit_resume(std::move(path), line, true, &at, nullptr); });
}

void bxAPI_resume_file_from(BxInterp* interp, std::string path, int line, bool replay, const BxPose& start) {
  if (interp) guard_void([&] { interp->submit_resume(std::move(path), line, replay, nullptr, &start); });
}

bool bxAPI_interp_busy(BxInterp* interp) { return interp && interp->is_busy(); }

void bxAPI_interp_wait_idle(BxInterp* interp) {
  if (interp) guard_void([&] { interp->wait_idle(); });
}

bool bxAPI_interp_paused(BxInterp* interp) { return interp && interp->is_paused(); }

void bxAPI_interp_resume(BxInterp* interp) {
  if (interp) guard_void([&] { interp->resume(); });
}

bool bxAPI_interp_has_error(BxInterp* interp) { return interp && interp->has_error(); }

// A default BxError comes back for a null interpreter and also when fetching the error throws, so
// bxAPI_interp_has_error is the call that tells whether there is one.
BxError bxAPI_interp_last_error(BxInterp* interp) {
  if (!interp) return BxError();
  return guard(BxError(), [&] { return interp->last_error(); });
}

void bxAPI_interp_clear_error(BxInterp* interp) {
  if (interp) guard_void([&] { interp->clear_error(); });
}

int bxAPI_interp_last_line(BxInterp* interp) { return interp ? interp->last_line() : 0; }

void bxAPI_interp_sync_position(BxInterp* interp) {
  if (interp) guard_void([&] { interp->sync_position(); });
}

// Changes only the modal direction; the speed stays, and this function gives the planner no
// command.
void bxAPI_interp_spindle_off(BxInterp* interp) {
  if (!interp) return;
  guard_void([&] { interp->with_state_locked([&] { interp->state().spindle_dir = kBxSpindleStopped; }); });
}

// All three fields change under one lock, so code that takes the same lock cannot see the spindle
// off with coolant still on.
void bxAPI_interp_spindle_coolant_off(BxInterp* interp) {
  if (!interp) return;
  guard_void([&] {
    interp->with_state_locked([&] {
      BxInterpState& s = interp->state();
      s.spindle_dir = kBxSpindleStopped;
      s.flood = false;
      s.mist = false;
    });
  });
}

// Unlike most calls here, a null interpreter is an error and not a silent no-op, so a host cannot
// take it for a completed reset.
BxResult<void> bxAPI_reset(BxInterp* interp) {
  if (!interp) return BxError(kBxErrIo, "bxAPI_reset: interpreter must not be null", 0);
  try {
    return interp->reset();
  } catch (const std::exception& e) {
    return BxError(kBxErrIo, std::string("bxAPI_reset: ") + e.what(), 0);
  } catch (...) {
    return BxError(kBxErrIo, "bxAPI_reset: the reset failed", 0);
  }
}

void bxAPI_set_single_block(BxInterp* interp, bool on) {
  if (interp) interp->set_single_block(on);
}

void bxAPI_set_optional_stop(BxInterp* interp, bool on) {
  if (interp) interp->set_optional_stop(on);
}

void bxAPI_set_block_delete(BxInterp* interp, int level, bool on) {
  if (interp) interp->set_block_delete(level, on);
}

void bxAPI_set_spindle_is_torch(BxInterp* interp, bool on) {
  if (interp) interp->set_spindle_is_torch(on);
}

void bxAPI_set_soft_limits(BxInterp* interp, int axis, double min, double max) {
  if (interp) guard_void([&] { interp->set_soft_limits(axis, min, max); });
}

void bxAPI_set_soft_limits_enabled(BxInterp* interp, bool on) {
  if (interp) interp->set_soft_limits_enabled(on);
}

bool bxAPI_soft_limits_enabled(BxInterp* interp) { return interp && interp->soft_limits_enabled(); }
