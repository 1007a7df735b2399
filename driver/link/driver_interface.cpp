// The bx_driver_ entry points: what a host binds by name after loading the
// module. Each one catches at its edge, so no exception reaches the host.

#include "bx_driver.h"

extern "C" {

BX_DRIVER_API const char* bx_driver_name(void) { return "TARVIK Hardware Driver"; }

BX_DRIVER_API const char* bx_driver_version(void) { return "1.1.0"; }

BX_DRIVER_API const char* bx_driver_required_core_version(void) { return "0.18.0"; }

// The controller registry comes with the controller; until then a start
// reaches no card and the stops and signals have nothing to act on.
BX_DRIVER_API void bx_driver_start(BxTP*) {}

BX_DRIVER_API void bx_driver_stop(void) {}

BX_DRIVER_API void bx_driver_stop_tp(BxTP*) {}

BX_DRIVER_API void bx_driver_on_signal(int, uint64_t) {}

BX_DRIVER_API void bx_driver_on_signal_tp(BxTP*, int, uint64_t, int) {}

}  // extern "C"
