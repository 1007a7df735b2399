// The configuration store keeps one document per machine file. A clean
// document follows the file on disk (any change of size, times or identity
// reloads it); a document with unsaved edits is kept as it is until it is
// saved or discarded, whatever other files are used meanwhile. A file that
// is not there, or exists but cannot be read, is read again on every call
// until it can (one that was read but does not parse, once it changes);
// meanwhile defaults stand in for its settings, and edits made on them are
// laid over its settings once it reads. A save writes only the edits this
// process made, laid over the file as it reads under the lock every save of
// it takes, atomically, and never a document longer than the reader takes.

#include "config/config_store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/atomic_file.h"
#include "platform/save_turn.h"

namespace {

void report(const std::string& line) {
  const std::string text = "bxcore: " + line + "\n";
  std::fputs(text.c_str(), stderr);
}

// "<what> <path> - <error>", or "<what> - <error>" where the error names
// the file itself: each refusal names it once.
std::string refusal(const std::string& what, const std::string& path, const std::string& error) {
  if (!path.empty() && error.find(path) != std::string::npos) return what + " - " + error;
  return what + " " + path + " - " + error;
}

// The keys the edits changed, each once, in order: " 'a.b', 'list[2].x'".
std::string changed_keys(const std::vector<ConfigEdit>& edits) {
  std::vector<std::string> keys;
  for (const ConfigEdit& edit : edits) {
    if (std::find(keys.begin(), keys.end(), edit.key) == keys.end()) keys.push_back(edit.key);
  }
  std::string out;
  for (const std::string& key : keys) out += (out.empty() ? " '" : ", '") + key + "'";
  return out;
}

}  // namespace

ConfigStore& config_store() {
  // Never destroyed, so a thread calling at process exit finds it intact.
  static ConfigStore* store = new ConfigStore;
  return *store;
}

uint64_t ConfigStore::saves_of(const std::string& file) const {
  const auto it = saves_.find(file);
  return it == saves_.end() ? 0 : it->second;
}

ConfigStore::BxConfigCache& ConfigStore::entry(const std::string& path) {
  auto it = entries_.find(path);
  if (it == entries_.end()) it = entries_.emplace(path, BxConfigCache{}).first;
  return it->second;
}

ConfigStore::BxConfigCache& ConfigStore::config_cache_load(const std::string& path,
                                                           std::unique_lock<std::mutex>& lock) {
  std::string file_id;  // the file whose saves a read must not cross
  for (int attempt = 1;; ++attempt) {
    {
      BxConfigCache& e = entry(path);
      // Unsaved edits win over the file on disk, unless made on defaults
      // that stand in for it: those wait for it to be read.
      if (e.loaded && e.dirty && !e.unreadable) return e;
      if (e.loaded && bx::platform::file_stamp(path).matches(e.stamp)) return e;
    }
    if (file_id.empty()) file_id = bx::platform::SaveTurn::file_of(path);
    // Read with the store unlocked: calls for other files go on meanwhile.
    const uint64_t saves = saves_of(file_id);
    lock.unlock();
    const JsonFileDocument file = json_load_file_document(path);
    const bx::platform::FileStamp now = bx::platform::file_stamp(path);
    lock.lock();
    // A save of this file wrote meanwhile: what was read may be older than
    // what it wrote (a file replaced within one tick of the file clock can
    // keep its stamp). Read again, but not for ever while saves go on: the
    // last read is then used once, and read again by the next call.
    const bool saved_meanwhile = saves_of(file_id) != saves;
    if (saved_meanwhile && attempt < kLoadAttempts) continue;
    // Looked up again: a discard may have dropped it, an edit made it dirty.
    BxConfigCache& e = entry(path);
    if (e.loaded && e.dirty && !e.unreadable) return e;
    // Not read as a document: gone, or there and not read. A file that was
    // read and does not parse is kept so until it changes; one that could
    // not be read (locked, a save of it cut short, no rights, ...) is read
    // again by the next call, and so is one that is not there.
    const bool stands_in = !file.document;
    bx::platform::FileStamp stamp = file.read ? file.stamp : now;
    if (saved_meanwhile || (stands_in && !file.read)) stamp = {};
    if (e.loaded && e.dirty) {
      if (file.document) {
        lay_over(e, path, *file.document);
        e.stamp = stamp;
        return e;
      }
      e.unreadable = true;
    } else {
      e.document = file.document ? *file.document : JsonValue::object();
      e.unreadable = stands_in;
      e.edits.clear();
      e.loaded = true;
      e.dirty = false;
    }
    e.stamp = stamp;
    if (!stands_in || !now.ok) {
      e.why.clear();
      e.said.clear();
      return e;
    }
    const std::string detail = file.why.empty() ? "" : " (" + file.why + ")";
    e.why = (file.read ? "it is not valid JSON" : "it cannot be read") + detail;
    const std::string line = file.read ? " is not valid JSON" + detail +
                                             " - its settings read as defaults and it is not saved over "
                                             "until it is fixed."
                                       : " exists but cannot be read" + detail +
                                             " - its settings read as defaults until it can be read, and it "
                                             "is not saved over meanwhile.";
    // Said once, not on every call that finds it so again.
    if (line != e.said) report("the configuration file " + path + line);
    e.said = line;
    return e;
  }
}

void ConfigStore::lay_over(BxConfigCache& e, const std::string& path, JsonValue file_document) {
  JsonValue document = file_document;
  LaidEdits laid = lay_edits_over(e.read, document, e.edits);
  const std::string kept = "the settings changed meanwhile are laid over its own, not saved yet";
  report(
      "the configuration file " + path + (e.why.empty() ? " is there now: " : " can be read again: ") + kept +
      (laid.refused.empty()
           ? "."
           : "; these cannot be, and it is not saved until the edits are discarded:" + laid.refused + "."));
  // From now on the edits are the ones made on what the file held.
  e.read = std::move(file_document);
  e.edits = std::move(laid.laid);
  e.document = std::move(document);
  e.unreadable = false;
  e.why.clear();
  e.said.clear();
}

bool ConfigStore::change(BxConfigCache& e, Edit edit, std::string& why) {
  const std::vector<JsonPathSegment> path = json_parse_path(edit.key);
  // The document the edits are made on, for the save to find their elements in.
  const bool first = e.edits.empty();
  if (first) e.read = e.document;
  if (!apply_edit(e.document, edit, path, why)) return false;
  e.dirty = true;
  e.edit = ++edits_;
  if (first) e.first_edit = e.edit;
  edit.number = e.edit;
  // A value set again replaces the one set before it (a key without an
  // index, with no edit between them below it: none can depend on it).
  if (edit.kind == Edit::Kind::kSet && edit.key.find('[') == std::string::npos) {
    const std::string key = json_path_text(path);
    const auto last = std::find_if(e.edits.rbegin(), e.edits.rend(), [&](const Edit& earlier) {
      return json_path_text(json_parse_path(earlier.key), path.size()) == key;
    });
    if (last != e.edits.rend() && last->kind == Edit::Kind::kSet &&
        json_path_text(json_parse_path(last->key)) == key)
      e.edits.erase(std::next(last).base());
  }
  e.edits.push_back(std::move(edit));
  return true;
}

const JsonValue* ConfigStore::find(const std::string& path, std::string_view key,
                                   std::unique_lock<std::mutex>& lock) {
  return json_find_path(config_cache_load(path, lock).document, json_parse_path(key));
}

int ConfigStore::get_bool(const std::string& path, std::string_view key, int def) {
  std::unique_lock<std::mutex> lock(mutex_);
  const JsonValue* v = find(path, key, lock);
  if (v == nullptr) return def;
  if (v->is_bool()) return v->flag ? 1 : 0;
  if (v->is_number()) return v->number != 0.0 ? 1 : 0;  // NaN counts as not 0
  return def;
}

int ConfigStore::get_int(const std::string& path, std::string_view key, int def) {
  std::unique_lock<std::mutex> lock(mutex_);
  const JsonValue* v = find(path, key, lock);
  if (v == nullptr || !v->is_number() || std::isnan(v->number)) return def;
  return json_truncate_int(v->number);
}

double ConfigStore::get_double(const std::string& path, std::string_view key, double def) {
  std::unique_lock<std::mutex> lock(mutex_);
  const JsonValue* v = find(path, key, lock);
  return v != nullptr && v->is_number() ? v->number : def;
}

std::optional<std::string> ConfigStore::get_string(const std::string& path, std::string_view key) {
  std::unique_lock<std::mutex> lock(mutex_);
  const JsonValue* v = find(path, key, lock);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->text;
}

int ConfigStore::array_len(const std::string& path, std::string_view key) {
  std::unique_lock<std::mutex> lock(mutex_);
  const JsonValue* v = find(path, key, lock);
  if (v == nullptr || !v->is_array()) return -1;
  return static_cast<int>(std::min<size_t>(v->elements.size(), std::numeric_limits<int>::max()));
}

bool ConfigStore::set_value(const std::string& path, std::string_view key, JsonValue value) {
  std::unique_lock<std::mutex> lock(mutex_);
  BxConfigCache& e = config_cache_load(path, lock);
  std::string why;
  if (!change(e, {Edit::Kind::kSet, std::string(key), std::move(value), 0}, why)) {
    report("not setting '" + std::string(key) + "' in " + path + " - " + why + "; check the key.");
    return false;
  }
  return true;
}

bool ConfigStore::set_array_len(const std::string& path, std::string_view key, int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (count < 0) count = 0;
  if (static_cast<size_t>(count) > kJsonMaxNewElements) {
    report("not resizing '" + std::string(key) + "' in " + path + " to " + std::to_string(count) +
           " elements - at most " + std::to_string(kJsonMaxNewElements) + " are allowed.");
    return false;
  }
  BxConfigCache& e = config_cache_load(path, lock);
  std::string why;
  if (!change(e, {Edit::Kind::kArrayLength, std::string(key), JsonValue(), count}, why)) {
    report("not resizing '" + std::string(key) + "' in " + path + " - " + why + "; check the key.");
    return false;
  }
  return true;
}

int ConfigStore::remove(const std::string& path, std::string_view key) {
  std::unique_lock<std::mutex> lock(mutex_);
  BxConfigCache& e = config_cache_load(path, lock);
  std::string why;
  return change(e, {Edit::Kind::kRemove, std::string(key), JsonValue(), 0}, why) ? 1 : 0;
}

int ConfigStore::save(const std::string& path) {
  // Saves of one file one at a time: two racing saves must write their
  // snapshots in the order they were taken, or an older one could land last.
  const bx::platform::SaveTurn turn(path);
  std::unique_lock<std::mutex> lock(mutex_);
  const BxConfigCache* e = &config_cache_load(path, lock);
  // This process's own edits, laid over the file as it reads under the lock
  // every save of it takes: what others saved in it meanwhile stays, and
  // nothing that stood in for it while it was gone or unreadable is written.
  const std::vector<Edit> edits = e->edits;
  const JsonValue read = e->read;
  const uint64_t edit = e->edit;
  // Its settings were read from the file: a file not there now was removed since.
  const bool was_read = !e->unreadable;
  // Written with the store unlocked; an edit made meanwhile stays unsaved.
  lock.unlock();
  bool removed = false;
  const bx::platform::SaveContent content = [&](const std::string* file, std::string& bytes,
                                                std::string& why) {
    JsonValue document = JsonValue::object();
    removed = file == nullptr && was_read;
    if (file != nullptr) {
      std::string parse_error;
      std::optional<JsonValue> parsed = json_parse_document(*file, &parse_error);
      if (!parsed) {
        why = "its settings cannot be read: it is not valid JSON (" + parse_error +
              "). Saved, the edits alone would replace them. Fix the file, then save again";
        return false;
      }
      document = std::move(*parsed);
    }
    const LaidEdits laid = lay_edits_over(read, document, edits);
    if (!laid.refused.empty()) {
      why = std::string(removed ? "it was removed after this process read it, and " : "") +
            "these settings cannot be laid over it as it reads now:" + laid.refused +
            ". Discard the edits (the file is then read as it is), make them again, then save again";
      return false;
    }
    if (!json_write(document, bytes, 0)) {
      why = "the settings nest deeper than the " + std::to_string(kJsonMaxDepth) +
            " levels a configuration file may hold, and the file could not be read back. Remove the "
            "deepest keys, then save again";
      return false;
    }
    bytes += '\n';
    // Written, it would be read as defaults: the reader takes no more.
    if (bytes.size() > kJsonMaxFileBytes) {
      why = "the document would be " + std::to_string(bytes.size()) + " bytes, larger than the " +
            std::to_string(kJsonMaxFileBytes >> 20) +
            " MiB a configuration file may hold, and could not be read back. Remove what need not be "
            "in it (long texts, large lists), then save again";
      return false;
    }
    return true;
  };
  std::string error;
  const bool written = bx::platform::update_file_atomically(path, content, kJsonMaxFileBytes, error);
  if (after_write_) after_write_();
  lock.lock();
  if (!written) {
    report(refusal("not saving", path, error) + (bx::platform::failed_save_left_file(error)
                                                     ? "; the file is unchanged and the edits are kept."
                                                     : "; the edits are kept."));
    return 1;
  }
  if (removed) {
    report("the configuration file " + path +
           " was removed after this process read it: it is written anew, holding only the settings this "
           "process changed:" +
           changed_keys(edits) + ".");
  }
  ++saves_[turn.file()];
  BxConfigCache& saved = entry(path);
  if (saved.edit == edit) {
    saved.dirty = false;
    saved.loaded = false;
    saved.unreadable = false;
    saved.edits.clear();
  } else if (saved.first_edit <= edit) {
    // Edits made while it wrote stay for the next save; they were made on
    // the document with the written ones made (its numbers as written).
    JsonValue made = read;
    std::string ignored, text;
    for (const Edit& written_edit : edits) (void)apply_edit(made, written_edit, ignored);
    std::optional<JsonValue> written_back;
    if (json_write(made, text, 0)) written_back = json_parse_document(text);
    saved.read = written_back ? std::move(*written_back) : std::move(made);
    // The store's edit numbers never repeat: an entry discarded and edited
    // meanwhile holds newer ones only, though it was made afresh.
    std::erase_if(saved.edits, [edit](const Edit& x) { return x.number <= edit; });
  }
  json_file_cache_drop();  // store mutex, then file cache mutex
  return 0;
}

int ConfigStore::write_copy(const std::string& path, std::string_view source,
                            const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string why;
  std::optional<JsonValue> document = json_parse_document(source, &why);
  if (!document) {
    report("not writing " + path + " - the configuration it copies is not valid JSON (" + why + ").");
    return 1;
  }
  for (const auto& [key, value_text] : settings) {
    JsonValue value;
    size_t cursor = 0;
    json_skip_space(value_text, cursor);
    bool read = json_parse_value(value_text, cursor, value);
    if (read) json_skip_space(value_text, cursor);
    JsonValue* target =
        read && cursor == value_text.size() ? json_set_path(*document, json_parse_path(key), &why) : nullptr;
    if (target == nullptr) {
      report("not writing " + path + " - the setting '" + key + "' = " + value_text + " is refused" +
             (read ? " (" + why + ")" : " (not a JSON value)") + ".");
      return 1;
    }
    *target = std::move(value);
  }
  std::string text;
  if (!json_write(*document, text, 0) || text.size() + 1 > kJsonMaxFileBytes) {
    report("not writing " + path + " - the configuration it copies could not be read back from it.");
    return 1;
  }
  text += '\n';
  const bx::platform::SaveTurn turn(path);
  std::string error;
  const bool written =
      bx::platform::replace_file_atomically(path, text, error, bx::platform::LinkAtPath::kReplace);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!written) {
    report(refusal("cannot write the configuration file", path, error) +
           (bx::platform::failed_save_left_file(error) ? "; the file is unchanged." : "."));
    return 1;
  }
  ++saves_[turn.file()];
  entries_.erase(path);
  json_file_cache_drop();  // store mutex, then file cache mutex
  return 0;
}

int ConfigStore::discard(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return 0;
  const bool had_changes = it->second.loaded && it->second.dirty;
  entries_.erase(it);
  return had_changes ? 1 : 0;
}
