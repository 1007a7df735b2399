#pragma once
// The configuration document store behind the bx_config_ functions: one cached
// document per machine file, read and edited by key paths such as
// "tp.max_velocity" or "axes[2].axis_idx", and written back whole.
//
// A save writes the edits this process made (sets, resizes, removals) over
// the file as it reads at that moment, under the lock that every save of
// the file takes in every process: two processes that edit one
// configuration keep each other's keys, and a key both set holds the value
// of the one that saved last. An edit of an array element lands on the
// element this process read, or the save is refused (config/config_edits.h).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_edits.h"
#include "config/json_value.h"
#include "config/key_path.h"
#include "platform/file_stamp.h"

// The layout version of a document: "config_version" when it is a number,
// else 2 when an "axes" element has "master_motor", else 1.
int json_config_version(const JsonValue& document);

class ConfigStore {
 public:
  int get_bool(const std::string& path, std::string_view key, int def);
  int get_int(const std::string& path, std::string_view key, int def);
  double get_double(const std::string& path, std::string_view key, double def);
  // The String at key (nullopt for anything else).
  std::optional<std::string> get_string(const std::string& path, std::string_view key);
  int array_len(const std::string& path, std::string_view key);

  // Sets return false when the key path is refused (see json_set_path).
  bool set_value(const std::string& path, std::string_view key, JsonValue value);
  bool set_array_len(const std::string& path, std::string_view key, int count);
  int remove(const std::string& path, std::string_view key);
  // 0 when the document was written to the file, 1 otherwise (changes kept).
  int save(const std::string& path);
  // Forgets the file's document, unsaved changes included, so that the next
  // call reads the file again. 1 when unsaved changes were dropped, else 0.
  int discard(const std::string& path);
  // Writes the document read from source, with each setting (key path, value
  // as JSON text) made, to path at once: a link at path is replaced, never
  // followed. The store forgets its document of path. 0 when written, else 1.
  int write_copy(const std::string& path, std::string_view source,
                 const std::vector<std::pair<std::string, std::string>>& settings);

  // Run by save once the file is written, before the document is marked
  // clean, with no lock of the store held. Tests hold a save there; set it
  // before any other thread uses the store.
  void set_after_write(std::function<void()> hook) { after_write_ = std::move(hook); }

 private:
  using Edit = ConfigEdit;

  struct BxConfigCache {
    JsonValue document = JsonValue::object();
    bool loaded = false;
    bool dirty = false;
    // The file was not read as a document (it is not there, or cannot be
    // read): defaults stand in for its settings, and are never saved over it.
    bool unreadable = false;
    // Why it could not be read, and what was last said of it (said once).
    std::string why;
    std::string said;
    // The changes made since the document was read, in order: made again
    // over the file's settings once it reads (a stand-in), and by every save
    // over the file as it reads then.
    std::vector<Edit> edits;
    // The document the edits were made on (what was read), while there are
    // edits: a save finds each element an edit addresses by what it held.
    JsonValue read;
    bx::platform::FileStamp stamp;
    // The store's number of the last change (0: none since it was loaded),
    // so a save can tell whether one came while it wrote, and of the first
    // one made on read.
    uint64_t edit = 0;
    uint64_t first_edit = 0;
  };

  // Makes the change on the entry's document (and keeps it where the
  // document is a stand-in); false as apply_edit.
  bool change(BxConfigCache& e, Edit edit, std::string& why);
  // Lays the changes made to a stand-in over the document read from its
  // file, which replaces it.
  void lay_over(BxConfigCache& e, const std::string& path, JsonValue file_document);

  // How often a load reads a file whose saves keep crossing its reads.
  static constexpr int kLoadAttempts = 3;

  BxConfigCache& entry(const std::string& path);
  uint64_t saves_of(const std::string& file) const;
  // The entry of path, loaded from the file when it is clean and the file
  // changed. The file is read with the lock released, and the entry looked up
  // again after: no reference into entries_ is held across the unlock.
  BxConfigCache& config_cache_load(const std::string& path, std::unique_lock<std::mutex>& lock);
  const JsonValue* find(const std::string& path, std::string_view key, std::unique_lock<std::mutex>& lock);

  // Guards entries_. Taken after a save's turn of its file (its snapshot,
  // write and marking clean; platform/save_turn.h) and before the JSON file
  // cache mutex, never after it; never held while a file is read or written.
  std::mutex mutex_;
  // Saves written, per file (SaveTurn::file_of), under mutex_: a load that
  // read while a save of its file wrote reads again, a few times at most.
  std::map<std::string, uint64_t, std::less<>> saves_;
  // Changes made to any document, under mutex_; numbers the entries' edits.
  uint64_t edits_ = 0;
  // One document per file path, spelled as the caller spelled it, so pending
  // edits of one file survive calls for another.
  std::map<std::string, BxConfigCache, std::less<>> entries_;
  std::function<void()> after_write_;
};

// The process-wide store of the bx_config_ functions.
ConfigStore& config_store();
