#pragma once
// THC's ports without a controller: the settings are the double's own, what
// reaches the card and the log is recorded, the drive's state and the stream
// worker's queue are fields the test sets. Header only, so that fuzz targets
// need not link the test support.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/driver_config.h"
#include "process/thc_ports.h"
#include "support/recording_card.h"
#include "wire/cycle_messages.h"

namespace bxtest {

struct RecordedLine {
  int code = 0;
  std::string text;
};

struct RecordedScopeEvent {
  uint16_t code = 0;
  std::string text;
};

class ThcPortsDouble final : public bxtarvik::ThcPorts {
 public:
  const bxtarvik::DriverConfig& config() const override { return settings; }
  bxtarvik::DriverConfig& mutableConfig() override { return settings; }
  BxTP* planner() const override { return plannerHandle; }
  BxIO* io() const override { return ioHandle; }
  bxtarvik::CardLink& card() override { return cardLink; }
  void logInfo(const std::string& text) override { lines.push_back({0, text}); }
  void logError(int code, const std::string& text) override { lines.push_back({code, text}); }
  void recordScopeEvent(uint16_t code, double value, const char* text) override {
    scopeEvents.push_back({code, text != nullptr ? text : ""});
    if (scopeEventSink) scopeEventSink(code, value, text);
  }
  bool armed() const override { return driveArmed; }
  bool safetyFault() const override { return faulted; }
  bool streamRunning() const override { return workerRuns; }
  // The card-run cycles' abort: ABORT_SEQ to every motor.
  void abortCardSequences() override {
    uint8_t message[bxtarvik::kShortCommandBytes];
    bxtarvik::encodeAbortSequence(bxtarvik::kEveryMotor, message);
    cardLink.sendToCard(message, sizeof message);
  }

  bool hasLine(int code, const std::string& part) const {
    for (const RecordedLine& l : lines)
      if (l.code == code && l.text.find(part) != std::string::npos) return true;
    return false;
  }

  bxtarvik::DriverConfig settings;
  BxTP* plannerHandle = nullptr;
  BxIO* ioHandle = nullptr;
  RecordingCard cardLink;
  std::vector<RecordedLine> lines;
  std::vector<RecordedScopeEvent> scopeEvents;
  // Also hands each scope event on, e.g. to a scope under test.
  std::function<void(uint16_t code, double value, const char* text)> scopeEventSink;
  bool driveArmed = true;
  bool faulted = false;
  bool workerRuns = false;
};

// The stream worker's queue and motor status words as fields.
class ThcStreamDouble final : public bxtarvik::ThcStream {
 public:
  bool queueEmpty() const override { return fifoVectors == 0 && cmdLevel == 0; }
  uint16_t motorStatus(int motor) const override {
    return motor >= 0 && motor < static_cast<int>(statusWord.size()) ? statusWord[static_cast<size_t>(motor)]
                                                                     : 0;
  }
  void syncPlannerPositions() override { ++syncs; }
  void addPacketFlags(uint32_t flags) override { packetFlags |= flags; }

  int32_t fifoVectors = 0;
  int32_t cmdLevel = 0;
  std::array<uint16_t, 32> statusWord{};
  int syncs = 0;
  uint32_t packetFlags = 0;
};

}  // namespace bxtest
