// Machine overrides held by the block: setting one from the host (in mm, kept
// in the library's units) and reading and writing the overrides file.

#include <cstddef>
#include <string>

#include "plasma/cut_lookup.h"
#include "plasma/plasma_state.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "platform/save_turn.h"

namespace {

// The most an overrides file may hold.
constexpr std::size_t kMaxOverridesFileBytes = std::size_t{16} << 20;

// The first library that holds the process decides the units of its override.
double override_length_factor(const std::vector<BxCutLibrary>& libraries, int32_t process_id) {
  for (const BxCutLibrary& l : libraries) {
    if (bx::plasma::find_cut_process(l, process_id) != nullptr && l.factors.length > 0.0)
      return l.factors.length;
  }
  return 1.0;
}

void merge_optional(BxCutOptional& value, const BxCutOptional& existing) {
  if (!value.present) value = existing;
}

void merge_override(BxCutOverride& o, const BxCutOverride& existing) {
  merge_optional(o.cutSpeed, existing.cutSpeed);
  merge_optional(o.cutHeight, existing.cutHeight);
  merge_optional(o.arcVoltage, existing.arcVoltage);
  merge_optional(o.pierceHeight, existing.pierceHeight);
  merge_optional(o.pierceDelay, existing.pierceDelay);
  merge_optional(o.thcDelay, existing.thcDelay);
  merge_optional(o.gasPressure, existing.gasPressure);
  if (!o.thcEnabledPresent) {
    o.thcEnabled = existing.thcEnabled;
    o.thcEnabledPresent = existing.thcEnabledPresent;
  }
  if (o.reason.empty()) o.reason = existing.reason;
}

}  // namespace

void BxPlasmaState::set_cut_override(int32_t process_id_, const std::string& material_, double thickness_mm,
                                     const BxCutOverride& values) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  const double factor = override_length_factor(libraries_, process_id_);
  BxCutOverride o = values;
  if (o.cutHeight.present) o.cutHeight.value /= factor;
  if (o.pierceHeight.present) o.pierceHeight.value /= factor;
  const double t = thickness_mm / factor;
  if (const BxCutOverride* existing = bx::plasma::find_cut_override(overrides_, process_id_, material_, t)) {
    merge_override(o, *existing);
  }
  bx::plasma::store_cut_override(overrides_, process_id_, material_, t, o);
  select_cut_row_locked();
  mark_changed();
}

bool BxPlasmaState::load_cut_overrides_file(const char* path, std::string* error) {
  if (path == nullptr) return false;
  // Read before the block's lock is taken, and only a regular file.
  std::string text;
  const bx::platform::FileRead read = bx::platform::read_saved_file(path, text, kMaxOverridesFileBytes);
  if (!read.ok()) {
    const std::string why = read.why();
    const bool opened = read.refusal == bx::platform::FileRefusal::kReadFailed;
    if (error != nullptr) {
      *error = std::string(opened ? "cannot read" : "cannot open") + " the overrides file " + path +
               (why.empty() || opened ? "" : " (" + why + ")");
    }
    return false;
  }
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (!bx::plasma::load_cut_overrides(overrides_, text, error)) return false;
  select_cut_row_locked();
  mark_changed();
  return true;
}

bool BxPlasmaState::save_cut_overrides_file(const char* path, std::string* error) {
  if (path == nullptr) return false;
  // Saves of one file one at a time, from snapshot to rename: an older
  // snapshot must never land last.
  const bx::platform::SaveTurn turn(path);
  std::string text;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    text = bx::plasma::save_cut_overrides(overrides_);
  }
  // Written, the next load would refuse it and the save after that would
  // drop every override.
  if (text.size() > kMaxOverridesFileBytes) {
    if (error != nullptr) {
      *error = std::string("cannot save the overrides: ") + path + " would be " +
               std::to_string(text.size()) + " bytes, larger than the " +
               std::to_string(kMaxOverridesFileBytes >> 20) +
               " MiB an overrides file may hold - shorten the longest reasons, then save again; the file "
               "is unchanged";
    }
    return false;
  }
  // Saved whole or not at all: a failed save leaves the old file as it was.
  std::string reason;
  if (bx::platform::replace_file_atomically(path, text, reason)) return true;
  if (error != nullptr) {
    *error = "cannot save the overrides: " + reason +
             (bx::platform::failed_save_left_file(reason) ? "; the file is unchanged" : "");
  }
  return false;
}
