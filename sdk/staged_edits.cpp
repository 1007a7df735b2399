// The staged-edit store: per machine file, its edits in the order their keys
// were first staged. Ordered so that a save applies them as the caller made
// them (a later edit of "axes" may depend on an earlier one).

#include "sdk/staged_edits.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "bxcore/config.h"
#include "sdk/process_state.h"

namespace fs = std::filesystem;

namespace bx::sdk {
namespace {

using EditList = std::vector<BxSdkConfigEdit>;

// Normalised path -> that file's edits. Under config_mutex; never destroyed,
// like the mutex itself.
std::map<std::string, EditList>& staged_store() {
  static auto* store = new std::map<std::string, EditList>;
  return *store;
}

void stage_locked(const std::string& normalised, BxSdkConfigEdit edit) {
  EditList& list = staged_store()[normalised];
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const BxSdkConfigEdit& e) { return e.key == edit.key; });
  if (it == list.end()) {
    list.push_back(std::move(edit));
    return;
  }
  it->kind = edit.kind;
  it->number = edit.number;
  it->text = std::move(edit.text);
}

// The "C" locale, for reading numbers the same way whatever setlocale the
// host called. Made once and kept for the life of the process.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::string normalize_config_path(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) return path;
  return absolute.lexically_normal().string();
}

void stage_config_edit(const std::string& path, BxSdkConfigEdit edit) {
  const std::string normalised = normalize_config_path(path);
  std::lock_guard<std::recursive_mutex> lock(config_mutex());
  stage_locked(normalised, std::move(edit));
}

void stage_config_edits(const std::string& path, std::vector<BxSdkConfigEdit> edits) {
  const std::string normalised = normalize_config_path(path);
  std::lock_guard<std::recursive_mutex> lock(config_mutex());
  for (BxSdkConfigEdit& edit : edits) stage_locked(normalised, std::move(edit));
}

std::optional<BxSdkConfigEdit> find_staged_edit(const std::string& path, const std::string& key) {
  const std::string normalised = normalize_config_path(path);
  std::lock_guard<std::recursive_mutex> lock(config_mutex());
  const auto file = staged_store().find(normalised);
  if (file == staged_store().end()) return std::nullopt;
  for (auto it = file->second.rbegin(); it != file->second.rend(); ++it) {
    if (it->key == key) return *it;
  }
  return std::nullopt;
}

std::vector<BxSdkConfigEdit> staged_edits_of(const std::string& path) {
  const std::string normalised = normalize_config_path(path);
  std::lock_guard<std::recursive_mutex> lock(config_mutex());
  const auto file = staged_store().find(normalised);
  return file == staged_store().end() ? EditList{} : file->second;
}

void drop_staged_edits(const std::string& path) {
  const std::string normalised = normalize_config_path(path);
  std::lock_guard<std::recursive_mutex> lock(config_mutex());
  staged_store().erase(normalised);
}

int saturate_to_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

double staged_number(const BxSdkConfigEdit& edit) {
  if (edit.kind != EditKind::String) return edit.number;
  return strtod_l(edit.text.c_str(), nullptr, c_locale());
}

int staged_int(const BxSdkConfigEdit& edit) {
  if (edit.kind != EditKind::String) return saturate_to_int(edit.number);
  const long value = strtol_l(edit.text.c_str(), nullptr, 10, c_locale());
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

std::string staged_text(const BxSdkConfigEdit& edit) {
  switch (edit.kind) {
    case EditKind::String:
      return edit.text;
    case EditKind::Bool:
      return edit.number != 0.0 ? "true" : "false";  // NaN counts as not 0
    default: {
      // "%.17g" in the "C" locale.
      char buffer[64];
      const auto r =
          std::to_chars(buffer, buffer + sizeof buffer, edit.number, std::chars_format::general, 17);
      return std::string(buffer, r.ptr);
    }
  }
}

int staged_aware_int(const std::string& path, const std::string& key, int def) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex());
  if (const auto edit = find_staged_edit(path, key)) return staged_int(*edit);
  return bx_config_get_int(path.c_str(), key.c_str(), def);
}

}  // namespace bx::sdk
