#include "service/firmware_description.h"

#include <gtest/gtest.h>

#include "link/board_catalogue.h"

namespace {

using bxtarvik::FirmwareImage;

struct DescriptionCase {
  int32_t kind;
  uint8_t line;
  uint16_t board;
  uint16_t version;
  const char* dateText;
  // Day 1 is Jan 1 2025, so 1155 is 2028-02-29 (1095 + 31 + 29); with 0 and no date text the
  // description has no date.
  uint32_t buildDay;
  const char* expected;
};

TEST(FirmwareDescription, NamesLineVersionBoardDateAndKind) {
  const DescriptionCase cases[] = {
      {FirmwareImage::kPlain, 1, bxtarvik::kBoardQN70, 0x1215, "Jan 10 2025", 0,
       "Brennix firmware 1.2.15 for the QN70 (Jan 10 2025)"},
      {FirmwareImage::kPlain, 0, bxtarvik::kBoardQMX50, 0x0123, "Feb 29 2028", 0,
       "Tarvik firmware 1.23 for the QMX50 (Feb 29 2028)"},
      {FirmwareImage::kProtected, 1, bxtarvik::kBoardR56, 0x1307, "", 1155,
       "Brennix firmware 1.3.7 for the R56 / R55 (2028-02-29), protected"},
      {FirmwareImage::kProtected, 1, 0x1234, 0x1000, "", 0, "Brennix firmware 1.0.0 for the board 1234, protected"},
      {FirmwareImage::kPlain, 0, 0x00AB, 0x0105, "", 0, "Tarvik firmware 1.05 for the board 00AB"},
  };
  for (const DescriptionCase& c : cases) {
    FirmwareImage image;
    image.kind = c.kind;
    image.line = c.line;
    image.boardId = c.board;
    image.version = c.version;
    image.dateText = c.dateText;
    image.buildDay = c.buildDay;
    EXPECT_EQ(bxtarvik::describeFirmware(image), c.expected);
  }
}

}  // namespace
