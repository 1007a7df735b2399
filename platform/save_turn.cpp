#include "platform/save_turn.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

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
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
  if (!ec) return resolved.string();
  // A loop of links, or a folder that cannot be looked into: the path as it
  // reads, made full.
  const fs::path full = fs::absolute(fs::path(path), ec);
  return ec ? path : full.lexically_normal().string();
}

}  // namespace bx::platform
