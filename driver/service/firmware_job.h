#pragma once
// The records of the firmware update job that FirmwareUpdater keeps under its
// mutex: what the card last said about itself, and the job block handed out
// by the firmware exports. The job itself runs on the stream worker thread.

#include <cstdint>
#include <string>
#include <vector>

#include "bx_driver.h"
#include "service/bootloader_client.h"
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

// The job's state as FirmwareJobStatus.state carries it to the host.
enum class FirmwareJobState : int32_t {
  Idle = 0,
  Running = 1,  // queued or running
  Succeeded = 2,
  Failed = 3,
};

// Where the job block is in its life: a host thread queues it, the worker
// runs it, a poll collects the finished job and the block is free again.
enum class FirmwareJobPhase : uint8_t {
  Free,
  Queued,
  Running,
  Finished,  // ended, not yet collected by a poll
};

struct FirmwareJobBlock {
  FirmwareJobPhase phase = FirmwareJobPhase::Free;
  std::string path;  // "" = the best fitting image of the firmware folder
  FirmwareJobStatus status{};
};

// A sighting of the card in its bootloader counts this long.
constexpr int64_t kBootloaderSightingNs = 8'000'000'000;

bool seenInBootloader(const CardIdentity& card, int64_t nowNs);

// 0 nothing on offer, 1 a newer image of the card's line, 2 a change to the
// Brennix firmware line, 3 the card waits in its bootloader.
int firmwareOffer(const CardIdentity& card, const FirmwareImage* offered, int64_t nowNs);

// The job's plan, worked out from records before anything is sent: which card
// it updates, the images that may go to it, the one the card's bootloader
// takes, and the texts of its ends. A non-empty refusal sends nothing (or,
// after the bootloader was entered, nothing more than the restart).

// The card a job updates: the one in session (its address and board, 0 when
// it never said), else the card last identified.
struct FirmwareTarget {
  std::string address;
  uint16_t board = 0;
  std::string refusal;
};
FirmwareTarget planFirmwareTarget(bool armed, bool online, const std::string& sessionAddress,
                                  uint16_t sessionBoard, const CardIdentity& card);
// The refusal when a card in session did not say which board it is; error is
// the job socket's own failure, "" when it opened.
std::string unknownBoardText(const std::string& address, const std::string& error);

// The images that may go to a card of board: the file the host named (read
// into fileImage), or every bundled image of that board.
struct FirmwareCandidates {
  std::vector<FirmwareImage> images;
  std::string refusal;
};
FirmwareCandidates planFromFile(FirmwareImage fileImage, uint16_t board);
FirmwareCandidates planFromBundle(const std::vector<FirmwareImage>& bundled, const std::string& folder,
                                  uint16_t board);

// The newest candidate the card's bootloader takes, else the first reason a
// candidate did not fit.
struct FirmwareChoice {
  const FirmwareImage* image = nullptr;
  std::string refusal;
};
FirmwareChoice chooseFirmwareImage(const BootloaderInfo& info, const std::vector<FirmwareImage>& candidates);
// The end when nothing is written: no image fits, or the job was cancelled;
// restarted says the card went back to the firmware it had.
std::string notWrittenText(const FirmwareChoice& choice, bool restarted);
// The end after the write, from what the card runs after its restart.
bool firmwareRunsChosen(uint16_t runningVersion, const FirmwareImage& chosen, std::string& text);

// Copies text into a fixed field, cut and zero-terminated.
void copyField(char* field, size_t size, const std::string& text);

}  // namespace bxtarvik
