// The block as registers of the planner's catalogue: the core's version, the
// machine's plasma sequence settings and run-screen switches (created once,
// then owned by the host and scripts), and the current cut selection
// (rewritten from the block at every selection, reset and SEQ directive).

#include <string>

#include "io/io_catalogue.h"
#include "plasma/plasma_state.h"

namespace {

// The group is half of what find_point searches by, so a register created under one group name is
// not found again under a changed one.
constexpr const char* kBaseGroup = "core/base";
constexpr const char* kMachineGroup = "core/PlasmaMachineParam";
constexpr const char* kMachineDisplay = "Plasma sequence (machine)";
constexpr const char* kStatusGroup = "core/PlasmaStatus";
constexpr const char* kStatusDisplay = "Plasma run screen";
// Mixed ownership: PlateZ and PlateKnown are created once here and then left alone, while the
// selection's registers in the same group are rewritten at each publish.
constexpr const char* kCutGroup = "core/PlasmaCutParam";

// One row of the created-once tables; value counts only when the register is created.
struct Default {
  const char* name;
  const char* description;
  double value;
};

// Created with persist on. A changed default here does not reach a machine that already has the
// register, because ensure_register leaves it as it is.
constexpr Default kMachineParams[] = {
    {"MaxFindDistance", "Max probe travel (mm)", 50},
    {"ProbeSpeed", "Probe feed (mm/min)", 300},
    {"ProbeOffset", "Float switch overtravel (mm)", 0},
    {"TorchOnHeight", "Ignition height (mm)", 3},
    {"ArcOKDelay", "Arc-OK timeout (s)", 1},
    {"ThcRetractHeight", "Retract after the cut (mm)", 3},
    {"ThcDelay", "THC engage delay (s)", 1},
    {"MaxCutHeight", "Max height above plate (mm)", 2.5},
    {"MinCutHeight", "Min height above plate (mm)", 0.8},
    {"ArcStartRetries", "Arc starts before giving up", 3},
    {"ArcRetryWait", "Wait between arc starts (s)", 1},
    {"ArcLostGrace", "Arc-lost grace after the start (s)", 0.3},
    {"ProbeSkipDistance", "Skip the probe within (mm, 0 = every pierce)", 0},
    {"Deadband", "THC deadband (V, 0 = the tarvik.thc value)", 0},
    {"LeadInLength", "Run from line: lead-in length (mm, 0 = none)", 0},
    {"LeadInAngle", "Run from line: lead-in angle (deg, from straight behind, + = left of travel)", 0},
};

// Created with persist off, unlike the machine parameters, as these belong to the run and not to
// the machine's setup.
constexpr Default kStatusSwitches[] = {
    {"TorchEnable", "0 = dry run: the pierce sequence fires nothing", 1},
    {"PierceOnly", "1 = pierce, torch off, run the cut moves cold", 0},
    {"ThcAllow", "0 = the THC stays off at the next pierce", 1},
    {"AutoVolts", "1 = the card samples its own target at THC on", 0},
    {"TargetTrim", "Target volts added on the screen, this job (V)", 0},
    {"PulseCancel", "Set to end a torch pulse early", 0},
    {"JobStarts", "Starts from the top (a resume does not count)", 0},
};

// Registers are written as doubles, so a switch becomes 1 or 0.
double flag(bool on) { return on ? 1.0 : 0.0; }

// Creates the register with its default unless it exists; an existing value
// belongs to the host and is never touched.
void ensure_register(BxIO* io, const char* group, const char* display, const char* name,
                     const char* description, double value, bool persist) {
  if (io == nullptr || io->find_point(group, name) != nullptr) return;
  // The device is asked for again with each register, so this relies on repeated calls for one
  // group giving the same device.
  const int device = io->register_device(group, display, false);
  // The default is written only if a register came back; a null result is passed over silently.
  if (BxIOPoint* p = io->register_register(device, name, description, persist)) p->write(value);
}

}  // namespace

// Unlike ensure_register this writes on every call, so it suits values the core owns. Used for a
// host setting, it would overwrite the operator's value.
void BxPlasmaState::publish_number(const char* group, const char* name, const char* description, double value,
                                   bool persist) {
  // A block with no catalogue attached still selects its values; it just publishes nothing.
  if (io == nullptr) return;
  const int device = io->register_device(group, "", false);
  if (BxIOPoint* p = io->register_register(device, name, description, persist)) p->write(value);
}

// Same path as publish_number, except that the text goes in through write_text and is never marked
// to persist.
void BxPlasmaState::publish_text(const char* group, const char* name, const char* description,
                                 const std::string& value) {
  if (io == nullptr) return;
  const int device = io->register_device(group, "", false);
  if (BxIOPoint* p = io->register_register(device, name, description, false)) io->write_text(p, value);
}

// Fixes the group and turns persist on, so a setting made by the operator is meant to outlast the
// session.
void BxPlasmaState::ensure_machine_param(const char* name, const char* description, double default_value) {
  ensure_register(io, kMachineGroup, kMachineDisplay, name, description, default_value, true);
}

// The counterpart for the run screen: same create-once rule, but with persist off.
void BxPlasmaState::ensure_status_switch(const char* name, const char* description, double default_value) {
  ensure_register(io, kStatusGroup, kStatusDisplay, name, description, default_value, false);
}

// The version stands here twice, as the numbers 0, 18 and 0 and as the text "0.18.0"; a new
// version must change both together.
void BxPlasmaState::publish_base_registers() {
  publish_number(kBaseGroup, "VersionMajor", "Core version (major)", 0, false);
  publish_number(kBaseGroup, "VersionMinor", "Core version (minor)", 18, false);
  publish_number(kBaseGroup, "VersionPatch", "Core version (patch)", 0, false);
  publish_text(kBaseGroup, "Version", "Core version", "0.18.0");
  publish_text(kBaseGroup, "Name", "Motion core", "BxCore");
}

// Can be called again: registers that exist keep their values, and just the absent ones are
// created with defaults.
void BxPlasmaState::publish_sequence_registers() {
  if (io == nullptr) return;
  for (const Default& d : kMachineParams) ensure_machine_param(d.name, d.description, d.value);
  // publish_number overwrites, so the search must come first; otherwise a repeated call would
  // reset a plate height already probed to 0.
  if (io->find_point(kCutGroup, "PlateZ") == nullptr) {
    publish_number(kCutGroup, "PlateZ", "Plate surface at the last probe (machine Z, mm)", 0, false);
  }
  // Checked apart from PlateZ, so either one is created if it alone is absent. It starts at 0,
  // which tells readers not to use PlateZ yet.
  if (io->find_point(kCutGroup, "PlateKnown") == nullptr) {
    publish_number(kCutGroup, "PlateKnown", "1 = a probe has set PlateZ", 0, false);
  }
  for (const Default& d : kStatusSwitches) ensure_status_switch(d.name, d.description, d.value);
}

// For callers that do not hold write_mutex_; under the lock, call publish_cut_params_locked, as
// the selection does.
void BxPlasmaState::publish_cut_params() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  publish_cut_params_locked();
}

// Needs write_mutex_ held. The registers are written one after another, and the lock keeps two
// publishers from mixing the values of two selections.
void BxPlasmaState::publish_cut_params_locked() {
  if (io == nullptr) return;
  const char* g = kCutGroup;
  publish_number(g, "PierceHeight", "Pierce height (mm)", pierce_height, false);
  publish_number(g, "CutHeight", "Cut height (mm)", cut_height, false);
  publish_number(g, "PierceDelay", "Pierce delay (s)", pierce_delay, false);
  publish_number(g, "ThcEnabled", "THC enabled for this row", flag(thc_enabled), false);
  publish_number(g, "EdgeStart", "Edge start required", flag(edge_start), false);
  // The 0 for none comes from select_from_library, which writes 0 when the row holds no arc
  // voltage; Kerf works the same way.
  publish_number(g, "ArcVoltage", "Arc voltage from the chart (V, 0 = none)", arc_voltage, false);
  publish_number(g, "CutSpeed", "Cut speed from the chart (mm/min)", cut_speed, false);
  publish_number(g, "Kerf", "Kerf from the chart (mm)", kerf, false);
  publish_number(g, "Amperage", "Process amps", amperage, false);
  publish_number(g, "Overridden", "1 = this machine's tuning is in the row", flag(overridden), false);
  publish_number(g, "Verified", "Row confirmed by a human", flag(verified), false);
  publish_number(g, "FromLibrary", "0 = posted fallback in use", flag(from_library), false);
  // The enum goes out as its number, so reordering BxCutProvenance would change what host and
  // scripts read.
  publish_number(g, "Provenance", "BxCutProvenance", static_cast<double>(provenance.load()), false);
  // In mm as selected, not in the length unit of the library that the lookup uses.
  publish_number(g, "Thickness", "Selected thickness (mm)", thickness, false);
  publish_number(g, "ProcessId", "Selected process", static_cast<double>(process_id.load()), false);
  publish_number(g, "ControllerSequence", "1 = the controller runs the pierce sequence (SEQ=BX)",
                 flag(controller_sequence), false);
  // A reader detects a start by comparing with the value it saw last, so the count itself carries
  // no other meaning.
  publish_number(g, "ProgramStarts", "Program starts since load (changes at every start)",
                 static_cast<double>(program_starts.load()), false);
  // The four texts are written even when empty, so a note or gas from the selection before does
  // not stay on the screen.
  publish_text(g, "Material", "Selected material", material.value());
  publish_text(g, "Note", "Provenance / warning line", note.value());
  publish_text(g, "Gas", "Plasma gas", gas.value());
  publish_text(g, "ProcessName", "Process name", process_name.value());
}
