// The firmware update job's plan: pure functions from the card's identity,
// the images and the bootloader's answers to what the job does next. The
// FirmwareUpdater runs the job.

#include "service/firmware_job.h"

#include <algorithm>
#include <cstring>

#include "link/board_catalogue.h"

namespace bxtarvik {

bool seenInBootloader(const CardIdentity& card, int64_t nowNs) {
  return card.bootloaderSeenAt != 0 && nowNs - card.bootloaderSeenAt < kBootloaderSightingNs;
}

int firmwareOffer(const CardIdentity& card, const FirmwareImage* offered, int64_t nowNs) {
  if (!card.known || offered == nullptr) return 0;
  if (seenInBootloader(card, nowNs)) return 3;
  if (card.line != 1 && offered->line == 1) return 2;
  if (card.line == offered->line && offered->version > card.firmware) return 1;
  return 0;
}

void copyField(char* field, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

FirmwareTarget planFirmwareTarget(bool armed, bool online, const std::string& sessionAddress,
                                  uint16_t sessionBoard, const CardIdentity& card) {
  FirmwareTarget target;
  if (armed) {
    target.refusal = "Disable the machine first.";
  } else if (online) {
    target.address = sessionAddress;
    target.board = sessionBoard;
  } else if (card.known) {
    target.address = card.address;
    target.board = card.boardId;
  } else {
    target.refusal = "No controller is connected.";
  }
  return target;
}

std::string unknownBoardText(const std::string& address, const std::string& error) {
  if (!error.empty()) return error + "; nothing was changed.";
  return "The controller at " + address +
         " did not say which board it is; nothing was changed. Check its network connection and run the "
         "update again.";
}

FirmwareCandidates planFromFile(FirmwareImage fileImage, uint16_t board) {
  FirmwareCandidates plan;
  if (fileImage.boardId != board) {
    char line[128];
    std::snprintf(line, sizeof line, "That file is firmware for board %04X; this controller is board %04X.",
                  static_cast<unsigned>(fileImage.boardId), static_cast<unsigned>(board));
    plan.refusal = line;
    return plan;
  }
  plan.images.push_back(std::move(fileImage));
  return plan;
}

FirmwareCandidates planFromBundle(const std::vector<FirmwareImage>& bundled, const std::string& folder,
                                  uint16_t board) {
  FirmwareCandidates plan;
  for (const FirmwareImage& image : bundled)
    if (image.boardId == board) plan.images.push_back(image);
  if (plan.images.empty()) {
    plan.refusal = "This Brennix has no firmware for the " + boardNameWithAlias(board) + " (looked in " +
                   (folder.empty() ? std::string("drivers/firmware") : folder) + ").";
  }
  return plan;
}

FirmwareChoice chooseFirmwareImage(const BootloaderInfo& info, const std::vector<FirmwareImage>& candidates) {
  FirmwareChoice choice;
  for (const FirmwareImage& candidate : candidates) {
    const std::string why = checkImageFits(info, candidate);
    if (!why.empty()) {
      if (choice.refusal.empty()) choice.refusal = why;
      continue;
    }
    if (choice.image == nullptr || candidate.version > choice.image->version) choice.image = &candidate;
  }
  return choice;
}

std::string notWrittenText(const FirmwareChoice& choice, bool restarted) {
  const std::string suffix = restarted ? " The controller was restarted on the firmware it had." : "";
  return choice.image != nullptr ? "Cancelled; nothing was changed." + suffix
                                 : "Not updated: " + choice.refusal + "." + suffix;
}

bool firmwareRunsChosen(uint16_t runningVersion, const FirmwareImage& chosen, std::string& text) {
  if (runningVersion == chosen.version) {
    text = "The controller now runs " + describeFirmware(chosen) + ".";
    return true;
  }
  text = "The controller restarted with firmware " + firmwareVersionText(runningVersion) + ", not " +
         chosen.versionText() + ". Run the update again.";
  return false;
}

}  // namespace bxtarvik
