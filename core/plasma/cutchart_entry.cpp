// The host's cut-chart calls on a process block. The last error is kept per
// thread: a pointer handed to one host thread is never rewritten by another
// thread's load.

#include "plasma/cutchart_entry.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "plasma/plasma_state.h"

namespace bx::plasma {
namespace {

// One string per thread, made at the thread's first use.
std::string& last_error() {
  thread_local std::string text;
  return text;
}

// Called from catch handlers, where a copy that runs out of memory would throw out of the host's
// call. If the copy fails, the error is left empty instead.
void set_last_error(const char* reason) {
  try {
    last_error() = reason;
  } catch (...) {
    last_error().clear();
  }
}

// NaN is how the host says "not given". An absent value lets set_cut_override keep the one already
// stored, while 0 counts as a real value.
BxCutOptional unless_nan(double value) {
  BxCutOptional o;
  o.present = !std::isnan(value);
  o.value = o.present ? value : 0.0;
  return o;
}

}  // namespace

// Points into this thread's string. Loading a text, or loading or saving overrides, clears it, so
// a caller that needs the reason longer must copy it.
const char* cutchart_last_error() { return last_error().c_str(); }

int32_t cutchart_load_text(BxPlasmaState* block, const char* json, const char** error) {
  if (error != nullptr) *error = "";
  last_error().clear();
  // A null argument returns 0 with an empty reason, since both texts were reset above.
  if (block == nullptr || json == nullptr) return 0;
  try {
    std::string reason;
    if (block->load_cut_library(json, &reason)) return 1;
    // The copy stays inside the try because it can run out of memory; the handlers below then set
    // the text.
    last_error() = reason;
  } catch (const std::exception& e) {
    set_last_error(e.what());
  } catch (...) {
    set_last_error("the library could not be loaded");
  }
  // Taken last: an assignment to the string may move its buffer and leave an earlier pointer
  // dangling.
  if (error != nullptr) *error = last_error().c_str();
  return 0;
}

// Leaves the thread's last error as it was; the count is the only report.
int32_t cutchart_load_dir(BxPlasmaState* block, const char* folder) {
  if (block == nullptr || folder == nullptr || *folder == '\0') return 0;
  try {
    return block->load_cut_library_dir(folder);
  } catch (...) {
    return 0;
  }
}

void cutchart_clear(BxPlasmaState* block) {
  if (block == nullptr) return;
  try {
    block->clear_cut_libraries();
  } catch (...) {
  }
}

bool cutchart_load_overrides(BxPlasmaState* block, const char* path) {
  last_error().clear();
  if (block == nullptr || path == nullptr) return false;
  try {
    std::string reason;
    if (block->load_cut_overrides_file(path, &reason)) return true;
    last_error() = reason;
  } catch (const std::exception& e) {
    set_last_error(e.what());
  } catch (...) {
    set_last_error("the overrides file could not be loaded");
  }
  return false;
}

// A reason returned by the save is also printed; the text of an exception goes to the last error
// alone.
bool cutchart_save_overrides(BxPlasmaState* block, const char* path) {
  last_error().clear();
  if (block == nullptr || path == nullptr) return false;
  try {
    std::string reason;
    if (block->save_cut_overrides_file(path, &reason)) return true;
    last_error() = reason;
    // The host has no other way to learn why.
    std::fputs(("bxcore: " + reason + ".\n").c_str(), stderr);
  } catch (const std::exception& e) {
    set_last_error(e.what());
  } catch (...) {
    set_last_error("the overrides file could not be saved");
  }
  return false;
}

// Speed, THC and gas pressure are not set here, so the merge in set_cut_override keeps their
// stored values. A null or empty reason keeps the stored reason too.
void cutchart_set_override(BxPlasmaState* block, int32_t process_id, const char* material,
                           double thickness_mm, double cut_height, double pierce_height, double pierce_delay,
                           double arc_voltage, const char* reason) {
  if (block == nullptr || material == nullptr) return;
  try {
    BxCutOverride o;
    o.cutHeight = unless_nan(cut_height);
    o.pierceHeight = unless_nan(pierce_height);
    o.pierceDelay = unless_nan(pierce_delay);
    o.arcVoltage = unless_nan(arc_voltage);
    o.reason = reason != nullptr ? reason : "";
    block->set_cut_override(process_id, material, thickness_mm, o);
  } catch (...) {
  }
}

}  // namespace bx::plasma
