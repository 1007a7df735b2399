#pragma once
// Cut-chart library records and their reader. A library file lists, per power
// supply and process, the rows of speed, heights, delays and voltages that cut
// each material and thickness well. Values stay in the library's own units;
// the factors bring them to mm, mm/min and bar when a row is selected.

#include <cstdint>
#include <string>
#include <vector>

// A number that a file may leave out.
struct BxCutOptional {
  double value = 0.0;
  bool present = false;
};

namespace bx::plasma {
struct CutJsonValue;
// The member name of v when it is a number, else absent.
BxCutOptional cut_optional(const CutJsonValue& v, const char* name);
}  // namespace bx::plasma

struct BxCutGas {
  std::string gas;
  double pressure = 0.0;
  double flowHot = 0.0;
  double flowCold = 0.0;
  bool present = false;  // the member existed and was an object
};

struct BxCutRow {
  std::string material;
  double thickness = 0.0;  // library length unit
  std::string gauge;
  double cutSpeed = 0.0;       // library speed unit
  double cutHeight = 0.0;      // library length unit
  BxCutOptional arcVoltage;    // V
  BxCutOptional pierceHeight;  // library length unit
  BxCutOptional pierceDelay;   // s
  BxCutOptional kerfWidth;     // library length unit
  BxCutOptional leadInMin;     // library length unit
  BxCutOptional thcDelay;      // s
  bool thcEnabled = true;
  bool edgeStartRequired = false;
  bool verified = false;  // a person confirmed the row
  std::string quality;
  std::string dross;
  std::string notes;
  BxCutGas plasmaGas;  // when present, names the gas in place of the process's
  BxCutGas shieldGas;
};

struct BxCutProcess {
  int32_t processId = 0;
  std::string name;
  std::string application = "mechanized-cut";
  double amperage = 0.0;
  std::string shield, retainingCap, nozzle, electrode, swirlRing, imageRef;
  BxCutGas plasmaGas;
  BxCutGas shieldGas;
  std::vector<BxCutRow> cuts;  // by material (byte order), then thickness ascending
};

struct BxLeadAdjustment {
  double leadLength = 0.0;
  double pressureDelta = 0.0;
};

struct BxPowerSupply {
  std::string id;
  std::string model;
  std::string torch;
  double maxAmperage = 0.0;
  bool supportsArcVoltageTHC = false;
  bool autoGasControl = false;
  double referenceLength = 0.0;
  std::vector<BxLeadAdjustment> adjustments;  // by leadLength ascending
  std::vector<BxCutProcess> processes;
};

// Library units into mm, mm/min and bar.
struct BxCutUnitFactors {
  double length = 1.0;
  double speed = 1.0;
  double pressure = 1.0;
};

struct BxCutLibrary {
  std::string id;
  std::string name;
  std::string vendor;
  std::string revision;
  std::string updated;
  std::string sourceType;
  std::string sourceNotes;
  std::string unitLength = "in";
  std::string unitSpeed = "ipm";
  std::string unitPressure = "psi";
  std::string unitFlow = "scfh";
  std::vector<BxPowerSupply> powerSupplies;
  BxCutUnitFactors factors;
};

namespace bx::plasma {

// Resets library and fills it from a schema 1.x text. On failure returns false
// with the reason in *error (when given); library is then partly filled and
// must not be used.
bool parse_cut_library(const std::string& json, BxCutLibrary& library, std::string* error);

// Factors for the library's unit names; unknown names keep 1.
BxCutUnitFactors cut_unit_factors(const BxCutLibrary& library);

}  // namespace bx::plasma
