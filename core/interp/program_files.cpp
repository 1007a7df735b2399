#include "interp/program_files.h"

#include <chrono>
#include <cstring>
#include <utility>

namespace {

// Called files are subprograms; past this much text a run keeps no more of
// them and reads the others on each call, as before.
constexpr size_t kMaxKeptBytes = size_t{64} << 20;

// Coarser than any file system's timestamp tick. A write changes both times
// to the tick it falls in, so a stamp hides a write only while both of its
// times are that recent.
constexpr int64_t kRacyNs = 2'000'000'000;

}  // namespace

std::string bx_cannot_open_text(const std::string& path, bx::platform::FileRefusal refusal) {
  std::string text = "Cannot open file: " + path;
  const char* why = bx::platform::file_refusal_text(refusal);
  if (*why != '\0') text = text + " (" + why + ")";
  return text;
}

std::string bx_folder_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool bx_stamp_is_recent(const bx::platform::FileStamp& stamp) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return stamp.mtime_ns > now - kRacyNs && stamp.ctime_ns > now - kRacyNs;
}

bool bx_same_text(const BxProgram& a, const BxProgram& b) {
  return a.size == b.size && (a.size == 0 || std::memcmp(a.text.get(), b.text.get(), a.size) == 0);
}

BxKeptFile* BxCalledFiles::find(const std::string& path, const bx::platform::FileStamp& now) {
  const auto it = files_.find(path);
  if (it == files_.end() || it->second->runs > 0 || !it->second->stamp.matches(now)) return nullptr;
  return it->second.get();
}

BxKeptFile* BxCalledFiles::keep(const std::string& path, const bx::platform::FileStamp& stamp,
                                BxProgram& program) {
  if (!stamp.ok) return nullptr;
  auto& slot = files_[path];
  if (slot && slot->runs > 0) return nullptr;
  const size_t old_bytes = slot ? slot->program.size : 0;
  if (bytes_ - old_bytes + program.size > kMaxKeptBytes) {
    if (!slot) files_.erase(path);
    return nullptr;
  }
  slot = std::make_unique<BxKeptFile>();
  slot->stamp = stamp;
  slot->program = std::move(program);
  slot->racy = bx_stamp_is_recent(stamp);
  bytes_ = bytes_ - old_bytes + slot->program.size;
  return slot.get();
}

void BxCalledFiles::clear() {
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->second->runs > 0) {
      ++it;
      continue;
    }
    bytes_ -= it->second->program.size;
    it = files_.erase(it);
  }
}
