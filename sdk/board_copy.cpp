// The per-controller copy of a machine configuration. It differs from the
// file only in the two keys that make the driver look for one controller, so
// two machines of one configuration can run two controllers, each with its
// own log folder beside its copy. The copy is written once, keys and all, and
// never through a link: a link at its name is replaced by the copy, and a
// place whose folders lead back to the configuration file itself is not used,
// nor one whose folders are links or may be changed by another user (the
// copy then goes to the local data folder, and the open says why).

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "sdk/board_files.h"
#include "sdk/errors.h"
#include "sdk/machine.h"
#include "sdk/messages.h"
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

// Creates folder where it is missing, and tells whether it is this user's
// own: a real folder (not a link) of this user or root that no one else may
// write. Another user's folder, or a link, would let that user decide where
// the copy goes and swap what the driver reads. why says what it is else.
bool own_folder(const std::string& folder, std::string& why) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    why = folder + " is a link";
  } else if (!S_ISDIR(st.st_mode)) {
    return false;
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    why = folder + " belongs to uid " + std::to_string(st.st_uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(st.st_mode & 07777));
    why = folder + " may be written by other users (mode " + std::string(mode) + ")";
  } else {
    return true;
  }
  return false;
}

// why tells, where the place was refused as not this user's own, which
// folder and why.
bool write_board_config_copy(BxSdkMachine* m, const std::string& base, const std::string& text,
                             std::string& why) {
  std::error_code ec;
  fs::create_directories(base, ec);
  const std::string boards = base + "/boards";
  const std::string folder = boards + "/" + m->target_ip;
  if (!own_folder(boards, why) || !own_folder(folder, why)) return false;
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
  std::string beside;
  if (write_board_config_copy(m, config_folder(m->config_path), text, beside)) return BX_SDK_OK;
  const std::string local = local_data_folder();
  if (!local.empty()) {
    std::error_code ec;
    fs::create_directories(local + "/Ferrowyn", ec);
    std::string why;
    if (write_board_config_copy(m, local + "/Ferrowyn/SDK", text, why)) {
      if (!beside.empty()) {
        push_message(m, BX_SDK_MSG_WARNING,
                     "Controller " + m->target_ip +
                         ": its copy of the config is not kept beside the config, as " + beside +
                         " - make that folder this user's own, or remove it, to keep the copy there.");
      }
      return BX_SDK_OK;
    }
  }
  return set_last_error(
      m, BX_SDK_E_FILE,
      "Cannot write this board's copy of the config (in a \"boards\" folder beside the config "
      "file, or under $LOCALAPPDATA/Ferrowyn/SDK).");
}

}  // namespace bx::sdk
