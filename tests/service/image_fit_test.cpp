// Which image fits which card, decided from one identification: board (with
// the Q410/Q420 pairing; a bootloader that reports board 0 takes nothing,
// whatever board the update job found the card to be), bootloader state, key
// page and bootloader version.

#include <gtest/gtest.h>

#include "service/bootloader_client.h"
#include "service/firmware_job.h"

namespace bxtarvik {
namespace {

// Fields not set here keep the defaults of FirmwareImage. A key id of 0 is what the plain images
// in the table carry.
FirmwareImage image(int32_t kind, uint16_t board, uint32_t keyId = 0) {
  FirmwareImage i;
  i.kind = kind;
  i.boardId = board;
  i.keyId = keyId;
  return i;
}

// Builds the answer of a card that did respond, so a refusal in the table comes from the board,
// state, key or version and not from a missing identification.
BootloaderInfo card(uint16_t board, uint16_t bootloader, bool keyPage, uint32_t keyId = 0,
                    bool inBootloader = true) {
  BootloaderInfo info;
  info.answered = true;
  info.inBootloader = inBootloader;
  info.boardId = board;
  info.bootloaderVersion = bootloader;
  info.hasKeyPage = keyPage;
  info.keyId = keyId;
  // The two flags follow from the version, with 0x301 as the turning point. A key page at 0x300
  // makes the card take protected images only; at 0x301 the same page also lets plain images in,
  // which the last two rows of the table compare.
  info.protectedOnly = keyPage && bootloader < 0x301;
  info.noReadBack = bootloader >= 0x301;
  return info;
}

TEST(ImageFit, Table) {
  const int32_t plain = FirmwareImage::kPlain, prot = FirmwareImage::kProtected;
  struct Case {
    const char* what;
    BootloaderInfo info;
    FirmwareImage image;
    std::string refusal;
  } cases[] = {
      {"plain image, plain card", card(0x5A10, 0x102, false), image(plain, 0x5A10), ""},
      {"no image", card(0x5A10, 0x102, false), image(FirmwareImage::kNone, 0x5A10), "not a firmware image"},
      {"other board", card(0x5A10, 0x102, false), image(plain, 0x5E70),
       "the file is for board 5E70, this controller is board 5A10"},
      {"Q420 image on a Q410", card(0x5B10, 0x102, false), image(plain, 0x5B20), ""},
      {"Q410 image on a Q420", card(0x5B20, 0x102, false), image(plain, 0x5B10),
       "the file is for board 5B10, this controller is board 5B20"},
      {"a bootloader that names no board", card(0, 0x300, false), image(plain, 0x5A10),
       "the file is for board 5A10, this controller is board 0000"},
      {"a protected image, no board named", card(0, 0x301, true, 7), image(prot, 0x5A10, 7),
       "the file is for board 5A10, this controller is board 0000"},
      {"application running", card(0x5A10, 0x102, false, 0, false), image(plain, 0x5A10),
       "the controller is not in its bootloader"},
      {"protected on a card without key page", card(0x5A10, 0x301, false), image(prot, 0x5A10, 7),
       "this controller's bootloader cannot take protected firmware"},
      {"protected for another key", card(0x5A10, 0x301, true, 8), image(prot, 0x5A10, 7),
       "the protected firmware was made for another controller key"},
      {"protected for this key", card(0x5A10, 0x300, true, 7), image(prot, 0x5A10, 7), ""},
      {"plain on key page 0x300", card(0x5A10, 0x300, true, 7), image(plain, 0x5A10),
       "this controller takes protected firmware only"},
      {"plain on key page 0x301", card(0x5A10, 0x301, true, 7), image(plain, 0x5A10), ""},
  };
  // An empty refusal means the image fits. Each row goes through the direct check and then through
  // the job's choice, and both must give the same text.
  for (const Case& c : cases) {
    EXPECT_EQ(checkImageFits(c.info, c.image), c.refusal) << c.what;
    // As the update job chooses on a card it found to be the image's board:
    // what the job knew never stands in for what the bootloader says.
    const FirmwareChoice choice = chooseFirmwareImage(c.info, planFromFile(c.image, c.image.boardId).images);
    EXPECT_EQ(choice.refusal, c.refusal) << c.what << ", chosen by the job";
    // The choice carries an image exactly when it carries no refusal, so a caller may test either
    // one.
    EXPECT_EQ(choice.image != nullptr, c.refusal.empty()) << c.what << ", chosen by the job";
  }
}

// Codes around 112-120 and around 22023-22028 are two numberings of the same kind of failure. The
// pairs are not a fixed distance apart: 22025 matches 112 (21913 apart) but 22028 matches 119
// (21909 apart), so the second family can't be mapped by one subtraction.
TEST(ImageFit, RefusalTextsOfBothFamilies) {
  EXPECT_EQ(bootloaderErrorText(120), "a packet arrived out of order");
  EXPECT_EQ(bootloaderErrorText(22025), bootloaderErrorText(112));
  EXPECT_EQ(bootloaderErrorText(22028), bootloaderErrorText(119));
  EXPECT_EQ(bootloaderErrorText(22023),
            "the signature check failed: not signed by Ferrowyn, or changed on the way");
  // Values beside and between the known codes must fall back to the general text, as must negative
  // ones and the largest 32-bit value.
  for (const int64_t code : {-1LL, 0LL, 113LL, 118LL, 152LL, 22016LL, 22024LL, 22029LL, 4294967295LL})
    EXPECT_EQ(bootloaderErrorText(code), "bootloader error") << code;
}

}  // namespace
}  // namespace bxtarvik
