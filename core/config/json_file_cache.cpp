// json_load_file and its one-entry cache: a machine start-up runs several
// loaders over the same file in a row, and only the first one parses it.

#include <fstream>
#include <iterator>
#include <mutex>

#include "config/json_value.h"
#include "platform/file_stamp.h"

namespace {

struct JsonFileCache {
  // Guards every field below. Taken after the configuration store's mutex
  // when both are held; json_load_file never takes the store's.
  std::mutex mutex;
  std::string path;
  std::shared_ptr<const JsonValue> document;
  bx::platform::FileStamp stamp;  // never matches when the status query failed
};

// Never destroyed, so a thread still loading at process exit finds it intact.
JsonFileCache& file_cache() {
  static JsonFileCache* cache = new JsonFileCache;
  return *cache;
}

}  // namespace

bool json_read_file(const std::string& path, std::string& out) {
  out.clear();
  if (path.empty()) return false;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
  } catch (const std::ios_base::failure&) {
    out.clear();  // a folder opens but cannot be read
    return false;
  }
}

std::shared_ptr<const JsonValue> json_load_file(const std::string& path, std::string* error) {
  JsonFileCache& cache = file_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const bx::platform::FileStamp stamp = bx::platform::file_stamp(path);
  if (cache.document && cache.path == path && stamp.matches(cache.stamp)) return cache.document;

  cache.document.reset();
  cache.path.clear();
  std::string text;
  if (!json_read_file(path, text)) {
    if (error != nullptr) *error = path.empty() ? "no file name given" : "cannot read the file " + path;
    return nullptr;
  }
  std::string why;
  auto parsed = json_parse_document(text, &why);
  if (!parsed) {
    if (error != nullptr) *error = path + " is not valid JSON (" + why + ")";
    return nullptr;
  }
  cache.document = std::make_shared<const JsonValue>(std::move(*parsed));
  cache.path = path;
  cache.stamp = stamp;
  return cache.document;
}

void json_file_cache_drop() {
  JsonFileCache& cache = file_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.document.reset();
  cache.path.clear();
  cache.stamp = {};
}
