// The exported bx_config_ functions: a flat C edge over the store. Nothing
// thrown inside (an allocation failure) crosses it; a getter then gives its
// default and a save reports failure.

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "bxcore/config.h"
#include "config/config_store.h"

namespace {

// A null path becomes the empty string, since std::string must not be built from a null pointer.
std::string text_of(const char* s) { return s != nullptr ? std::string(s) : std::string(); }
// Borrows the caller's characters without a copy, so they must stay unchanged until the call
// returns.
std::string_view view_of(const char* s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

// size counts the terminating zero: "hello" into a size of 4 gives "hel" and the zero. The cut is
// by bytes, so it can split a multi-byte character.
void copy_out(std::string_view s, char* buffer, int size) {
  // Must come before the subtraction below: a size of 0, made unsigned, would wrap to a huge
  // limit.
  if (buffer == nullptr || size <= 0) return;
  const size_t n = std::min(s.size(), static_cast<size_t>(size) - 1);
  // An empty view made from a null pointer has null data, which memcpy must not be given even for
  // no bytes.
  if (n > 0) std::memcpy(buffer, s.data(), n);
  buffer[n] = '\0';
}

int length_of(const std::string& s) {
  return static_cast<int>(std::min<size_t>(s.size(), std::numeric_limits<int>::max()));
}

}  // namespace

extern "C" {

// A stored number counts as true unless it is 0. def comes back as passed, so -1 can tell a
// missing key from a stored false.
int bx_config_get_bool(const char* path, const char* key, int def) {
  try {
    return config_store().get_bool(text_of(path), view_of(key), def);
  } catch (...) {
    return def;
  }
}

int bx_config_get_int(const char* path, const char* key, int def) {
  try {
    return config_store().get_int(text_of(path), view_of(key), def);
  } catch (...) {
    return def;
  }
}

double bx_config_get_double(const char* path, const char* key, double def) {
  try {
    return config_store().get_double(text_of(path), view_of(key), def);
  } catch (...) {
    return def;
  }
}

// Returns the full length even when the copy was cut, so a result of size or more means a larger
// buffer is needed. A stored empty string gives 0; -1 means def was copied.
int bx_config_get_string(const char* path, const char* key, char* buffer, int size, const char* def) {
  try {
    if (auto s = config_store().get_string(text_of(path), view_of(key))) {
      copy_out(*s, buffer, size);
      return length_of(*s);
    }
  } catch (...) {
  }
  copy_out(view_of(def), buffer, size);
  return -1;
}

int bx_config_array_len(const char* path, const char* key) {
  try {
    return config_store().array_len(text_of(path), view_of(key));
  } catch (...) {
    return -1;
  }
}

void bx_config_set_bool(const char* path, const char* key, int value) {
  try {
    config_store().set_value(text_of(path), view_of(key), JsonValue::boolean(value != 0));
  } catch (...) {
  }
}

void bx_config_set_int(const char* path, const char* key, int value) {
  try {
    config_store().set_value(text_of(path), view_of(key), JsonValue::num(value));
  } catch (...) {
  }
}

void bx_config_set_double(const char* path, const char* key, double value) {
  try {
    config_store().set_value(text_of(path), view_of(key), JsonValue::num(value));
  } catch (...) {
  }
}

// A null value stores an empty string; it does not remove the key.
void bx_config_set_string(const char* path, const char* key, const char* value) {
  try {
    config_store().set_value(text_of(path), view_of(key), JsonValue::string(text_of(value)));
  } catch (...) {
  }
}

void bx_config_set_array_len(const char* path, const char* key, int count) {
  try {
    config_store().set_array_len(text_of(path), view_of(key), count);
  } catch (...) {
  }
}

// Removing an array element moves the later ones down: after [2] is removed, the old [3] is
// addressed as [2].
int bx_config_remove(const char* path, const char* key) {
  try {
    return config_store().remove(text_of(path), view_of(key));
  } catch (...) {
    return 0;
  }
}

// Here 0 is success and 1 failure, the reverse of remove and discard, where 1 means something was
// dropped.
int bx_config_save(const char* path) {
  try {
    return config_store().save(text_of(path));
  } catch (...) {
    return 1;
  }
}

int bx_config_discard(const char* path) {
  try {
    return config_store().discard(text_of(path));
  } catch (...) {
    return 0;
  }
}

// Each value is parsed as JSON, so a string needs its own quotes. Settings apply in order, and one
// refused setting stops the whole write. Success also drops the unsaved edits held for path.
int bx_config_write_copy(const char* path, const char* text, const char* const* keys,
                         const char* const* values, int count) {
  try {
    std::vector<std::pair<std::string, std::string>> settings;
    for (int i = 0; i < count; ++i) {
      // Tested inside the loop so that a count of 0 may come with null arrays.
      if (keys == nullptr || values == nullptr) return 1;
      settings.emplace_back(text_of(keys[i]), text_of(values[i]));
    }
    return config_store().write_copy(text_of(path), text_of(text), settings);
  } catch (...) {
    return 1;
  }
}

}  // extern "C"
