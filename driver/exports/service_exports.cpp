// The bx_tarvik_ service entry points for service tools. Each finds its
// controller (or scope state) through the registries, checks its arguments,
// and stores a request or copies data out; none lets an exception out.

#include <cstring>
#include <exception>

#include "bx_driver.h"
#include "controller/controller_registry.h"

namespace {

template <typename F>
int guardedInt(F&& body, int failure) {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace

extern "C" {

BX_DRIVER_API int bx_tarvik_clear_encoder(BxTP* planner, int encoder) {
  return guardedInt(
      [&] {
        if (!bxtarvik::findController(planner)) return -1;
        if (encoder < 0 || encoder > 11) return -2;
        return bxtarvik::requestEncoderZero(planner, encoder) ? 0 : -1;
      },
      -1);
}

BX_DRIVER_API int bx_tarvik_detected_board(char* buffer, int length) {
  return guardedInt(
      [&] {
        if (buffer == nullptr || length <= 0) return 0;
        const std::string name = bxtarvik::detectedBoardName();
        const size_t n = std::min(name.size(), static_cast<size_t>(length - 1));
        std::memcpy(buffer, name.data(), n);
        buffer[n] = '\0';
        return static_cast<int>(n);
      },
      0);
}

BX_DRIVER_API BxTP* bx_tarvik_active_tp(void) {
  try {
    return bxtarvik::firstActiveTp();
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
