// A machine configuration file through every loader that sets a machine up
// from it: interpreter and planner settings, kinematics and the preview's
// tool length, axes, motor map, aux motors, I/O bindings, soft limits, the
// layout version and the Modbus devices. Each loader reads the file on its
// own, as a start-up does.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bxcore/config.h"
#include "bxcore/interp_config.h"
#include "bxcore/planner_api.h"
#include "bxcore/planner_settings.h"
#include "bxcore/settings_loaders.h"
#include "config/json_value.h"
#include "config/machine_loaders.h"
#include "fuzz_scratch.h"
#include "interp/interp.h"
#include "modbus/modbus_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = bxfuzz::scratch().write("machine.json", bxfuzz::bytes_of(data, size));
  // Files written within one clock tick look alike to a cache.
  json_file_cache_drop();

  BxInterpConfig interp_config;
  bxAPI_interp_config_load_json(path, &interp_config);
  BxTPConfig tp_config;
  tp_config.max_velocity = 100;
  tp_config.max_accel = 1000;
  bxAPI_tp_config_load_json(path, &tp_config);
  BxKinematics kinematics;
  bx_kin_load_json(path, &kinematics);
  load_preview_tool_length(path);
  bx_config_file_version(path);

  // One planner for the process: building one sizes its rings and history,
  // which would cost more than the loaders; each loader replaces what it loads.
  static BxTP* const tp = [] {
    BxTPConfig c;
    c.max_velocity = 100;
    c.max_accel = 1000;
    return bxAPI_tp_create(c);
  }();
  if (tp == nullptr) bxfuzz::fail("no planner");
  bxAPI_tp_load_axis_config_json(path, tp);
  bxAPI_tp_load_motor_map_json(path, tp);
  bxAPI_tp_load_aux_motors_json(path, tp);
  bxAPI_tp_load_io_bindings_json(path, tp);
  {
    BxInterp interp(interp_config, nullptr);
    bxAPI_interp_load_soft_limits_json(path, &interp);
  }

  std::vector<ModbusDeviceConfig> devices;
  std::vector<std::string> errors;
  load_modbus_devices(path, devices, errors);
  return 0;
}
