#pragma once
// Configuration edits staged in memory per machine file until a save applies
// them to bxcore's store and writes the file, or a discard drops them. The
// store is process-wide and guarded by config_mutex; every function here takes
// it (it is recursive, so callers may hold it around several calls).

#include <optional>
#include <string>
#include <vector>

namespace bx::sdk {

enum class EditKind { Double = 0, Int = 1, Bool = 2, String = 3 };

struct BxSdkConfigEdit {
  EditKind kind = EditKind::Double;
  std::string key;    // as the caller gave it, compared byte for byte
  double number = 0;  // kinds Double, Int (held as a double) and Bool (1.0 or 0.0)
  std::string text;   // kind String
};

// The key under which a file's edits are kept: the absolute path, lexically
// normalised ("." and ".." resolved, repeated separators folded), its case
// kept, so that two spellings of one file share their edits and two files
// never do. The path as given when it cannot be made absolute.
std::string normalize_config_path(const std::string& path);

// Stages edit for the file: a key staged before keeps its place and takes the
// new kind and value; a new key goes to the end.
void stage_config_edit(const std::string& path, BxSdkConfigEdit edit);
// Several edits under one hold of config_mutex, so a concurrent save sees all
// of them or none.
void stage_config_edits(const std::string& path, std::vector<BxSdkConfigEdit> edits);
// A copy of the file's staged edit of key, if there is one.
std::optional<BxSdkConfigEdit> find_staged_edit(const std::string& path, const std::string& key);
// A copy of the file's edits in the order their keys were first staged.
std::vector<BxSdkConfigEdit> staged_edits_of(const std::string& path);
// Forgets the file's edits (none is fine).
void drop_staged_edits(const std::string& path);

// What the getters make of a staged edit. Texts are read as strtod and strtol
// read them in the "C" locale, whatever locale the host has set; conversions
// to int drop the fraction and saturate, and NaN gives 0.
double staged_number(const BxSdkConfigEdit& edit);
int staged_int(const BxSdkConfigEdit& edit);
// The text of the edit: "true" or "false" for a bool, "%.17g" of a number.
std::string staged_text(const BxSdkConfigEdit& edit);

// The int at key: a staged edit wins, else bx_config_get_int of the file.
int staged_aware_int(const std::string& path, const std::string& key, int def);

// Saturating, NaN-safe double to int.
int saturate_to_int(double value);

}  // namespace bx::sdk
