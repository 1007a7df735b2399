#pragma once
// The words the card needs itself from the profile's resolved I/O bindings:
// the probe inputs, the motors' enable outputs and their home and limit
// switches. Planned from binding records, so a table tests it; the
// controller reads the records from the catalogue, logs and keeps the words.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "link/board_catalogue.h"
#include "link/motor_download_plan.h"
#include "link/motor_record.h"

namespace bxtarvik {

// One binding of the catalogue after resolution.
struct BindingRecord {
  std::string signal, device, pin;
  bool activeLow = false;
  bool resolved = false;
};

struct ProbeInputs {
  std::array<uint16_t, 4> words{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};  // "Probe", "Probe 1".."Probe 3"
  std::vector<std::string> resolved;                              // a line for each one found
};
ProbeInputs planProbeInputs(const std::vector<BindingRecord>& bindings, const BoardInfo& board);

struct AxisSwitchWords {
  std::vector<MotorRecord> axes;         // the records with their words set
  std::vector<DownloadReport> refusals;  // enable outputs the card cannot switch
  std::string summary;                   // what was resolved; empty when nothing
};
// axisOfMotor is the planner's axis of each motor number, -1 for none.
AxisSwitchWords planAxisSwitches(const std::vector<MotorRecord>& axes, const std::vector<int>& axisOfMotor,
                                 const std::vector<BindingRecord>& bindings, const BoardInfo& board);

}  // namespace bxtarvik
