// Outputs and inputs by the name of their binding in the configuration's
// "io" section, and the interpreter's numbered parameters. None of them
// depends on the machine being enabled or idle.

#include <string>

#include "sdk/command_runner.h"

namespace bx::sdk {
namespace {

int set_output(BxSdkMachine* m, const char* name, int on) {
  // The null test has to come first, since the second half reads through the pointer.
  if (name == nullptr || *name == '\0')
    return set_last_error(m, BX_SDK_E_ARG, "bx_sdk_set_output: no signal name.");
  BxIO* io = bxAPI_tp_io(m->planner);
  // Asked before the write, so an unbound name is refused with its own code and no signal is
  // touched.
  if (!bxAPI_io_has_signal(io, name)) {
    return set_last_error(
        m, BX_SDK_E_NOT_SET_UP,
        std::string("No output named '") + name + "' is bound in the config's \"io\" section.");
  }
  // Any non-zero value switches on: 1, 2 and -1 do the same.
  bxAPI_io_set_signal(io, name, on != 0);
  return BX_SDK_OK;
}

int get_input(BxSdkMachine* m, const char* name, int* value) {
  // The result is written only after every check has passed, so a refused call leaves the caller's
  // variable as it was.
  if (name == nullptr || *name == '\0' || value == nullptr) {
    return set_last_error(m, BX_SDK_E_ARG, "bx_sdk_get_input: no signal name or NULL result.");
  }
  BxIO* io = bxAPI_tp_io(m->planner);
  if (!bxAPI_io_has_signal(io, name)) {
    return set_last_error(
        m, BX_SDK_E_NOT_SET_UP,
        std::string("No input named '") + name + "' is bound in the config's \"io\" section.");
  }
  *value = bxAPI_io_get_signal(io, name) ? 1 : 0;
  return BX_SDK_OK;
}

int get_param(BxSdkMachine* m, int number, double* value) {
  // Numbers start at 1; zero and negative ones never reach the interpreter.
  if (value == nullptr || number <= 0) {
    return set_last_error(m, BX_SDK_E_ARG, "bx_sdk_get_param: bad number or NULL value.");
  }
  *value = bxAPI_param_get(m->interp, number);  // 0 beyond the table
  return BX_SDK_OK;
}

}  // namespace
}  // namespace bx::sdk

using namespace bx::sdk;

extern "C" {

// The batch parameter stays unnamed here and in the two calls below because none of them adds an
// event.
BX_SDK_API int bx_sdk_set_output(BxSdkMachine* m, const char* name, int on) {
  return run_command(m, "bx_sdk_set_output", [&](BxSdkEventBatch&) { return set_output(m, name, on); });
}

BX_SDK_API int bx_sdk_get_input(BxSdkMachine* m, const char* name, int* value) {
  return run_command(m, "bx_sdk_get_input", [&](BxSdkEventBatch&) { return get_input(m, name, value); });
}

// The value comes back through the pointer and the return carries only the status, so a parameter
// holding -11 can't be taken for an error code.
BX_SDK_API int bx_sdk_get_param(BxSdkMachine* m, int number, double* value) {
  return run_command(m, "bx_sdk_get_param", [&](BxSdkEventBatch&) { return get_param(m, number, value); });
}

}  // extern "C"
