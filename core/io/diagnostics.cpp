// Diagnostics keep the position of their first insertion; the index maps a
// key to that position, so enumeration order never depends on hashing.

#include "io/diagnostics.h"

// Stores a number and a text per key in a deque, with a hash index from key to position. Writers
// reach their row through entry, which creates it when missing; readers search the index
// themselves and create nothing. The public methods take the lock and entry does not, since the
// mutex cannot be locked twice by one thread.
BxIODiagEntry& BxIODiagnostics::entry(std::string_view key) {
  const auto it = index_.find(key);
  if (it != index_.end()) return entries_[it->second];
  const std::string k(key);
  entries_.push_back(BxIODiagEntry{k, 0.0, {}});
  // Without the rollback a failed insert would leave a row that enumeration shows but no key
  // finds.
  try {
    index_.emplace(k, entries_.size() - 1);
  } catch (...) {
    entries_.pop_back();
    throw;
  }
  return entries_.back();
}

// Replaces only the number; a text under the same key stays.
void BxIODiagnostics::set(std::string_view key, double value) {
  std::lock_guard<std::mutex> lock(lock_);
  entry(key).value = value;
}

void BxIODiagnostics::set_text(std::string_view key, std::string_view text) {
  std::lock_guard<std::mutex> lock(lock_);
  entry(key).text.assign(text);
}

double BxIODiagnostics::get(std::string_view key) const {
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = index_.find(key);
  return it == index_.end() ? 0.0 : entries_[it->second].value;
}

std::string BxIODiagnostics::get_text(std::string_view key) const {
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = index_.find(key);
  return it == index_.end() ? std::string() : entries_[it->second].text;
}

bool BxIODiagnostics::has(std::string_view key) const {
  std::lock_guard<std::mutex> lock(lock_);
  return index_.count(key) != 0;
}

int BxIODiagnostics::count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(entries_.size());
}

// Each call locks separately, so a clear between count and key_at can leave i out of range.
std::string BxIODiagnostics::key_at(int i) const {
  std::lock_guard<std::mutex> lock(lock_);
  return i >= 0 && i < static_cast<int>(entries_.size()) ? entries_[i].key : std::string();
}

double BxIODiagnostics::value_at(int i) const {
  std::lock_guard<std::mutex> lock(lock_);
  return i >= 0 && i < static_cast<int>(entries_.size()) ? entries_[i].value : 0.0;
}

std::string BxIODiagnostics::text_at(int i) const {
  std::lock_guard<std::mutex> lock(lock_);
  return i >= 0 && i < static_cast<int>(entries_.size()) ? entries_[i].text : std::string();
}

void BxIODiagnostics::clear() {
  std::lock_guard<std::mutex> lock(lock_);
  entries_.clear();
  index_.clear();
}
