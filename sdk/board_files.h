#pragma once
// What bx_sdk_open finds and writes on disk besides the configuration itself:
// the per-controller copy of the configuration and the motion driver module.

#include <cstddef>
#include <string>

struct BxSdkMachine;

namespace bx::sdk {

// The most a configuration file may hold (the core reads no longer one).
constexpr size_t kConfigFileLimit = size_t{64} << 20;

// The text before the last '/' or '\', "." when there is none.
std::string config_folder(const std::string& path);
// The text after the last '/' or '\', the whole text when there is none.
std::string file_name_of(const std::string& path);

// Without a target address the machine uses its configuration as it is.
// With one, the configuration is copied to boards/<ip>/<file> beside it, else
// under the user's local data folder, and the copy tells the driver to
// connect to exactly that controller. 0, or -10 with the machine's sentence.
int make_board_config_copy(BxSdkMachine* m);

// The folder that holds libbrennix_sdk.so, "" when it cannot be found.
std::string sdk_folder();
// The driver module of that name in the drivers folder beside the SDK; "" when
// there is none, or the name is a path of its own.
std::string find_driver_file(const std::string& name);

// Reads the key "driver", loads that module from the drivers folder, checks
// and binds its entry points and starts it for the machine's planner. 0, or
// -3 / -4 with the machine's sentence (the module is then unloaded).
int load_motion_driver(BxSdkMachine* m);

}  // namespace bx::sdk
