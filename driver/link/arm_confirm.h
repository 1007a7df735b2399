#pragma once
// The arm's confirmation: one second after the card acknowledged an arm, its
// status word must show the drive on. Until a status sent after the arm has
// come in, the word still shows the drive as it was before the request, so a
// stalled card or a late period would read as a refusal; a status stream
// that has stopped for the link time-out is judged as it stands.

#include <cstdint>

namespace bxtarvik {

constexpr int64_t kArmConfirmNs = 1'000'000'000;

// What the worker has seen of the card's status since the arm.
struct ArmWatch {
  int64_t armedAtNs = 0;           // clock time of the card's acknowledgement
  uint32_t statusSerialAtArm = 0;  // the worker's status count then
};

struct StatusSeen {
  bool known = false;  // a stream worker reads the card's status
  uint32_t serial = 0;
  int64_t lastNs = 0;
  uint32_t bits = 0;
};

enum class ArmCheck : uint8_t {
  Waiting,    // too early, or no status since the arm yet
  Confirmed,  // judged: the drive is on (or nothing to judge it by)
  DriveOff,   // judged: the status does not show the drive on
};

inline ArmCheck checkArmConfirmation(const ArmWatch& watch, const StatusSeen& status, int64_t nowNs,
                                     int64_t linkTimeoutNs) {
  constexpr uint32_t kDriveOn = 0x1;
  if (nowNs <= watch.armedAtNs + kArmConfirmNs) return ArmCheck::Waiting;
  if (status.known && status.serial == watch.statusSerialAtArm && nowNs - status.lastNs <= linkTimeoutNs)
    return ArmCheck::Waiting;
  return status.known && (status.bits & kDriveOn) == 0 ? ArmCheck::DriveOff : ArmCheck::Confirmed;
}

}  // namespace bxtarvik
