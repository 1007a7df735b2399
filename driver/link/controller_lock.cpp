/*
 * Keeps a lock file per card address so that two programs do not drive the same card, and tells a
 * refused program who the holder is. ControllerLock::acquire turns the key into a path, takes the
 * file and then writes the owner text, which readLockOwner reads back on the refused side. Trouble
 * with the path or the file is only warned about and the session goes ahead; another holder alone
 * makes acquire return false.
 */
#include "link/controller_lock.h"

#include <cstdlib>

#include "link/text_util.h"

namespace bxtarvik {
namespace {

constexpr size_t kMaxPathLength = 259;

std::string programDataFolder() {
  const char* value = std::getenv("ProgramData");
  if (value != nullptr && *value != '\0') return value;
  return "/var/tmp";
}

}  // namespace

// The address check comes first because the key becomes part of a file name. The folders are
// created on the way, so even a probe through isControllerLocked makes them.
std::string lockFilePath(const std::string& key, std::string* reason) {
  if (!isDottedIpv4(key)) {
    if (reason) *reason = std::string("'").append(printable(key)).append("' is not an IPv4 address");
    return {};
  }
  const std::string folder = programDataFolder() + "/Ferrowyn/Tarvik/locks";
  const std::string path = folder + "/" + key + ".lock";
  if (path.size() > kMaxPathLength) {
    if (reason) *reason = "the path " + path + " is too long";
    return {};
  }
  int error = 0;
  if (!bx::platform::create_folders(folder, &error)) {
    if (reason)
      *reason = "the folder " + folder + " cannot be created (" + bx::platform::error_text(error) + ")";
    return {};
  }
  return path;
}

std::string lockOwnerText() {
  std::string name = bx::platform::executable_path();
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) >= 128) c = '?';
  }
  char text[200];
  std::snprintf(text, sizeof text, "%s (process %lu)", name.c_str(), bx::platform::process_id());
  return text;
}

std::string readLockOwner(const std::string& path) {
  bool ok = false;
  std::string text = bx::platform::read_file_start(path, 127, &ok);
  if (!ok) return "another program";
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  if (text.empty()) return "another program";
  return text;
}

// Finds out by trying to take the lock itself, so a free file is held until probe goes out of
// scope. A key without a lock path counts as not locked.
bool isControllerLocked(const std::string& key, std::string* owner) {
  const std::string path = lockFilePath(key);
  if (path.empty()) return false;
  bx::platform::LockFile probe;
  const bx::platform::LockOutcome outcome = probe.acquire(path);
  if (outcome == bx::platform::LockOutcome::Held) {
    if (owner) *owner = readLockOwner(path);
    return true;
  }
  return false;  // free (the probe drops the lock again) or not lockable
}

bool ControllerLock::acquire(const std::string& key, std::string* owner) {
  // A repeated call with the same key keeps the lock as it is. A different key gives up the old
  // lock before the new one is tried, so a refusal leaves none held.
  if (file_.held()) {
    if (key == key_) return true;
    file_.release();
  }
  key_.clear();
  std::string reason;
  const std::string path = lockFilePath(key, &reason);
  if (path.empty()) {
    warnOnce("key:" + key, "no lock file for the controller at " + printable(key) + ": " + reason +
                               " - another program on this computer could take the card");
    return true;
  }
  switch (file_.acquire(path)) {
    case bx::platform::LockOutcome::Held:
      if (owner) *owner = readLockOwner(path);
      return false;
    case bx::platform::LockOutcome::Failed:
      warnOnce(path, "cannot hold the lock file " + path + " (" + file_.failure_text() +
                         ") - another program on this computer could take the card");
      return true;
    case bx::platform::LockOutcome::Locked:
      break;
  }
  // Written only once the lock is ours, so a refused attempt never wipes
  // the holder's text.
  if (!file_.write_content(lockOwnerText() + "\r\n")) {
    warnOnce(path, "cannot write the owner into the lock file " + path + " (" +
                       bx::platform::error_text(file_.error()) + "); the lock is held");
  }
  key_ = key;
  return true;
}

void ControllerLock::release() {
  file_.release();
  key_.clear();
}

void ControllerLock::warnOnce(const std::string& path, const std::string& text) {
  // The entry is made even when no warn_ is set, so the callback has to be set before the first
  // acquire for its warnings to be heard.
  if (!warned_.insert(path).second) return;
  if (warn_) warn_(text);
}

}  // namespace bxtarvik
