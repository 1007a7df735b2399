#pragma once
// The spindle download planned apart from sending it: the spindle records,
// the laser setting and the output pins in; SET_SPINDLE_CFG, the runtime
// state the stream commands the spindles with, and the refusals to log out.
// No card, log or planner is reached from here, so a table of records tests
// it; the controller sends, logs and publishes what it says.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "link/driver_config.h"
#include "wire/config_messages.h"

namespace bxtarvik {

// What the stream knows of a spindle once it was downloaded.
struct SpindleRuntime {
  bool configured = false;
  double maxRpm = 0;
  double minRpm = 0;
  uint16_t on = kNoPin;
  uint16_t cw = kNoPin;
  uint16_t ccw = kNoPin;
  bool reversed = false;
  bool laser = false;
  bool feedback = false;
};

// Where the spindles' ON/CW/CCW outputs are on the connected board.
class SpindleOutputPins {
 public:
  virtual ~SpindleOutputPins() = default;
  // Spindle 0: the outputs bound to "Spindle On", "Spindle Fwd" and "Spindle Rev".
  virtual std::array<uint16_t, 3> spindle0Outputs() const = 0;
  // An output by its short name ("DO.03"); kNoPin when the board has none.
  virtual uint16_t outputPin(const std::string& shortName) const = 0;
};

struct SpindleRefusal {
  int code = 0;
  std::string text;
};

struct SpindlePlan {
  std::vector<SpindleRecord> spindles;  // the records in use, at most 12
  int laserSpindle = -1;
  // The analog laser found no spindle on its channel: the laser is off.
  bool laserDisabled = false;
  SpindleConfig message;
  std::array<SpindleRuntime, kSpindleSlots> runtime{};
  std::array<uint16_t, 3> spindle0Outputs{kNoPin, kNoPin, kNoPin};
  int spindleCount = 1;
  std::vector<SpindleRefusal> refusals;  // in the order they are logged
};

// plannerMaxRpm and plannerMinRpm are spindle 0's range as the planner has it.
SpindlePlan planSpindleDownload(const SpindleSettings& settings, LaserKind laserKind, int laserChannel,
                                double plannerMaxRpm, double plannerMinRpm, const SpindleOutputPins& pins);

// "spindle configuration downloaded: ..." for a download the card took.
std::string spindleDownloadSummary(const SpindlePlan& plan);

// The planner's spindle capability bits after a download: 8 the card took
// it, 1 spindle 0 has encoder feedback, 4 a master motor drives X, Y or Z,
// 2 rigid tapping (Z and a reversible spindle 0). reversible is false when
// spindle 0 has feedback but cannot be reversed (a warning is due).
struct SpindleCaps {
  int bits = 0;
  bool reversible = true;
};
SpindleCaps spindleCaps(const SpindlePlan& plan, bool accepted, bool masterOnXyz, bool masterOnZ);

}  // namespace bxtarvik
