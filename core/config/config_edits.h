#pragma once
// The changes a process makes to a configuration document (sets, array
// resizes, removals), kept so that they can be made again over the file as
// it reads later: at a save, under the lock every save of the file takes,
// and once a file that was gone or unreadable reads again.
//
// A change addresses array elements by their place in the arrays as this
// process saw them. Laid over the file, it lands on the element this
// process saw there, wherever the file has it now, or not at all: where
// another process removed that element, added elements where this process
// added its own, or changed the array so that the element cannot be told,
// the change is refused, never made on another element. An element both
// removed is removed once; a resize that only grows keeps what another
// grew; a shrink drops only elements this process saw.

#include <cstdint>
#include <string>
#include <vector>

#include "config/json_value.h"
#include "config/key_path.h"

struct ConfigEdit {
  enum class Kind {
    kSet,
    kArrayLength,
    kRemove,
    kRefused,  // could not be laid over the file that came back; why says so
  };
  Kind kind = Kind::kSet;
  std::string key;
  JsonValue value;      // kSet
  int count = 0;        // kArrayLength
  uint64_t number = 0;  // the store's number of the change
  std::string why;      // kRefused
};

// Makes the change on document at path (the edit's key, parsed); false when
// it changes nothing, with why when the key path is refused.
bool apply_edit(JsonValue& document, const ConfigEdit& edit, const std::vector<JsonPathSegment>& path,
                std::string& why);
bool apply_edit(JsonValue& document, const ConfigEdit& edit, std::string& why);

struct LaidEdits {
  // The edits as made on the file, their keys as they address it there; the
  // ones that could not be, as kRefused. Made again in order over what the
  // file held, they give what it holds now.
  std::vector<ConfigEdit> laid;
  // " 'key' (why)" for each edit that could not be laid over it (kRefused
  // ones included); empty when every one was.
  std::string refused;
};

// Lays edits, made in order on the document read, over file.
LaidEdits lay_edits_over(const JsonValue& read, JsonValue& file, const std::vector<ConfigEdit>& edits);
