#pragma once
// The Modbus TCP devices of a machine, for the host application. bxcore
// exports these by number (101 to 107) and under these names.
//
// The host starts the devices for a planner once its configuration path is
// set, stops them (bx_modbus_stop, or a start or restart that replaces them)
// before it destroys that planner, and calls start, restart and stop from one
// thread at a time. The queries may be called from any thread. No function
// throws.

#include <stdint.h>

#include "bxcore/export.h"

#ifdef __cplusplus
class BxTP;
extern "C" {
#else
typedef struct BxTP BxTP;
#endif

// 101: builds, publishes and starts the devices of the planner's "modbus"
// section, replacing those of an earlier start. The number of enabled devices
// started; -1 for a null planner; 0 when the planner has no configuration path.
BX_API int32_t bx_modbus_start(BxTP* planner);
// 102: ends every poll thread (each first switches its written points off);
// the devices stay listed and published.
BX_API void bx_modbus_stop(void);
// 103: as bx_modbus_start, and always removes the earlier devices first.
BX_API int32_t bx_modbus_restart(BxTP* planner);
// 104: the number of devices of the last start, disabled ones included.
BX_API int32_t bx_modbus_device_count(void);
// 105: the device's name; "" out of range. The text stays valid while bxcore
// is loaded, also after a restart.
BX_API const char* bx_modbus_device_name(int32_t index);
// 106: 0 disabled, 1 connecting, 2 online, 3 offline or stopped; -1 out of range.
BX_API int32_t bx_modbus_device_state(int32_t index);
// 107: one line per refused device of the last start; "" when none. The text
// stays valid while bxcore is loaded.
BX_API const char* bx_modbus_config_errors(void);

#ifdef __cplusplus
}
#endif
