#pragma once
// What the firmware updater reaches outside itself: the clock, the settings,
// the log, the diagnostics that carry the offer, and the connection it takes
// down for the bootloader and lets come up again. The controller hands the
// updater an implementation.

#include <cstdint>
#include <string>

#include "link/driver_config.h"
#include "platform/clock.h"

namespace bxtarvik {

// The offer as the diagnostics show it.
struct FirmwareOfferNote {
  int offer = 0;
  uint32_t serial = 0;
  double bundled = 0.0;  // version number of the image on offer, 0 none
  std::string bundledText;
};

class FirmwarePorts {
 public:
  virtual ~FirmwarePorts() = default;
  virtual bx::platform::Clock& clock() const = 0;
  virtual const DriverConfig& config() const = 0;
  // One log entry; quiet ones go to the log file only.
  virtual void log(int level, int code, const std::string& text, bool quiet) = 0;
  // Nothing while no planner is attached.
  virtual void publishOffer(const FirmwareOfferNote& note) = 0;
  virtual bool armed() const = 0;
  virtual bool online() const = 0;
  // The board the card in session reported, 0 when it never said.
  virtual uint16_t sessionBoard() const = 0;
  // The controller stops: waits end early.
  virtual bool stopping() const = 0;
  // Takes the controller offline without the usual report, when online.
  virtual void goOffline() = 0;
  // After a job: look for the card at once and report it as newly found.
  virtual void connectAgain() = 0;
};

}  // namespace bxtarvik
