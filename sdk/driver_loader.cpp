// Finding, loading, checking and starting the motion driver that the
// configuration names. Modules load only from the drivers folder beside
// libbrennix_sdk.so: a name that is a path, or a bare name handed to the
// system's library search, could load anything.

#include <filesystem>
#include <system_error>

#include "sdk/board_files.h"
#include "sdk/errors.h"
#include "sdk/machine.h"
#include "sdk/process_state.h"
#include "sdk/text_checks.h"

namespace fs = std::filesystem;

namespace bx::sdk {
namespace {

// A configuration written for the Windows build names "x.dll".
std::string module_file_name(std::string name) {
  // Only the last four characters are compared, lowercased for ASCII alone: "Tarvik.DLL" becomes
  // "Tarvik.so", while "x.so" and a bare ".dll" stay as they are.
  const std::string dll = ".dll";
  if (name.size() > dll.size()) {
    std::string tail = name.substr(name.size() - dll.size());
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (tail == dll) name.replace(name.size() - dll.size(), dll.size(), ".so");
  }
  return name;
}

// A name of nothing but spaces and tabs becomes empty, which load_motion_driver reports as no
// driver named.
std::string trim_right(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// The entry points are cleared together with the close, because they point into the module being
// unloaded. Callers may quote m->driver_name in the text: it is a finished string before the name
// is cleared.
int fail_driver_load(BxSdkMachine* m, const std::string& text) {
  m->driver_module.close();
  m->driver.clear();
  m->driver_name.clear();
  m->driver_version.clear();
  return set_last_error(m, BX_SDK_E_DRIVER, text);
}

std::string load_failure_text(const std::string& path, const std::string& why) {
  std::string text = "Driver failed to load: " + path + " (" + why + ").";
  // The module file was found before the open was tried, so this loader message is taken to mean a
  // library it depends on.
  if (why.find("cannot open shared object file") != std::string::npos) {
    text += " A library it depends on is missing (libbxcore.so must sit beside libbrennix_sdk.so).";
  } else if (why.find("undefined symbol") != std::string::npos) {
    text += " It does not match this libbxcore.so - use the libraries from the same SDK package.";
  }
  return text;
}

// The cast checks nothing, so F has to be the declared type of that entry point. A symbol that is
// not found comes back as null, for the caller to test.
template <typename F>
F bind(const bx::platform::DynamicLibrary& module, const char* name) {
  return reinterpret_cast<F>(module.symbol(name));
}

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

std::string sdk_folder() {
  // The function's own address identifies the library it sits in: "/opt/app/libbrennix_sdk.so"
  // yields "/opt/app", without a trailing slash.
  const std::string self = bx::platform::module_path_of(reinterpret_cast<const void*>(&sdk_folder));
  if (self.empty()) return {};
  const size_t cut = self.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : self.substr(0, cut);
}

std::string find_driver_file(const std::string& name) {
  // Both separators are refused, so the name cannot lead out of the drivers folder.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") return {};
  const std::string folder = sdk_folder();
  if (folder.empty()) return {};
  const std::string candidate = folder + "/drivers/" + name;
  // With an error code these checks do not throw; a failed existence check ends as not found.
  std::error_code ec;
  if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) return candidate;
  return {};
}

// Failures before the open only set the error; later ones go through fail_driver_load, so no
// half-bound driver stays behind. The start comes last, after every check has passed.
int load_motion_driver(BxSdkMachine* m) {
  std::string configured;
  {
    // Held for the read alone, so other configuration users do not wait while the module loads.
    std::lock_guard<std::recursive_mutex> config(config_mutex());
    char buffer[260] = {};
    bx_config_get_string(m->config_path.c_str(), "driver", buffer, sizeof buffer, "");
    configured = trim_right(buffer);
  }
  if (configured.empty()) {
    return set_last_error(m, BX_SDK_E_CONFIG,
                          "The config file names no motion driver: add \"driver\": \"tarvik_driver.so\" (or "
                          "\"dryrun_driver.so\" for the simulator).");
  }
  const std::string name = module_file_name(configured);
  const std::string path = find_driver_file(name);
  if (path.empty()) {
    return set_last_error(m, BX_SDK_E_DRIVER,
                          "Driver not found: " + name + ". Put it in the \"drivers\" folder beside libbrennix_sdk.so.");
  }
  if (!m->driver_module.open(path)) {
    const std::string why = m->driver_module.error();
    return fail_driver_load(m, load_failure_text(path, why));
  }

  const bx::platform::DynamicLibrary& module = m->driver_module;
  m->driver.start = bind<decltype(m->driver.start)>(module, "bx_driver_start");
  m->driver.stop_tp = bind<decltype(m->driver.stop_tp)>(module, "bx_driver_stop_tp");
  m->driver.on_signal_tp = bind<decltype(m->driver.on_signal_tp)>(module, "bx_driver_on_signal_tp");
  // The plain stop is only looked up as a mark of a motion driver; it is not kept.
  if (m->driver.start == nullptr || module.symbol("bx_driver_stop") == nullptr) {
    return fail_driver_load(m, "'" + name + "' is not a Ferrowyn motion driver (no bx_driver_start / bx_driver_stop).");
  }
  if (m->driver.stop_tp == nullptr || m->driver.on_signal_tp == nullptr) {
    return fail_driver_load(m, "'" + name +
                                   "' is too old for this SDK (it cannot run one machine among several). Use the "
                                   "drivers from the same SDK package.");
  }

  const auto driver_name = bind<decltype(&bx_driver_name)>(module, "bx_driver_name");
  const auto driver_version = bind<decltype(&bx_driver_version)>(module, "bx_driver_version");
  // A driver without a name function goes by its file name; one whose function returns null gets
  // an empty name.
  m->driver_name = driver_name != nullptr ? text_or_empty(driver_name()) : name;
  m->driver_version = driver_version != nullptr ? text_or_empty(driver_version()) : "";

  const auto required_core = bind<decltype(&bx_driver_required_core_version)>(module, "bx_driver_required_core_version");
  if (required_core != nullptr) {
    const std::string required = text_or_empty(required_core());
    const std::string core = text_or_empty(bxAPI_version());
    const auto need = parse_version(required);
    const auto have = parse_version(core);
    // Compared only when both versions parse: a driver asking for 1.4 is refused on core 1.3.
    if (need && have && version_older(*have, *need)) {
      return fail_driver_load(m, "Driver '" + m->driver_name + "' needs bxcore " + required + " or newer, this one is " +
                                     core + ".");
    }
  }

  // The mutex is recursive, so this thread may lock it again during the start, but a start that
  // waited for another thread needing it would hang.
  std::lock_guard<std::recursive_mutex> config(config_mutex());
  m->driver.start(m->planner);
  return BX_SDK_OK;
}

}  // namespace bx::sdk
