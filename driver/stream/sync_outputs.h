#pragma once
// Output changes that must happen exactly when a move is reached (M62/M63
// marked on a vector by the planner). Newer cards take them inside the motion
// packet (SYNC_OUTPUTS), older ones as SET_OUTPUTS datagrams after it; an
// output that is not on the card is switched by the PC once the card reports
// the vector executed. The state below is sized once; the worker owns it.

#include <array>
#include <cstdint>

#include "wire/motion_blocks.h"

namespace bxtarvik {

struct PcSwitchedOutput {
  uint32_t vector = 0;
  void* handle = nullptr;
  double value = 0.0;
};

struct SyncOutputState {
  static constexpr int kEntriesPerPacket = 6;
  static constexpr int kCardPendingMax = 128;
  static constexpr int kPcQueue = 1024;
  static constexpr int kWarnedHandles = 64;

  // This period's changes.
  std::array<SyncOutputChange, kEntriesPerPacket> entries{};
  int entryCount = 0;
  std::array<OldFirmwareChange, 128> oldChanges{};
  int oldCount = 0;

  // Outputs the PC switches, oldest first (a ring).
  std::array<PcSwitchedOutput, kPcQueue> pc{};
  int pcFirst = 0;
  int pcCount = 0;

  std::array<void*, kWarnedHandles> warnedHandles{};
  int warnedHandleCount = 0;
  uint32_t warnedNumbers = 0;

  // What the card said.
  int cardPending = 0;
  int sentSinceStatus = 0;
  uint16_t lastRefused = 0;
  bool roomWarned = false;
  int32_t lastExecuted = 0;

  void clearPeriod() {
    entryCount = 0;
    oldCount = 0;
  }
  void clearPc() {
    pcFirst = 0;
    pcCount = 0;
  }
  // Everything back to a new layout.
  void reset() {
    clearPeriod();
    clearPc();
    warnedHandleCount = 0;
    warnedNumbers = 0;
    cardPending = 0;
    sentSinceStatus = 0;
    lastRefused = 0;
    roomWarned = false;
    lastExecuted = 0;
  }
};

}  // namespace bxtarvik
