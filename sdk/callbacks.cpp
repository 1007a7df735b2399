// Registering the four callbacks. The copy takes effect for the events of
// the next dispatch, this very call's included.

#include <cstring>

#include "sdk/api_edge.h"
#include "sdk/command_runner.h"

using namespace bx::sdk;

extern "C" {

BX_SDK_API int bx_sdk_set_callbacks(BxSdkMachine* m, const BxSdkCallbacks* cb, void* user) {
  return api_edge(static_cast<int>(BX_SDK_E_CORE), [&] {
    return with_open_machine(m, "bx_sdk_set_callbacks", [&] {
      if (cb != nullptr && cb->size != static_cast<int>(sizeof(BxSdkCallbacks))) {
        return set_last_error(m, BX_SDK_E_ARG,
                              "bx_sdk_set_callbacks: set cb->size = sizeof(BxSdkCallbacks).");
      }
      return run_command(m, "bx_sdk_set_callbacks", [&](BxSdkEventBatch&) {
        if (cb != nullptr) {
          std::memcpy(&m->callbacks, cb, sizeof(BxSdkCallbacks));
          m->user = user;
        } else {
          m->callbacks = BxSdkCallbacks{};
          m->user = nullptr;
        }
        return BX_SDK_OK;
      });
    });
  });
}

}  // extern "C"
