// The block's life cycle and the directives a program posts. Directives arrive
// on the interpreter thread as the comment is read, ahead of the motion; only
// their STATE switch travels in motion order (the planner's business).

#include "plasma/plasma_state.h"

#include <cstring>

#include "plasma/number_text.h"

BxPlasmaState::BxPlasmaState() = default;
BxPlasmaState::~BxPlasmaState() = default;

namespace bx::plasma {

int32_t gas_code(const char* name) {
  if (name == nullptr) return 0;
  if (std::strcmp(name, "O2") == 0) return 1;
  if (std::strcmp(name, "N2") == 0) return 2;
  return 0;
}

}  // namespace bx::plasma

namespace {

using bx::plasma::parse_leading_double;
using bx::plasma::parse_leading_int;

bool is_bx_sequence(const char* value) {
  return std::strlen(value) == 2 && (value[0] == 'B' || value[0] == 'b') &&
         (value[1] == 'X' || value[1] == 'x');
}

// The THC, PLASMA and LASER keys: one field each, no reselection. False for an
// unknown kind or key.
bool take_process_value(BxPlasmaState& s, std::string_view kind, std::string_view key, const char* value) {
  if (kind == "THC") {
    if (key == "VOLTAGE") return s.thc_arc_voltage = parse_leading_double(value), true;
    if (key == "AUTOREF") return s.thc_auto_reference = parse_leading_int(value) != 0, true;
    if (key == "DELAY") return s.thc_delay = parse_leading_double(value), true;
    if (key == "HEIGHTMAX") return s.thc_height_max = parse_leading_double(value), true;
    if (key == "HEIGHTMIN") return s.thc_height_min = parse_leading_double(value), true;
    if (key == "ANTIDIVE") return s.thc_anti_dive = parse_leading_int(value), true;
    if (key == "DEADBAND") return s.thc_deadband = parse_leading_double(value), true;
    return false;
  }
  if (kind == "PLASMA") {
    if (key == "AMPS") return s.plasma_amps = parse_leading_double(value), true;
    if (key == "PRESSURE") return s.plasma_pressure = parse_leading_double(value), true;
    if (key == "GAS") return s.plasma_gas = bx::plasma::gas_code(value), true;
    return false;
  }
  if (kind == "LASER") {
    if (key == "FREQ") return s.laser_frequency = parse_leading_double(value), true;
    if (key == "DUTY") return s.laser_duty = parse_leading_double(value), true;
    if (key == "PRESSURE") return s.laser_pressure = parse_leading_double(value), true;
    if (key == "MINPOWER") return s.laser_min_power = parse_leading_int(value), true;
    if (key == "GAS") return s.laser_gas = bx::plasma::gas_code(value), true;
    return false;
  }
  return false;
}

// The CUT keys that change the selection's inputs. False for an unknown key.
bool take_cut_value(BxPlasmaState& s, std::string_view key, const char* value) {
  if (key == "LIB") return s.library_id = std::string(value), true;
  if (key == "PROC") return s.process_id = parse_leading_int(value), true;
  if (key == "MAT") return s.material = std::string(value), true;
  if (key == "THK") return s.thickness = parse_leading_double(value), true;
  if (key == "PIERCEH") {
    s.posted_pierce_height = parse_leading_double(value);
    s.posted_pierce_height_set = true;
    return true;
  }
  if (key == "CUTH") {
    s.posted_cut_height = parse_leading_double(value);
    s.posted_cut_height_set = true;
    return true;
  }
  if (key == "PIERCEDELAY") {
    s.posted_pierce_delay = parse_leading_double(value);
    s.posted_pierce_delay_set = true;
    return true;
  }
  if (key == "KERF") return s.posted_kerf = parse_leading_double(value), true;
  return false;
}

}  // namespace

void BxPlasmaState::parse_process_params(const char* kind, const char* key, const char* value) {
  if (kind == nullptr || key == nullptr || value == nullptr) return;
  std::lock_guard<std::mutex> lock(write_mutex_);
  const std::string_view k(kind);
  if (k == "CUT") {
    if (std::strcmp(key, "SEQ") == 0) {
      controller_sequence = is_bx_sequence(value);
      publish_cut_params_locked();
    } else if (take_cut_value(*this, key, value)) {
      select_cut_row_locked();
    } else {
      return;
    }
  } else if (!take_process_value(*this, k, key, value)) {
    return;
  }
  mark_changed();
}

void BxPlasmaState::clear_posted_and_selected() {
  thc_arc_voltage = 0.0;
  thc_auto_reference = false;
  thc_delay = 0.0;
  thc_height_max = 0.0;
  thc_height_min = 0.0;
  thc_anti_dive = 0;
  thc_deadband = 0.0;
  plasma_amps = 0.0;
  plasma_gas = 0;
  plasma_pressure = 0.0;
  laser_frequency = 0.0;
  laser_duty = 0.0;
  laser_gas = 0;
  laser_pressure = 0.0;
  laser_min_power = 0;
  library_id = std::string();
  process_id = 0;
  material = std::string();
  thickness = 0.0;
  posted_pierce_height = 0.0;
  posted_pierce_height_set = false;
  posted_kerf = 0.0;
  posted_cut_height = 0.0;
  posted_cut_height_set = false;
  posted_pierce_delay = 0.0;
  posted_pierce_delay_set = false;
  pierce_height = 0.0;
  cut_height = 0.0;
  pierce_delay = 0.0;
  clear_selection();
  controller_sequence = false;
}

void BxPlasmaState::clear_selection() {
  from_library = false;
  provenance = 0;
  edge_start = false;
  verified = false;
  thc_enabled = true;
  arc_voltage = 0.0;
  cut_speed = 0.0;
  kerf = 0.0;
  amperage = 0.0;
  gas = std::string();
  process_name = std::string();
  overridden = false;
  note = std::string();
}

void BxPlasmaState::reset_job() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  clear_posted_and_selected();
  program_starts = program_starts.load() + 1;
  publish_cut_params_locked();
  mark_changed();
}

std::vector<BxCutLibrary> BxPlasmaState::libraries() const {
  std::lock_guard<std::mutex> lock(write_mutex_);
  return libraries_;
}

BxCutOverrideMap BxPlasmaState::overrides() const {
  std::lock_guard<std::mutex> lock(write_mutex_);
  return overrides_;
}
