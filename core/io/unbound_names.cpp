// The unbound list is noted from the planner's cycle, so its storage is sized
// once: noting a name never grows the vector, and names of the system's own
// signals fit the string's inline buffer.

#include "io/unbound_names.h"

#include <algorithm>

BxIOUnboundNames::BxIOUnboundNames() { names_.reserve(kCapacity); }

void BxIOUnboundNames::note_locked(std::string_view name) {
  if (name.empty() || names_.size() >= kCapacity) return;
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return;
  names_.emplace_back(name);
}

void BxIOUnboundNames::note(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(lock_);
  note_locked(name);
}

bool BxIOUnboundNames::try_note(std::string_view name) {
  if (name.empty()) return true;
  std::unique_lock<std::mutex> lock(lock_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  note_locked(name);
  return true;
}

std::vector<std::string> BxIOUnboundNames::take() {
  std::vector<std::string> fresh;
  fresh.reserve(kCapacity);
  std::lock_guard<std::mutex> lock(lock_);
  names_.swap(fresh);
  return fresh;
}

void BxIOUnboundNames::clear() {
  std::lock_guard<std::mutex> lock(lock_);
  names_.clear();  // keeps the capacity
}

std::vector<std::string> BxIOUnboundNames::names() const {
  std::lock_guard<std::mutex> lock(lock_);
  return names_;
}
