// Reading a cut-chart library (schema 1.x) into its records. Unknown keys are
// ignored and a value of the wrong type reads as its default, so charts with
// extra vendor data load; only what the selection cannot do without (a
// schema version, the library, power supplies, each row's material and
// thickness) refuses the file.

#include "plasma/cut_library.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "plasma/cut_json.h"
#include "plasma/number_text.h"

namespace bx::plasma {
namespace {

// Ends the parse with one of the library's messages.
struct LibraryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const CutJsonValue kAbsent;

const CutJsonValue& object_or_absent(const CutJsonValue& parent, const char* name) {
  const CutJsonValue* m = cut_json_member(parent, name);
  return m != nullptr ? *m : kAbsent;
}

// The numbers the row selection uses and publishes are finite: one that
// overflowed (1e999) or was written as -inf or -nan would reach its
// comparisons and the registers. where names the record ("library \"id\",
// process 12, cut row 3 (Mild Steel)").
[[noreturn]] void refuse_not_finite(const std::string& where, const char* name) {
  throw LibraryError(where + ": \"" + name +
                     "\" is not a finite number (too large, inf or nan) - write it as a number within range");
}

double finite_number(const CutJsonValue& v, const char* name, const std::string& where) {
  const double value = cut_json_number(v, name);
  if (!std::isfinite(value)) refuse_not_finite(where, name);
  return value;
}

BxCutOptional finite_optional(const CutJsonValue& v, const char* name, const std::string& where) {
  const BxCutOptional o = cut_optional(v, name);
  if (o.present && !std::isfinite(o.value)) refuse_not_finite(where, name);
  return o;
}

// The unit a row's value is brought to when it is selected, with the factor
// and the name of the library's own unit.
struct ScaledUnit {
  double factor;
  const char* from;
  const char* to;
};

// A value finite in the library's unit may not be once converted (1e308 in
// is no number in mm): it would publish as infinity, so it is refused too.
void check_scaled(double value, const ScaledUnit& unit, const char* name, const std::string& where) {
  if (std::isfinite(value * unit.factor)) return;
  throw LibraryError(where + ": \"" + name + "\" is not a finite number once converted from " + unit.from +
                     " to " + unit.to + " (too large) - write it as a number within range");
}

void check_scaled(const BxCutOptional& o, const ScaledUnit& unit, const char* name,
                  const std::string& where) {
  if (o.present) check_scaled(o.value, unit, name, where);
}

// The factors of a library whose units are read, for the rows' checks.
struct RowUnits {
  ScaledUnit length;
  ScaledUnit speed;
};

BxCutGas cut_json_gas(const CutJsonValue* member) {
  BxCutGas gas;
  if (member == nullptr || member->kind != CutJsonValue::Object) return gas;
  gas.present = true;
  gas.gas = cut_json_text(*member, "gas", "");
  gas.pressure = cut_json_number(*member, "pressure");
  gas.flowHot = cut_json_number(*member, "flowHot");
  gas.flowCold = cut_json_number(*member, "flowCold");
  return gas;
}

BxCutRow read_row(const CutJsonValue& v, const std::string& where, const RowUnits& units) {
  BxCutRow row;
  row.material = cut_json_text(v, "material", "");
  row.thickness = cut_json_number(v, "thickness");
  // NaN fails the test as well as 0 and negatives.
  if (row.material.empty() || !(row.thickness > 0.0)) {
    throw LibraryError("a cut row is missing material or thickness");
  }
  const std::string at = where + " (" + row.material + ")";
  if (!std::isfinite(row.thickness)) refuse_not_finite(at, "thickness");
  row.gauge = cut_json_text(v, "gauge", "");
  row.cutSpeed = finite_number(v, "cutSpeed", at);
  row.cutHeight = finite_number(v, "cutHeight", at);
  row.arcVoltage = finite_optional(v, "arcVoltage", at);
  row.pierceHeight = finite_optional(v, "pierceHeight", at);
  row.pierceDelay = finite_optional(v, "pierceDelay", at);
  row.kerfWidth = finite_optional(v, "kerfWidth", at);
  row.leadInMin = finite_optional(v, "leadInMin", at);
  row.thcDelay = finite_optional(v, "thcDelay", at);
  check_scaled(row.thickness, units.length, "thickness", at);
  check_scaled(row.cutSpeed, units.speed, "cutSpeed", at);
  check_scaled(row.cutHeight, units.length, "cutHeight", at);
  check_scaled(row.pierceHeight, units.length, "pierceHeight", at);
  check_scaled(row.kerfWidth, units.length, "kerfWidth", at);
  check_scaled(row.leadInMin, units.length, "leadInMin", at);
  row.thcEnabled = cut_json_bool(v, "thcEnabled", true);
  row.edgeStartRequired = cut_json_bool(v, "edgeStartRequired", false);
  row.verified = cut_json_bool(v, "verified", false);
  row.quality = cut_json_text(v, "quality", "");
  row.dross = cut_json_text(v, "dross", "");
  row.notes = cut_json_text(v, "notes", "");
  row.plasmaGas = cut_json_gas(cut_json_member(v, "plasmaGas"));
  row.shieldGas = cut_json_gas(cut_json_member(v, "shieldGas"));
  return row;
}

BxCutProcess read_process(const CutJsonValue& v, const std::string& library_where, const RowUnits& units) {
  BxCutProcess p;
  p.processId = saturate_to_int32(cut_json_number(v, "processId"));
  const std::string where = library_where + ", process " + std::to_string(p.processId);
  p.name = cut_json_text(v, "name", "");
  p.amperage = finite_number(v, "amperage", where);
  p.application = cut_json_text(v, "application", "mechanized-cut");
  const CutJsonValue& parts = object_or_absent(v, "consumables");
  p.shield = cut_json_text(parts, "shield", "");
  p.retainingCap = cut_json_text(parts, "retainingCap", "");
  p.nozzle = cut_json_text(parts, "nozzle", "");
  p.electrode = cut_json_text(parts, "electrode", "");
  p.swirlRing = cut_json_text(parts, "swirlRing", "");
  p.imageRef = cut_json_text(parts, "imageRef", "");
  p.plasmaGas = cut_json_gas(cut_json_member(v, "plasmaGas"));
  p.shieldGas = cut_json_gas(cut_json_member(v, "shieldGas"));
  if (const auto* cuts = cut_json_array(v, "cuts")) {
    for (const CutJsonValue& c : *cuts) {
      p.cuts.push_back(read_row(c, where + ", cut row " + std::to_string(p.cuts.size() + 1), units));
    }
  }
  // Sorted once here so the selection walks thickness order without sorting.
  std::stable_sort(p.cuts.begin(), p.cuts.end(), [](const BxCutRow& a, const BxCutRow& b) {
    if (a.material != b.material) return a.material < b.material;
    return a.thickness < b.thickness;
  });
  return p;
}

BxPowerSupply read_power_supply(const CutJsonValue& v, const std::string& library_where,
                                const RowUnits& units) {
  BxPowerSupply ps;
  ps.id = cut_json_text(v, "id", "");
  ps.model = cut_json_text(v, "model", "");
  ps.torch = cut_json_text(v, "torch", "");
  ps.maxAmperage = cut_json_number(v, "maxAmperage");
  ps.supportsArcVoltageTHC = cut_json_bool(v, "supportsArcVoltageTHC", false);
  ps.autoGasControl = cut_json_bool(v, "autoGasControl", false);
  const CutJsonValue& lead = object_or_absent(v, "leadLengthCompensation");
  ps.referenceLength = cut_json_number(lead, "referenceLength");
  if (const auto* adjustments = cut_json_array(lead, "adjustments")) {
    for (const CutJsonValue& a : *adjustments) {
      ps.adjustments.push_back({cut_json_number(a, "leadLength"), cut_json_number(a, "pressureDelta")});
    }
  }
  std::stable_sort(
      ps.adjustments.begin(), ps.adjustments.end(),
      [](const BxLeadAdjustment& a, const BxLeadAdjustment& b) { return a.leadLength < b.leadLength; });
  if (const auto* processes = cut_json_array(v, "processes")) {
    for (const CutJsonValue& p : *processes) ps.processes.push_back(read_process(p, library_where, units));
  }
  return ps;
}

void read_library_header(const CutJsonValue& lib, BxCutLibrary& library) {
  library.id = cut_json_text(lib, "id", "");
  library.name = cut_json_text(lib, "name", "");
  library.vendor = cut_json_text(lib, "vendor", "");
  library.revision = cut_json_text(lib, "revision", "");
  library.updated = cut_json_text(lib, "updated", "");
  const CutJsonValue& source = object_or_absent(lib, "source");
  library.sourceType = cut_json_text(source, "type", "");
  library.sourceNotes = cut_json_text(source, "notes", "");
  const CutJsonValue& units = object_or_absent(lib, "units");
  library.unitLength = cut_json_text(units, "length", library.unitLength);
  library.unitSpeed = cut_json_text(units, "speed", library.unitSpeed);
  library.unitPressure = cut_json_text(units, "pressure", library.unitPressure);
  library.unitFlow = cut_json_text(units, "flow", library.unitFlow);
}

void read_library(const std::string& json, BxCutLibrary& library) {
  CutJsonValue root;
  std::string reader_error;
  if (!read_cut_json_document(json, root, &reader_error)) throw LibraryError(reader_error);

  const std::string version = cut_json_text(root, "schemaVersion", "");
  if (version.empty()) throw LibraryError("missing schemaVersion");
  if (version.size() < 2 || version.compare(0, 2, "1.") != 0) {
    throw LibraryError("unsupported schemaVersion '" + version + "' (this build reads 1.x)");
  }
  const CutJsonValue* lib = cut_json_member(root, "library");
  if (lib == nullptr) throw LibraryError("missing 'library'");
  read_library_header(*lib, library);

  const auto* supplies = cut_json_array(root, "powerSupplies");
  if (supplies == nullptr) throw LibraryError("missing 'powerSupplies' array");
  // The text may come without its file: the library's id names it.
  const std::string where = "library \"" + library.id + "\"";
  const BxCutUnitFactors factors = cut_unit_factors(library);
  const RowUnits units{{factors.length, library.unitLength.c_str(), "mm"},
                       {factors.speed, library.unitSpeed.c_str(), "mm/min"}};
  for (const CutJsonValue& ps : *supplies)
    library.powerSupplies.push_back(read_power_supply(ps, where, units));
  if (library.powerSupplies.empty()) throw LibraryError("library contains no power supplies");
}

}  // namespace

bool parse_cut_library(const std::string& json, BxCutLibrary& library, std::string* error) {
  library = BxCutLibrary();
  try {
    read_library(json, library);
    return true;
  } catch (const LibraryError& e) {
    if (error != nullptr) *error = e.what();
  }
  return false;
}

BxCutUnitFactors cut_unit_factors(const BxCutLibrary& library) {
  BxCutUnitFactors f;
  if (library.unitLength == "mm") f.length = 1.0;
  if (library.unitLength == "in") f.length = 25.4;
  if (library.unitSpeed == "mm/min") f.speed = 1.0;
  if (library.unitSpeed == "ipm") f.speed = 25.4;
  if (library.unitSpeed == "m/min") f.speed = 1000.0;
  if (library.unitPressure == "bar") f.pressure = 1.0;
  if (library.unitPressure == "psi") f.pressure = 0.06894757280343135;
  if (library.unitPressure == "kPa") f.pressure = 0.01;
  return f;
}

BxCutOptional cut_optional(const CutJsonValue& v, const char* name) {
  BxCutOptional o;
  o.present = cut_json_is_number(v, name);
  o.value = o.present ? cut_json_number(v, name) : 0.0;
  return o;
}

}  // namespace bx::plasma
