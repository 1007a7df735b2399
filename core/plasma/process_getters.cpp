// The exported field getters of the process block. They read one atomic field
// each; texts are copied into a buffer of the calling thread, one per getter,
// so a pointer handed out never dangles when the block changes underneath.

#include <string>

#include "bxcore/plasma_api.h"
#include "plasma/plasma_state.h"

namespace {

// T is deduced from both the field and the fallback, so the two types must agree: a double field
// needs 0.0, and a plain 0 would not compile. A null block gives the fallback without touching the
// field.
template <typename T>
T field_or(const BxPlasmaState* block, const BxSharedField<T> BxPlasmaState::*field, T fallback) {
  return block != nullptr ? (block->*field).load() : fallback;
}

// The returned pointer lives in the caller's thread_local buffer, so it holds until the same
// getter runs again on the same thread. A caller that needs the text longer must copy it. A null
// block returns a literal and leaves the buffer as it was.
const char* text_copy(const BxPlasmaState* block, const BxSharedText BxPlasmaState::*field,
                      std::string& buffer) {
  if (block == nullptr) return "";
  try {
    (block->*field).copy_to(buffer);
  } catch (...) {
    return "";  // out of memory: an empty text rather than an exception across the boundary
  }
  // Taken only after the copy, because assigning a longer text may move the buffer's storage.
  return buffer.c_str();
}

}  // namespace

extern "C" {

// The acquire pairs with the release in mark_changed(): fields read after this call are at least
// as new as the count returned. A null block gives 0, the same as a block that has never changed.
int64_t bx_process_change_count(const BxPlasmaState* block) {
  return block != nullptr ? static_cast<int64_t>(block->change_count.load(std::memory_order_acquire)) : 0;
}
double bx_thc_arc_voltage(const BxPlasmaState* b) {
  return field_or(b, &BxPlasmaState::thc_arc_voltage, 0.0);
}
bool bx_thc_auto_reference(const BxPlasmaState* b) {
  return field_or(b, &BxPlasmaState::thc_auto_reference, false);
}
double bx_thc_delay(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::thc_delay, 0.0); }
double bx_thc_height_max(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::thc_height_max, 0.0); }
double bx_thc_height_min(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::thc_height_min, 0.0); }
int32_t bx_thc_anti_dive(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::thc_anti_dive, 0); }
double bx_thc_deadband(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::thc_deadband, 0.0); }
double bx_plasma_amps(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::plasma_amps, 0.0); }
int32_t bx_plasma_gas(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::plasma_gas, 0); }
double bx_plasma_pressure(const BxPlasmaState* b) {
  return field_or(b, &BxPlasmaState::plasma_pressure, 0.0);
}
double bx_laser_frequency(const BxPlasmaState* b) {
  return field_or(b, &BxPlasmaState::laser_frequency, 0.0);
}
double bx_laser_duty(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::laser_duty, 0.0); }
int32_t bx_laser_gas(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::laser_gas, 0); }
double bx_laser_pressure(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::laser_pressure, 0.0); }
int32_t bx_laser_min_power(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::laser_min_power, 0); }
// Reads the height selected for the cut, not posted_pierce_height, which holds what the program
// asked for. The cut height and pierce delay getters below also read the selected values.
double bx_cut_pierce_height(const BxPlasmaState* b) {
  return field_or(b, &BxPlasmaState::pierce_height, 0.0);
}
double bx_cut_height(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::cut_height, 0.0); }
double bx_cut_pierce_delay(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::pierce_delay, 0.0); }
// The fallback is true, the default of the field itself, so a null block reads like a newly
// constructed one.
bool bx_cut_thc_enabled(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::thc_enabled, true); }
bool bx_cut_edge_start(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::edge_start, false); }
bool bx_cut_verified(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::verified, false); }
bool bx_cut_from_library(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::from_library, false); }
int32_t bx_cut_provenance(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::provenance, 0); }
const char* bx_cut_note(const BxPlasmaState* b) {
  // Each text getter has its own buffer, so a caller can hold the note and the material at the
  // same time; one shared buffer would let the second call overwrite the first.
  thread_local std::string buffer;
  return text_copy(b, &BxPlasmaState::note, buffer);
}
// This is the id the program posted. It can be empty while a library is in use, since an empty id
// stands for the only loaded one.
const char* bx_cut_library_id(const BxPlasmaState* b) {
  thread_local std::string buffer;
  return text_copy(b, &BxPlasmaState::library_id, buffer);
}
int32_t bx_cut_process_id(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::process_id, 0); }
const char* bx_cut_material(const BxPlasmaState* b) {
  thread_local std::string buffer;
  return text_copy(b, &BxPlasmaState::material, buffer);
}
double bx_cut_thickness(const BxPlasmaState* b) { return field_or(b, &BxPlasmaState::thickness, 0.0); }
// Reads an atomic count and does not take the write lock, unlike libraries().
int64_t bx_cutchart_library_count(const BxPlasmaState* b) { return b != nullptr ? b->library_count() : 0; }

}  // extern "C"
