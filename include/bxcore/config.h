#pragma once
// The configuration store: any key of a machine configuration file, read and
// edited through one cached document per file. Key paths are dotted member
// names with bracketed element indexes ("tarvik.axes[2].pgain"). Paths and keys
// are zero-terminated byte strings; a null pointer counts as "". Edits stay in
// memory until bx_config_save writes the whole document back (members sorted,
// two-space indent, comments dropped). Every function may be called from any
// thread; each call holds the store's one process-wide lock.

#include <string>

#include "bxcore/export.h"

extern "C" {

// 1 or 0 for a boolean, 1 for a number that is not 0; def for anything else.
BX_API int bx_config_get_bool(const char* path, const char* key, int def);
// A number truncated toward zero (saturating); def for anything else.
BX_API int bx_config_get_int(const char* path, const char* key, int def);
BX_API double bx_config_get_double(const char* path, const char* key, double def);
// For a string: copies at most size - 1 bytes and a zero into buffer and
// returns the string's full length. Otherwise copies def (null counts as "")
// the same way and returns -1. Nothing is copied for a null buffer or a size of 0 or less.
BX_API int bx_config_get_string(const char* path, const char* key, char* buffer, int size, const char* def);
// The number of elements of an array; -1 for anything else.
BX_API int bx_config_array_len(const char* path, const char* key);

// Sets create the path on the way and replace what was at it. A refused key
// path (empty, starting with an index, or one that would overwrite a
// non-empty array or object on the way) changes nothing.
BX_API void bx_config_set_bool(const char* path, const char* key, int value);
BX_API void bx_config_set_int(const char* path, const char* key, int value);
BX_API void bx_config_set_double(const char* path, const char* key, double value);
BX_API void bx_config_set_string(const char* path, const char* key, const char* value);
// Makes the value an array of count elements (below 0 counts as 0); existing
// elements stay, and null elements become empty objects.
BX_API void bx_config_set_array_len(const char* path, const char* key, int count);
// 1 when a member or element was removed, 0 otherwise.
BX_API int bx_config_remove(const char* path, const char* key);
// 0 when the document was written, 1 when it was not (the file is left as it
// was and the edits are kept, so the caller may try again).
BX_API int bx_config_save(const char* path);
// Drops the unsaved changes of the file's document, so that the next call
// reads the file as it is on disk (a caller whose save failed uses it to take
// back what it set). 1 when changes were dropped, 0 when there were none.
BX_API int bx_config_discard(const char* path);
// Writes a configuration file of the caller's own at path, at once: the
// document read from text (a configuration's text, comments allowed), with
// each of the count settings made (keys[i] a key path, values[i] its value as
// JSON text), in the form bx_config_save writes. A link at path is replaced
// by the file, never followed or written through, and any document of path
// is forgotten. 0 when written, 1 when not (text or a setting is refused, or
// the file could not be written; the reason on standard error).
BX_API int bx_config_write_copy(const char* path, const char* text, const char* const* keys,
                                const char* const* values, int count);

}  // extern "C"

// Ordinal 93: the file's layout version ("config_version", else 2 or 1 from
// its layout); 0 when the file cannot be read as a document.
BX_API int bx_config_file_version(const std::string& path);
// Ordinal 94: true when this build reads the file's layout version (1 or 2).
BX_API bool bx_config_version_supported(const std::string& path);
