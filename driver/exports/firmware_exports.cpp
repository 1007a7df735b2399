// The firmware entry points for service tools: each finds the planner's
// firmware updater, then queues, polls, cancels or describes its job. None
// talks to the card and none lets an exception out.

#include "bx_driver.h"
#include "controller/controller_registry.h"
#include "service/firmware_updater.h"

extern "C" {

BX_DRIVER_API int bx_tarvik_fw_abi_version(void) { return 1; }

BX_DRIVER_API int bx_tarvik_fw_begin(BxTP* planner, const char* imagePath) {
  try {
    const auto updater = bxtarvik::findFirmwareUpdater(planner);
    if (!updater) return -1;
    return updater->begin(imagePath != nullptr ? imagePath : "") ? 0 : -2;
  } catch (...) {
    return -1;
  }
}

BX_DRIVER_API int bx_tarvik_fw_cancel(BxTP* planner) {
  try {
    const auto updater = bxtarvik::findFirmwareUpdater(planner);
    if (!updater) return -1;
    updater->cancel();
    return 0;
  } catch (...) {
    return -1;
  }
}

BX_DRIVER_API int bx_tarvik_fw_info(BxTP* planner, FirmwareInfo* out) {
  try {
    if (out == nullptr) return -1;
    const auto updater = bxtarvik::findFirmwareUpdater(planner);
    if (!updater) return -1;
    updater->info(out);
    return 0;
  } catch (...) {
    return -1;
  }
}

BX_DRIVER_API int bx_tarvik_fw_poll(BxTP* planner, FirmwareJobStatus* out) {
  try {
    const auto updater = bxtarvik::findFirmwareUpdater(planner);
    if (!updater) return -1;
    return updater->poll(out);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
