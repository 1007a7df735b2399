// The block's life cycle and the directives a program posts. Directives arrive
// on the interpreter thread as the comment is read, ahead of the motion; only
// their STATE switch travels in motion order (the planner's business).

#include "plasma/plasma_state.h"

#include <cmath>
#include <cstring>

#include "plasma/number_text.h"

BxPlasmaState::BxPlasmaState() = default;
BxPlasmaState::~BxPlasmaState() = default;

namespace bx::plasma {

// A gas that is not recognised reads the same as no gas posted, because
// clear_posted_and_selected() also stores 0.
int32_t gas_code(const char* name) {
  if (name == nullptr) return 0;
  if (std::strcmp(name, "O2") == 0) return 1;
  if (std::strcmp(name, "N2") == 0) return 2;
  return 0;
}

std::string posted_value_refusal(std::string_view kind, std::string_view key, std::string_view value) {
  // Only a CUT THK pair can be refused; other pairs return the empty string at once. The test is
  // on the parsed number, not on the text: "1e999" parses to infinity and is refused, while "abc"
  // parses to 0, which is finite, and is accepted.
  if (kind != "CUT" || key != "THK" || std::isfinite(parse_leading_double(value))) return {};
  return "CUT THK=" + std::string(value) +
         " refused: the thickness is not a finite number - post the material thickness in mm";
}

}  // namespace bx::plasma

namespace {

using bx::plasma::parse_leading_double;
using bx::plasma::parse_leading_int;

// What a recognised pair does after its value is stored.
enum class Then { Nothing, Reselect, Publish };

// One row of the directive table. The take entries are lambdas without captures, so they convert
// to plain function pointers and the table can be constexpr. A row that leaves out the last entry
// only stores its value.
struct Directive {
  std::string_view kind;
  std::string_view key;
  void (*take)(BxPlasmaState& s, const char* value);
  Then then = Then::Nothing;
};

// Accepts exactly two characters in either case: "bx" and "Bx" match, "BX " with a trailing blank
// has length 3 and does not. The CUT SEQ row stores the result directly, so posting another value
// switches controller_sequence off again.
bool is_bx_sequence(const char* value) {
  return std::strlen(value) == 2 && (value[0] == 'B' || value[0] == 'b') &&
         (value[1] == 'X' || value[1] == 'x');
}

// Kinds and keys compare exactly; numbers read like atof/atoi (text that is no
// number gives 0, nothing is reported).
constexpr Directive kDirectives[] = {
    {"THC", "VOLTAGE", [](BxPlasmaState& s, const char* v) { s.thc_arc_voltage = parse_leading_double(v); }},
    {"THC", "AUTOREF",
     [](BxPlasmaState& s, const char* v) { s.thc_auto_reference = parse_leading_int(v) != 0; }},
    {"THC", "DELAY", [](BxPlasmaState& s, const char* v) { s.thc_delay = parse_leading_double(v); }},
    {"THC", "HEIGHTMAX", [](BxPlasmaState& s, const char* v) { s.thc_height_max = parse_leading_double(v); }},
    {"THC", "HEIGHTMIN", [](BxPlasmaState& s, const char* v) { s.thc_height_min = parse_leading_double(v); }},
    {"THC", "ANTIDIVE", [](BxPlasmaState& s, const char* v) { s.thc_anti_dive = parse_leading_int(v); }},
    {"THC", "DEADBAND", [](BxPlasmaState& s, const char* v) { s.thc_deadband = parse_leading_double(v); }},
    {"PLASMA", "AMPS", [](BxPlasmaState& s, const char* v) { s.plasma_amps = parse_leading_double(v); }},
    {"PLASMA", "PRESSURE",
     [](BxPlasmaState& s, const char* v) { s.plasma_pressure = parse_leading_double(v); }},
    {"PLASMA", "GAS", [](BxPlasmaState& s, const char* v) { s.plasma_gas = bx::plasma::gas_code(v); }},
    {"LASER", "FREQ", [](BxPlasmaState& s, const char* v) { s.laser_frequency = parse_leading_double(v); }},
    {"LASER", "DUTY", [](BxPlasmaState& s, const char* v) { s.laser_duty = parse_leading_double(v); }},
    {"LASER", "PRESSURE",
     [](BxPlasmaState& s, const char* v) { s.laser_pressure = parse_leading_double(v); }},
    {"LASER", "MINPOWER", [](BxPlasmaState& s, const char* v) { s.laser_min_power = parse_leading_int(v); }},
    {"LASER", "GAS", [](BxPlasmaState& s, const char* v) { s.laser_gas = bx::plasma::gas_code(v); }},
    {"CUT", "LIB", [](BxPlasmaState& s, const char* v) { s.library_id = std::string(v); }, Then::Reselect},
    {"CUT", "PROC", [](BxPlasmaState& s, const char* v) { s.process_id = parse_leading_int(v); },
     Then::Reselect},
    {"CUT", "MAT", [](BxPlasmaState& s, const char* v) { s.material = std::string(v); }, Then::Reselect},
    {"CUT", "THK", [](BxPlasmaState& s, const char* v) { s.thickness = parse_leading_double(v); },
     Then::Reselect},
    {"CUT", "PIERCEH",
     [](BxPlasmaState& s, const char* v) {
       // A posted 0 and no post at all both leave 0.0 in the value, so the flag is what tells them
       // apart. The cut height and pierce delay rows below work the same way; KERF has no flag, so
       // there the two cases look alike.
       s.posted_pierce_height = parse_leading_double(v);
       s.posted_pierce_height_set = true;
     },
     Then::Reselect},
    {"CUT", "CUTH",
     [](BxPlasmaState& s, const char* v) {
       s.posted_cut_height = parse_leading_double(v);
       s.posted_cut_height_set = true;
     },
     Then::Reselect},
    {"CUT", "PIERCEDELAY",
     [](BxPlasmaState& s, const char* v) {
       s.posted_pierce_delay = parse_leading_double(v);
       s.posted_pierce_delay_set = true;
     },
     Then::Reselect},
    {"CUT", "KERF", [](BxPlasmaState& s, const char* v) { s.posted_kerf = parse_leading_double(v); },
     Then::Reselect},
    {"CUT", "SEQ", [](BxPlasmaState& s, const char* v) { s.controller_sequence = is_bx_sequence(v); },
     Then::Publish},
};

// Scans the table in order and returns the first row where both kind and key match. The pointer
// stays valid after the call because the table has static storage.
const Directive* find_directive(std::string_view kind, std::string_view key) {
  for (const Directive& d : kDirectives) {
    if (d.kind == kind && d.key == key) return &d;
  }
  return nullptr;
}

}  // namespace

void BxPlasmaState::parse_process_params(const char* kind, const char* key, const char* value) {
  // Must come before the lookup: building a string_view from a null pointer is undefined
  // behaviour.
  if (kind == nullptr || key == nullptr || value == nullptr) return;
  const Directive* d = find_directive(kind, key);
  if (d == nullptr) return;  // other kinds and keys change nothing, not even the counter
  // Held from the store to the counter, so a host thread cannot change libraries between the new
  // value and the selection made from it. std::mutex is not recursive, which is why the _locked
  // variants are called below.
  std::lock_guard<std::mutex> lock(write_mutex_);
  // Stores first, so the follow-up step works from the new value. For CUT THK=6.5, thickness
  // becomes 6.5, then the row is selected again, then the counter goes up by one.
  d->take(*this, value);
  if (d->then == Then::Reselect) select_cut_row_locked();
  if (d->then == Then::Publish) publish_cut_params_locked();
  // Comes last because the increment is a release: a reader that acquires the new count also sees
  // the relaxed stores made above.
  mark_changed();
}

// Takes no lock and leaves the counter alone; the caller holds write_mutex_ and calls
// mark_changed() afterwards. Libraries, overrides, io and program_starts are not touched, so
// loaded charts survive a program start.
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
  // These three are selected values too, but clear_selection() leaves them as they are. Code that
  // calls it alone keeps the old heights and delay until it writes new ones.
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
  // The one flag here whose cleared state is true, matching its member initialiser and the
  // getter's answer for a null block.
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
  // A load and a store, not one atomic increment; the write lock keeps two resets from both
  // turning 4 into 5. The count is unsigned and wraps to 0 after its largest value.
  program_starts = program_starts.load() + 1;
  publish_cut_params_locked();
  mark_changed();
}

// The result is copied before the guard releases the lock, so the caller's vector is independent
// of later loads. The call can wait for a writer; library_count() gives the number alone without
// waiting.
std::vector<BxCutLibrary> BxPlasmaState::libraries() const {
  std::lock_guard<std::mutex> lock(write_mutex_);
  return libraries_;
}

BxCutOverrideMap BxPlasmaState::overrides() const {
  std::lock_guard<std::mutex> lock(write_mutex_);
  return overrides_;
}
