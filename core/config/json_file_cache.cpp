// json_load_file and its one-entry cache: a machine start-up runs several
// loaders over the same file in a row, and only the first one parses it.
// The file is read with no lock held, so a slow file never holds up the
// loads of another machine.

#include <mutex>

#include "config/json_value.h"
#include "platform/file_stamp.h"
#include "platform/regular_file.h"

namespace {

struct JsonFileCache {
  // Guards every field below. Taken after the configuration store's mutex
  // when both are held; json_load_file never takes the store's.
  std::mutex mutex;
  std::string path;
  std::shared_ptr<const JsonValue> document;
  bx::platform::FileStamp stamp;  // never matches when the status query failed
  // Drops so far: a load that read across a drop (a save) keeps what it read
  // out of the cache, since it may be older than the file saved.
  uint64_t drops = 0;
};

// Never destroyed, so a thread still loading at process exit finds it intact.
JsonFileCache& file_cache() {
  static JsonFileCache* cache = new JsonFileCache;
  return *cache;
}

}  // namespace

bool json_read_file(const std::string& path, std::string& out, bx::platform::FileRead* read) {
  const bx::platform::FileRead result = bx::platform::read_saved_file(path, out, kJsonMaxFileBytes);
  if (read != nullptr) *read = result;
  return result.ok();
}

JsonFileDocument json_load_file_document(const std::string& path) {
  JsonFileCache& cache = file_cache();
  JsonFileDocument loaded;
  const bx::platform::FileStamp now = bx::platform::file_stamp(path);
  uint64_t drops = 0;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    drops = cache.drops;
    if (cache.document && cache.path == path && now.matches(cache.stamp)) {
      loaded.document = cache.document;
      loaded.stamp = cache.stamp;
      loaded.read = true;
      return loaded;
    }
  }
  std::string text;
  bx::platform::FileRead read;
  if (!path.empty() && json_read_file(path, text, &read)) {
    loaded.read = true;
    loaded.stamp = read.stamp;
    if (auto parsed = json_parse_document(text, &loaded.why)) {
      loaded.document = std::make_shared<const JsonValue>(std::move(*parsed));
      loaded.why.clear();
    }
  } else {
    loaded.why = read.why();
  }
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.drops != drops) return loaded;
  if (loaded.document) {
    cache.document = loaded.document;
    cache.path = path;
    cache.stamp = loaded.stamp;
  } else if (cache.path == path) {
    cache.document.reset();
    cache.path.clear();
  }
  return loaded;
}

std::shared_ptr<const JsonValue> json_load_file(const std::string& path, std::string* error) {
  JsonFileDocument loaded = json_load_file_document(path);
  if (!loaded.document && error != nullptr) {
    if (path.empty()) {
      *error = "no file name given";
    } else if (!loaded.read) {
      *error = "cannot read the file " + path + (loaded.why.empty() ? "" : " (" + loaded.why + ")");
    } else {
      *error = path + " is not valid JSON (" + loaded.why + ")";
    }
  }
  return std::move(loaded.document);
}

void json_file_cache_drop() {
  JsonFileCache& cache = file_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.document.reset();
  cache.path.clear();
  cache.stamp = {};
  ++cache.drops;
}
