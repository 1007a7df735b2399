#pragma once
// The records of the firmware update job that the controller keeps under its
// job mutex: what the card last said about itself, and the job block handed
// out by the firmware exports. The job itself (BxTarvikController's firmware
// members, firmware_job.cpp) runs on the stream worker thread.

#include <cstdint>
#include <string>

#include "bx_driver.h"
#include "service/firmware_image.h"

namespace bxtarvik {

// The card last identified (by the connection step, the discovery scan or the
// update job). All zero until then.
struct CardIdentity {
  bool known = false;
  bool inBootloader = false;
  std::string address;
  uint16_t boardId = 0;
  uint16_t firmware = 0;  // application version word
  uint16_t bootloaderVersion = 0;
  uint8_t line = 0;  // 1 Brennix firmware line; 0 while it waits in its bootloader
  uint32_t serial = 0;
  int64_t bootloaderSeenAt = 0;  // monotonic ns of the last sighting in its bootloader, 0 never
};

struct FirmwareJobBlock {
  bool queued = false;
  bool running = false;
  bool finished = false;  // ended, not yet collected by a poll
  std::string path;       // "" = the best fitting image of the firmware folder
  FirmwareJobStatus status{};
};

// A sighting of the card in its bootloader counts this long.
constexpr int64_t kBootloaderSightingNs = 8'000'000'000;

bool seenInBootloader(const CardIdentity& card, int64_t nowNs);

// 0 nothing on offer, 1 a newer image of the card's line, 2 a change to the
// Brennix firmware line, 3 the card waits in its bootloader.
int firmwareOffer(const CardIdentity& card, const FirmwareImage* offered, int64_t nowNs);

// Copies text into a fixed field, cut and zero-terminated.
void copyField(char* field, size_t size, const std::string& text);

}  // namespace bxtarvik
