/*
 * Lets one object stand for both the machine and the stream interface of the cycles, so that they
 * call those interfaces and not the controller's own methods. A cycle is given the bundle from
 * ports() and calls back through it. The adapter keeps no state beyond a reference to the
 * controller, so an answer describes the moment of the call.
 */
#pragma once
// The controller as its card-run cycles see it: the machine side answered by
// the controller, the stream side by its stream worker (when there is one).

#include "stream/cycle_ports.h"

namespace bxtarvik {

class BxTarvikController;

class ControllerCyclePorts final : public CycleMachine, public CycleStream {
 public:
  explicit ControllerCyclePorts(BxTarvikController& controller) : controller_(controller) {}

  // Only references are taken: the controller may still be under construction.
  CyclePorts ports();

  BxTP* planner() const override;
  const DriverConfig& config() const override;
  const MotorRecord* motorRecord(int motor) const override;
  MotorRecord axisConfig(const MotorRecord& record) const override;
  const CardInfo& cardInfo() const override;
  uint16_t firmwareNumber() const override;
  uint16_t probeInputBits(int index) const override;
  CycleSpindle spindle0() const override;
  bool online() const override;
  bool armed() const override;
  bool safetyFault() const override;
  bool pcEstopActive() const override;
  void raiseSafetyFault(int code, const std::string& cause) override;
  void setEnableSignal(bool on) override;
  void resetUnusedAnalogOutputs() override;
  void recordScopeEvent(uint16_t code, double value, const char* text) override;
  bool sendAxisPos(int motor, float position) override;
  bool sendAxisPid(const MotorRecord& record, int timeoutMs) override;
  bool enableDrive(bool arm, uint16_t motorMask, int timeoutMs, int tries) override;
  bool requestEndedByDisarm() const override;
  int32_t lastCardError() const override;
  void clearLastCardError() override;

  // The methods from here on go through the stream worker and also work without one: reads fall
  // back to zero, or to true for cardQueueEmpty(), and commands are dropped without a sign to the
  // caller.
  uint32_t statusBits() const override;
  uint16_t extendedError() const override;
  uint16_t motorStatusWord(int motor) const override;
  uint32_t actualMask() const override;
  double actualPosition(int motor) const override;
  bool cardQueueEmpty() const override;
  double spindle0Command() const override;
  double spindle0Rpm() const override;
  void syncPlannerPositions() override;
  void resetStream() override;
  void addPacketFlags(uint32_t flags) override;
  void setSlotSource(int motor, int source, bool mirrored) override;

 private:
  // Not owned. The controller must outlive this adapter and the bundles taken from it.
  BxTarvikController& controller_;
};

}  // namespace bxtarvik
