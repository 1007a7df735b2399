#pragma once
// A card-run cycle on the test's own thread: a recording card, a machine and
// a stream the test sets, a log it can read and a clock that stands still.
// No controller, no worker thread, no socket.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "stream/cycle_ports.h"
#include "support/manual_clock.h"
#include "support/recording_card.h"

class BxTP;

namespace bxtest {

struct MachineDouble : public bxtarvik::CycleMachine {
  BxTP* tp = nullptr;
  bxtarvik::DriverConfig configRecord;
  std::vector<bxtarvik::MotorRecord> motors;
  bxtarvik::CardInfo card;
  uint16_t firmware = 0;
  uint16_t probeBits[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  bxtarvik::CycleSpindle spindle;
  bool isOnline = true;
  bool isArmed = true;
  bool fault = false;
  bool pcEstop = false;
  bool enableAnswers = true;
  std::vector<int> faults;       // codes of raised safety faults
  std::vector<int> scopeEvents;  // codes of recorded scope events
  std::vector<int> zeroedMotors;

  BxTP* planner() const override { return tp; }
  const bxtarvik::DriverConfig& config() const override { return configRecord; }
  const bxtarvik::MotorRecord* motorRecord(int motor) const override;
  bxtarvik::MotorRecord axisConfig(const bxtarvik::MotorRecord& record) const override { return record; }
  const bxtarvik::CardInfo& cardInfo() const override { return card; }
  uint16_t firmwareNumber() const override { return firmware; }
  uint16_t probeInputBits(int index) const override;
  bxtarvik::CycleSpindle spindle0() const override { return spindle; }
  bool online() const override { return isOnline; }
  bool armed() const override { return isArmed; }
  bool safetyFault() const override { return fault; }
  bool pcEstopActive() const override { return pcEstop; }
  void raiseSafetyFault(int code, const std::string&) override;
  void setEnableSignal(bool) override {}
  void resetUnusedAnalogOutputs() override {}
  void recordScopeEvent(uint16_t code, double, const char*) override { scopeEvents.push_back(code); }
  bool sendAxisPos(int motor, float) override;
  bool sendAxisPid(const bxtarvik::MotorRecord&, int) override { return true; }
  bool enableDrive(bool, uint16_t, int, int) override { return enableAnswers; }
  bool requestEndedByDisarm() const override { return false; }
  int32_t lastCardError() const override { return 0; }
  void clearLastCardError() override {}
};

struct StreamDouble : public bxtarvik::CycleStream {
  uint32_t status = 0;
  uint16_t extended = 0;
  uint16_t motorWords[20] = {};
  uint32_t actual = 0;
  double positions[20] = {};
  bool queueEmpty = true;
  double command = 0;
  double rpm = 0;
  uint32_t packetFlags = 0;
  int syncs = 0;
  int resets = 0;

  uint32_t statusBits() const override { return status; }
  uint16_t extendedError() const override { return extended; }
  uint16_t motorStatusWord(int motor) const override;
  uint32_t actualMask() const override { return actual; }
  double actualPosition(int motor) const override;
  bool cardQueueEmpty() const override { return queueEmpty; }
  double spindle0Command() const override { return command; }
  double spindle0Rpm() const override { return rpm; }
  void syncPlannerPositions() override { ++syncs; }
  void resetStream() override { ++resets; }
  void addPacketFlags(uint32_t flags) override { packetFlags |= flags; }
  void setSlotSource(int, int, bool) override {}
};

struct LogLine {
  int level;
  int code;
  std::string text;
};

class CycleBench {
 public:
  CycleBench();

  bxtarvik::CyclePorts ports() { return {card, log, clock, machine, stream}; }
  // Every line logged so far (waits for the log's writer).
  std::vector<LogLine> lines();
  bool logged(int code);

  ManualClock clock;
  RecordingCard card;
  MachineDouble machine;
  StreamDouble stream;

 private:
  // Before the log: its writer hands entries here until it is gone.
  std::mutex mutex_;
  std::vector<LogLine> lines_;

 public:
  bxtarvik::Logger log{"bench"};
};

}  // namespace bxtest
