// The firmware entry points for service tools: each finds the planner's
// controller, then queues, polls, cancels or describes its update job. None
// talks to the card and none lets an exception out.

#include "bx_driver.h"
#include "controller/controller.h"
#include "controller/controller_registry.h"

extern "C" {

BX_DRIVER_API int bx_tarvik_fw_abi_version(void) { return 1; }

BX_DRIVER_API int bx_tarvik_fw_begin(BxTP* planner, const char* imagePath) {
  try {
    const auto controller = bxtarvik::findController(planner);
    if (!controller) return -1;
    return controller->beginFirmwareJob(imagePath != nullptr ? imagePath : "") ? 0 : -2;
  } catch (...) {
    return -1;
  }
}

BX_DRIVER_API int bx_tarvik_fw_cancel(BxTP* planner) {
  try {
    const auto controller = bxtarvik::findController(planner);
    if (!controller) return -1;
    controller->firmwareCancel.exchange(true);
    return 0;
  } catch (...) {
    return -1;
  }
}

BX_DRIVER_API int bx_tarvik_fw_info(BxTP* planner, FirmwareInfo* out) {
  try {
    if (out == nullptr) return -1;
    const auto controller = bxtarvik::findController(planner);
    if (!controller) return -1;
    controller->firmwareInfo(out);
    return 0;
  } catch (...) {
    return -1;
  }
}

BX_DRIVER_API int bx_tarvik_fw_poll(BxTP* planner, FirmwareJobStatus* out) {
  try {
    const auto controller = bxtarvik::findController(planner);
    if (!controller) return -1;
    return controller->firmwarePoll(out);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
