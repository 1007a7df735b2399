// Resuming a program at a line, with the replay that rebuilds the modal
// state and the return onto the path. Until it is written, a resume job is
// refused.

#include "interp/interp.h"
#include "interp/numeric.h"

BxMaybeError BxInterp::run_resume(const std::string& path, int32_t line, bool,
                                  const std::shared_ptr<const BxResumeAt>&,
                                  const std::shared_ptr<const BxPose>&) {
  return bx_error_gcode("Cannot resume " + path + " at line " + bx::interp::int_text(line + 1) +
                            ": this interpreter has no resume run yet. Run the program from its start.",
                        0);
}

void BxInterp::clear_reentry_point() { reentry_valid = false; }
