#pragma once
// One program drives a card at a time: while a session lasts the controller
// holds the card's lock file, keyed by the card's IPv4 address, whose content
// names the owning program so that others can say who has the card.
// Lock folder: $ProgramData/Ferrowyn/Tarvik/locks (ProgramData defaults to
// /var/tmp). Only a dotted IPv4 key makes a lock file.

#include <functional>
#include <set>
#include <string>

#include "platform/lock_file.h"

namespace bxtarvik {

// The lock file of a key, "" when no lock can be kept for it (ProgramData
// too long, the key not a dotted IPv4 address, or the folders cannot be
// made; reason then says why).
std::string lockFilePath(const std::string& key, std::string* reason = nullptr);

// "<executable name> (process <pid>)", characters outside 7-bit ASCII as '?'.
std::string lockOwnerText();

// The owner text of a held lock file, "another program" when it is empty or
// unreadable.
std::string readLockOwner(const std::string& path);

// True when another open handle (another process, or another controller of
// this one) holds the key's lock file; owner (may be null) gets its text.
bool isControllerLocked(const std::string& key, std::string* owner);

class ControllerLock {
 public:
  // Receives one warning text per lock file path that could not be held for
  // a reason other than another holder (the session goes ahead unlocked).
  using Warn = std::function<void(const std::string&)>;

  ControllerLock() = default;
  void setWarning(Warn warn) { warn_ = std::move(warn); }

  // False only when another handle holds the file (owner gets its text);
  // true otherwise, holding the lock when it could be taken.
  bool acquire(const std::string& key, std::string* owner);
  void release();
  bool held() const { return file_.held(); }
  const std::string& key() const { return key_; }

 private:
  void warnOnce(const std::string& path, const std::string& text);

  bx::platform::LockFile file_;
  std::string key_;
  Warn warn_;
  std::set<std::string> warned_;
};

}  // namespace bxtarvik
