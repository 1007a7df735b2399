#include "platform/save_turn.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/atomic_file.h"

namespace bx::platform {
namespace {

namespace fs = std::filesystem;

struct Turns {
  std::mutex mutex;
  std::condition_variable freed;
  std::set<std::string, std::less<>> taken;  // files whose save holds its turn; under mutex
};

// Never destroyed, so a save at process exit finds it intact.
Turns& turns() {
  static Turns* all = new Turns;
  return *all;
}

}  // namespace

SaveTurn::SaveTurn(const std::string& path) : file_(file_of(path)) {
  Turns& t = turns();
  std::unique_lock<std::mutex> lock(t.mutex);
  t.freed.wait(lock, [&] { return t.taken.count(file_) == 0; });
  t.taken.insert(file_);
}

SaveTurn::~SaveTurn() {
  Turns& t = turns();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.taken.erase(file_);
  }
  t.freed.notify_all();
}

std::string SaveTurn::file_of(const std::string& path) {
  const fs::path file(saved_file_of(path));
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + file.filename().string();
  }
  // A folder that cannot be looked at: the path as it reads, made full.
  std::error_code ec;
  const fs::path full = fs::absolute(file, ec);
  return ec ? file.string() : full.lexically_normal().string();
}

}  // namespace bx::platform
