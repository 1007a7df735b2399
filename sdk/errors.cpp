// Every failure leaves one sentence behind: on the machine when there is one,
// else on the calling thread (failed opens, configuration editing, discovery).

#include "sdk/errors.h"

#include <climits>
#include <cstring>

#include "sdk/api_edge.h"
#include "sdk/machine.h"
#include "sdk/machine_handles.h"

namespace bx::sdk {
namespace {

// Only replaced, never cleared: a failed open's sentence stays readable
// until the same thread fails again.
thread_local std::string t_last_error;

}  // namespace

int copy_out_string(std::string_view text, char* buf, int len) {
  if (buf != nullptr && len > 0) {
    const size_t n = std::min(static_cast<size_t>(len - 1), text.size());
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return text.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text.size());
}

int set_last_error(BxSdkMachine* m, int code, std::string text) {
  if (m == nullptr) {
    t_last_error = std::move(text);
  } else {
    std::lock_guard<std::mutex> lock(m->last_error_mutex);
    m->last_error = std::move(text);
  }
  return code;
}

void clear_last_error(BxSdkMachine* m) {
  if (m == nullptr) return;
  std::lock_guard<std::mutex> lock(m->last_error_mutex);
  m->last_error.clear();
}

std::string last_error_text(BxSdkMachine* m) {
  if (m == nullptr) return t_last_error;
  std::lock_guard<std::mutex> lock(m->last_error_mutex);
  return m->last_error;
}

}  // namespace bx::sdk

using namespace bx::sdk;

extern "C" {

BX_SDK_API const char* bx_sdk_strerror(int code) {
  switch (code) {
    case BX_SDK_OK: return "OK";
    case BX_SDK_E_ARG: return "bad argument";
    case BX_SDK_E_STATE: return "not possible in the current state";
    case BX_SDK_E_CONFIG: return "machine config file problem";
    case BX_SDK_E_DRIVER: return "motion driver could not be loaded";
    case BX_SDK_E_CORE: return "motion core error";
    case BX_SDK_E_ESTOP: return "E-Stop is active";
    case BX_SDK_E_NOT_CONNECTED: return "controller not connected";
    case BX_SDK_E_BUSY: return "busy";
    case BX_SDK_E_FILE: return "file could not be read or written";
    case BX_SDK_E_GCODE: return "G-code refused";
    case BX_SDK_E_NOT_SET_UP: return "not set up on this machine";
    case BX_SDK_E_FAULT: return "controller fault";
    case BX_SDK_E_STOPPED: return "stopped";
    default: return "unknown error";
  }
}

BX_SDK_API int bx_sdk_last_error(BxSdkMachine* m, char* buf, int len) {
  return api_edge(0, [&] {
    // A handle that is not open left its refusal with the calling thread.
    const MachineUse use(m);
    if (!use.held()) return copy_out_string(t_last_error, buf, len);
    std::lock_guard<std::mutex> lock(m->last_error_mutex);
    return copy_out_string(m->last_error, buf, len);
  });
}

}  // extern "C"
