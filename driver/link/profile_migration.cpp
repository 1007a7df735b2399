/*
 * Turns a legacy spindle binding row into a spindle record by editing the profile file, then has
 * the planner read the bindings again.
 */
#include "link/profile_migration.h"

#include <cstring>

#include "bxcore/config.h"
#include "bxcore/settings_loaders.h"

namespace bxtarvik {

bool migrateLegacySpindleBinding(const std::string& path, BxTP* planner) {
  const char* file = path.c_str();
  const int rows = bx_config_array_len(file, "io");
  for (int i = 0; i < rows; ++i) {
    const std::string row = "io[" + std::to_string(i) + "]";
    char signal[64];
    char pin[32];
    bx_config_get_string(file, (row + ".signal").c_str(), signal, sizeof signal, "");
    bx_config_get_string(file, (row + ".pin").c_str(), pin, sizeof pin, "");
    if (std::strcmp(signal, "Spindle Speed") != 0 || std::strcmp(pin, "AO.SPINDLE") != 0) continue;
    // A negative length means the list is absent; an empty list counts as present and is left as
    // it is.
    if (bx_config_array_len(file, "tarvik.spindles") < 0 &&
        bx_config_get_double(file, "spindle.max_rpm", 0) > 0) {
      bx_config_set_array_len(file, "tarvik.spindles", 1);
      bx_config_set_int(file, "tarvik.spindles[0].index", 0);
      bx_config_set_string(file, "tarvik.spindles[0].outputType", "0-10V");
      bx_config_set_int(file, "tarvik.spindles[0].device", 0);
      bx_config_set_int(file, "tarvik.spindles[0].channel", 0);
    }
    // The order matters: the removal is saved before the planner is handed the path, or it could
    // load the old row again.
    bx_config_remove(file, row.c_str());
    bx_config_save(file);
    bxAPI_tp_load_io_bindings_json(path, planner);
    return true;
  }
  return false;
}

}  // namespace bxtarvik
