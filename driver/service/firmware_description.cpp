#include "service/firmware_description.h"

#include <cstdio>

#include "link/board_catalogue.h"
#include "service/firmware_version.h"

namespace bxtarvik {

std::string describeFirmware(const FirmwareImage& image) {
  std::string text = image.line == 1 ? "Brennix firmware " : "Tarvik firmware ";
  text += image.versionText() + " for the ";
  const std::string board = boardNameWithAlias(image.boardId);
  if (board.empty()) {
    // Boards the catalogue does not know still get a name the user can quote.
    char buf[16];
    std::snprintf(buf, sizeof buf, "board %04X", static_cast<unsigned>(image.boardId));
    text += buf;
  } else {
    text += board;
  }
  if (!image.dateText.empty()) {
    text += " (" + image.dateText + ")";
  } else if (image.buildDay != 0) {
    text += " (" + firmwareDateText(image.buildDay) + ")";
  }
  if (image.kind == FirmwareImage::kProtected) text += ", protected";
  return text;
}

}  // namespace bxtarvik
