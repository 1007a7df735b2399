#pragma once
// What a card-run cycle (homing, probe latch, rigid tap, threading, PID
// tuner) reaches outside itself: the card, the log, the clock, the machine
// it belongs to and the motion stream it rides on. The controller hands the
// cycles one CyclePorts; tests hand in doubles.

#include <cstdint>
#include <string>

#include "link/card_info.h"
#include "link/card_link.h"
#include "link/driver_config.h"
#include "link/logger.h"
#include "link/motor_record.h"
#include "platform/clock.h"

class BxTP;

namespace bxtarvik {

// Spindle 0 as the tap and thread cycles need it.
struct CycleSpindle {
  bool configured = false;
  bool feedback = false;
  bool reversed = false;
  double maxRpm = 0;
  int channel = -1;  // its output channel; -1 when no spindle is configured
};

// The machine side: configuration, records, arming and safety state, and the
// requests that wait for the card's answer. Called on the stream worker
// thread, except online()/armed(), which host threads may read too.
class CycleMachine {
 public:
  virtual ~CycleMachine() = default;

  virtual BxTP* planner() const = 0;
  virtual const DriverConfig& config() const = 0;
  // The first record of this motor number, null when none.
  virtual const MotorRecord* motorRecord(int motor) const = 0;
  // The record as the card is sent it at connect.
  virtual MotorRecord axisConfig(const MotorRecord& record) const = 0;
  virtual const CardInfo& cardInfo() const = 0;
  virtual uint16_t firmwareNumber() const = 0;
  // Input word of probe input 0-3 (0xFFFF: not on a card input).
  virtual uint16_t probeInputBits(int index) const = 0;
  virtual CycleSpindle spindle0() const = 0;

  virtual bool online() const = 0;
  virtual bool armed() const = 0;
  virtual bool safetyFault() const = 0;
  virtual bool pcEstopActive() const = 0;
  virtual void raiseSafetyFault(int code, const std::string& cause) = 0;
  virtual void setEnableSignal(bool on) = 0;
  virtual void resetUnusedAnalogOutputs() = 0;
  virtual void recordScopeEvent(uint16_t code, double value, const char* text) = 0;

  // Requests answered by the card (they wait for the answer).
  virtual bool sendAxisPos(int motor, float position) = 0;
  virtual bool sendAxisPid(const MotorRecord& record, int timeoutMs) = 0;
  virtual bool enableDrive(bool arm, uint16_t motorMask, int timeoutMs, int tries) = 0;
  // A disable (the host's, or its E-Stop) ended one of these requests in this
  // step: no answer came, and the disarm follows at once.
  virtual bool requestEndedByDisarm() const = 0;
  virtual int32_t lastCardError() const = 0;
  virtual void clearLastCardError() = 0;
};

// The motion stream the cycles ride on: what the card's last status said and
// what the stream does for them. Stream worker thread only; before the
// worker exists the status reads are zero and the actions do nothing.
class CycleStream {
 public:
  virtual ~CycleStream() = default;

  virtual uint32_t statusBits() const = 0;
  virtual uint16_t extendedError() const = 0;
  virtual uint16_t motorStatusWord(int motor) const = 0;
  // Motors that reported an actual position since the layout was set.
  virtual uint32_t actualMask() const = 0;
  virtual double actualPosition(int motor) const = 0;
  virtual bool cardQueueEmpty() const = 0;
  virtual double spindle0Command() const = 0;
  virtual double spindle0Rpm() const = 0;

  virtual void syncPlannerPositions() = 0;
  virtual void resetStream() = 0;
  // Flags sent with the next motion packet.
  virtual void addPacketFlags(uint32_t flags) = 0;
  // The stream slot of motor follows source's (-1: its own again); a
  // mirrored slot follows it the other way (its scale negated).
  virtual void setSlotSource(int motor, int source, bool mirrored) = 0;
};

struct CyclePorts {
  CardLink& card;
  Logger& log;
  bx::platform::Clock& clock;
  CycleMachine& machine;
  CycleStream& stream;
};

}  // namespace bxtarvik
