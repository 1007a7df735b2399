// The firmware job's plan, from records alone: which card it updates, which
// images may go to it, the one its bootloader takes, and the texts of the
// job's ends. Nothing here sends; the exchange itself runs against the
// simulated card in the peer suite.

#include <gtest/gtest.h>

#include "link/board_catalogue.h"
#include "service/firmware_job.h"

namespace bxtarvik {
namespace {

// Sets only the fields given here; the others, line among them, keep their defaults, so a test
// that depends on the line must set it itself.
FirmwareImage planImage(uint16_t board, uint16_t version, int32_t kind = FirmwareImage::kPlain) {
  FirmwareImage image;
  image.kind = kind;
  image.boardId = board;
  image.version = version;
  return image;
}

// The remembered card and the card in session differ in both address and board, so each expected
// pair shows which source was used. The armed row is also online with a known card, which proves
// that being armed refuses the job before any target is picked.
TEST(FirmwarePlan, TheTargetIsTheCardInSessionElseTheLastIdentified) {
  CardIdentity seen;
  seen.known = true;
  seen.address = "10.77.0.9";
  seen.boardId = kBoardQ410;
  struct Case {
    const char* what;
    bool armed, online;
    CardIdentity card;
    std::string address;
    uint16_t board;
    std::string refusal;
  };
  const Case cases[] = {
      {"armed", true, true, seen, "", 0, "Disable the machine first."},
      {"in session", false, true, seen, "10.77.0.2", kBoardQ310, ""},
      {"offline, identified before", false, false, seen, "10.77.0.9", kBoardQ410, ""},
      {"offline, never identified", false, false, CardIdentity{}, "", 0, "No controller is connected."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FirmwareTarget t = planFirmwareTarget(c.armed, c.online, "10.77.0.2", kBoardQ310, c.card);
    EXPECT_EQ(t.address, c.address);
    EXPECT_EQ(t.board, c.board);
    EXPECT_EQ(t.refusal, c.refusal);
  }
  EXPECT_EQ(
      unknownBoardText("10.77.0.2", ""),
      "The controller at 10.77.0.2 did not say which board it is; nothing was changed. Check its network "
      "connection and run the update again.");
  // A reason passed in replaces the whole standard sentence, including the advice to check the
  // network; only the assurance that nothing was changed remains.
  EXPECT_EQ(unknownBoardText("10.77.0.2", "no socket"), "no socket; nothing was changed.");
}

TEST(FirmwarePlan, CandidatesAreTheNamedFileOrTheBundledImagesOfTheBoard) {
  // A named file is checked against the board alone: the same version 0x1101 is refused for one
  // board and accepted below for the other.
  const FirmwareCandidates wrongFile = planFromFile(planImage(kBoardQ420, 0x1101), kBoardQ310);
  EXPECT_TRUE(wrongFile.images.empty());
  EXPECT_EQ(wrongFile.refusal, "That file is firmware for board 5B20; this controller is board 5A10.");
  const FirmwareCandidates file = planFromFile(planImage(kBoardQ310, 0x1101), kBoardQ310);
  ASSERT_EQ(file.images.size(), 1u);
  EXPECT_TRUE(file.refusal.empty());

  const std::vector<FirmwareImage> bundled = {planImage(kBoardQ310, 0x1101), planImage(kBoardQ410, 0x1102),
                                              planImage(kBoardQ310, 0x1103)};
  const FirmwareCandidates mine = planFromBundle(bundled, "/opt/fw", kBoardQ310);
  // Filtering by board keeps the bundle's order: the Q410 image in the middle drops out, so the
  // third bundled image becomes the second candidate.
  ASSERT_EQ(mine.images.size(), 2u);
  EXPECT_EQ(mine.images[1].version, 0x1103);
  const FirmwareCandidates none = planFromBundle(bundled, "", kBoardQ420);
  EXPECT_TRUE(none.images.empty());
  EXPECT_EQ(none.refusal, "This Brennix has no firmware for the " + boardNameWithAlias(kBoardQ420) +
                              " (looked in drivers/firmware).");
}

// The candidates are ordered so that simple shortcuts fail: the first image is not the newest that
// fits, and the highest version, 0x1105, is protected and must be passed over for 0x1103.
TEST(FirmwarePlan, TheBootloaderTakesTheNewestFittingImage) {
  BootloaderInfo bootloader;
  bootloader.answered = true;
  bootloader.inBootloader = true;
  bootloader.boardId = kBoardQ310;
  bootloader.protectedOnly = false;
  const std::vector<FirmwareImage> candidates = {planImage(kBoardQ310, 0x1101),
                                                 planImage(kBoardQ310, 0x1105, FirmwareImage::kProtected),
                                                 planImage(kBoardQ310, 0x1103)};
  // The protected image needs a key page this bootloader does not have.
  const FirmwareChoice choice = chooseFirmwareImage(bootloader, candidates);
  ASSERT_NE(choice.image, nullptr);
  EXPECT_EQ(choice.image->version, 0x1103);
  // An image was found here, so the text reports a cancelled job; the refusal further down has no
  // image and names the reason instead.
  EXPECT_EQ(notWrittenText(choice, false), "Cancelled; nothing was changed.");

  BootloaderInfo protectedOnly = bootloader;
  protectedOnly.protectedOnly = true;
  const std::vector<FirmwareImage> plain = {planImage(kBoardQ310, 0x1101)};
  const FirmwareChoice refused = chooseFirmwareImage(protectedOnly, plain);
  EXPECT_EQ(refused.image, nullptr);
  // Passing true goes with the closing sentence about the restart, which the cancelled case with
  // false does not have.
  EXPECT_EQ(notWrittenText(refused, true),
            "Not updated: this controller takes protected firmware only. The controller was restarted on the "
            "firmware it had.");
}

// Versions print one hex digit per part without the leading zero, so 0x1101 reads 1.1.1 and 0x1103
// reads 1.1.3. The function fills text on success as well as on failure.
TEST(FirmwarePlan, TheJobSucceedsOnlyWhenTheCardRunsTheWrittenVersion) {
  const FirmwareImage written = planImage(kBoardQ310, 0x1103);
  std::string text;
  EXPECT_FALSE(firmwareRunsChosen(0x1101, written, text));
  EXPECT_EQ(text, "The controller restarted with firmware 1.1.1, not 1.1.3. Run the update again.");
  EXPECT_TRUE(firmwareRunsChosen(0x1103, written, text));
  // Only the opening words are compared, so the rest of the success text can change without
  // breaking this test.
  EXPECT_EQ(text.rfind("The controller now runs ", 0), 0u);
}

// What is on offer for the card last identified: a sighting in its
// bootloader counts for 8 s, then the offer goes by line and version.
TEST(FirmwarePlan, TheOfferFollowsTheCardAndItsBootloaderSighting) {
  // This is 50 s in nanoseconds, the unit of kBootloaderSightingNs and of the now column.
  const int64_t seenAt = 50'000'000'000;
  CardIdentity card;
  card.known = true;
  card.boardId = kBoardQ310;
  card.line = 1;
  card.firmware = 0x1101;
  card.bootloaderSeenAt = seenAt;
  const FirmwareImage newer = planImage(kBoardQ310, 0x1103);
  FirmwareImage otherLine = planImage(kBoardQ310, 0x0750);
  otherLine.line = 0;
  FirmwareImage brennixLine = planImage(kBoardQ310, 0x1101);
  brennixLine.line = 1;
  FirmwareImage newerLine1 = newer;
  newerLine1.line = 1;
  CardIdentity tarvikLine = card;
  tarvikLine.line = 0;
  // With now at 50 s, a sighting at 0 is far older than 8 s, so this card's row tests the line
  // rule and not the bootloader's result of 3.
  tarvikLine.bootloaderSeenAt = 0;
  CardIdentity unknown;
  struct Case {
    const char* what;
    const CardIdentity& card;
    const FirmwareImage* offered;
    int64_t now;
    int offer;
  };
  // The window is half open: 1 ns before its end the sighting still decides, and at exactly 8 s
  // the comparison of line and version takes over. Changing line works one way in these rows: from
  // 0 to 1 is offered, from 1 to 0 is not.
  const Case cases[] = {
      {"sighted just now", card, &newerLine1, seenAt, 3},
      {"sighted 8 s less 1 ns ago", card, &newerLine1, seenAt + kBootloaderSightingNs - 1, 3},
      {"sighted 8 s ago: a newer image of its line", card, &newerLine1, seenAt + kBootloaderSightingNs, 1},
      {"the same version", card, &brennixLine, seenAt + kBootloaderSightingNs, 0},
      {"an image of the other line", card, &otherLine, seenAt + kBootloaderSightingNs, 0},
      {"a change to the Brennix line", tarvikLine, &brennixLine, seenAt, 2},
      {"nothing bundled", card, nullptr, seenAt, 0},
      {"no card identified", unknown, &newerLine1, seenAt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(firmwareOffer(c.card, c.offered, c.now), c.offer);
  }
}

}  // namespace
}  // namespace bxtarvik
