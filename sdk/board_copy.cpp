// The per-controller copy of a machine configuration. It differs from the
// file only in the two keys that make the driver look for one controller, so
// two machines of one configuration can run two controllers, each with its
// own log folder beside its copy. The copy is written once, keys and all, and
// never through a link: a link at its name is replaced by the copy, and a
// place whose folders lead back to the configuration file itself is not used.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "sdk/board_files.h"
#include "sdk/errors.h"
#include "sdk/machine.h"
#include "sdk/process_state.h"

namespace fs = std::filesystem;

namespace bx::sdk {
namespace {

// Whether a copy named name in folder would be the configuration file
// itself, through a linked folder on the way. A link at the copy's own name
// does not count: it is replaced, not followed. When it cannot be told, the
// place is not used.
bool copy_is_the_configuration(const std::string& folder, const std::string& name,
                               const std::string& config_path) {
  std::error_code ec;
  const fs::path copy = fs::canonical(folder, ec) / name;
  if (ec) return true;
  const fs::path config = fs::canonical(config_path, ec);
  return !ec && copy == config;
}

// text as a JSON string.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool write_board_config_copy(BxSdkMachine* m, const std::string& base, const std::string& text) {
  std::error_code ec;
  const std::string folder = base + "/boards/" + m->target_ip;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) return false;
  const std::string name = file_name_of(m->config_path);
  if (copy_is_the_configuration(folder, name, m->config_path)) return false;
  const std::string target = folder + "/" + name;
  // The copy is the SDK's own file, written once with its two keys: a link
  // in its place is replaced by it, never followed or written through.
  const std::string ip = json_string(m->target_ip);
  const char* const keys[] = {"tarvik.discovery", "tarvik.targetIp"};
  const char* const values[] = {"true", ip.c_str()};
  if (bx_config_write_copy(target.c_str(), text.c_str(), keys, values, 2) != 0) return false;
  m->effective_config_path = target;
  return true;
}

// The stand-in for the Windows local application data folder: the variable
// itself when set, else the XDG data folder.
std::string local_data_folder() {
  const char* own = std::getenv("LOCALAPPDATA");
  if (own != nullptr && *own != '\0') return own;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.local/share";
  return {};
}

}  // namespace

std::string config_folder(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

std::string file_name_of(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

int make_board_config_copy(BxSdkMachine* m) {
  if (m->target_ip.empty()) {
    m->effective_config_path = m->config_path;
    return BX_SDK_OK;
  }
  // Read before config_mutex is taken: no other open or configuration call
  // waits for this file.
  std::string text;
  const bx::platform::FileRead read = bx::platform::read_saved_file(m->config_path, text, kConfigFileLimit);
  if (!read.ok()) {
    const std::string why = read.why();
    return set_last_error(m, BX_SDK_E_FILE,
                          "Cannot read the config file " + m->config_path +
                              (why.empty() ? "" : " (" + why + ")") + " to make this board's copy of it.");
  }
  std::lock_guard<std::recursive_mutex> config(config_mutex());
  if (write_board_config_copy(m, config_folder(m->config_path), text)) return BX_SDK_OK;
  const std::string local = local_data_folder();
  if (!local.empty()) {
    std::error_code ec;
    fs::create_directories(local + "/Ferrowyn", ec);
    if (write_board_config_copy(m, local + "/Ferrowyn/SDK", text)) return BX_SDK_OK;
  }
  return set_last_error(
      m, BX_SDK_E_FILE,
      "Cannot write this board's copy of the config (in a \"boards\" folder beside the config "
      "file, or under $LOCALAPPDATA/Ferrowyn/SDK).");
}

}  // namespace bx::sdk
