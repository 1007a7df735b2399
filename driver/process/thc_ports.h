#pragma once
// What torch-height control reaches outside itself: the card, the log, the
// planner and its registers, the profile's settings, the drive's state and
// the stream worker's queue. The controller hands THC an implementation;
// tests hand in a recording one.

#include <cstdint>
#include <string>

#include "link/card_link.h"

class BxIO;
class BxTP;

namespace bxtarvik {

struct DriverConfig;

class ThcPorts {
 public:
  virtual ~ThcPorts() = default;
  virtual const DriverConfig& config() const = 0;
  // The parameter registers edit the settings in use.
  virtual DriverConfig& mutableConfig() = 0;
  virtual BxTP* planner() const = 0;
  virtual BxIO* io() const = 0;
  virtual CardLink& card() = 0;
  virtual void logInfo(const std::string& text) = 0;
  virtual void logError(int code, const std::string& text) = 0;
  virtual void recordScopeEvent(uint16_t code, double value, const char* text) = 0;
  virtual bool armed() const = 0;
  virtual bool safetyFault() const = 0;
  // A stream worker runs, so a release begun in the planner's update can
  // have the positions synchronised at the next tick.
  virtual bool streamRunning() const = 0;
  // Stops whatever sequence the card runs (the card-run cycles' abort, so
  // they too know the card runs none).
  virtual void abortCardSequences() = 0;
};

// The stream worker as THC's once-per-period tick sees it.
class ThcStream {
 public:
  virtual ~ThcStream() = default;
  // The card has neither vectors nor commands queued.
  virtual bool queueEmpty() const = 0;
  // The status word the card last reported for motor (0 when out of range).
  virtual uint16_t motorStatus(int motor) const = 0;
  virtual void syncPlannerPositions() = 0;
  // Flags the next motion packet carries.
  virtual void addPacketFlags(uint32_t flags) = 0;
};

}  // namespace bxtarvik
