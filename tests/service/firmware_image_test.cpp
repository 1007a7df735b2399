/*
 * Checks how the bytes of a firmware file become a FirmwareImage or an error text. Plain images
 * are 160 bytes followed by a scrambled payload whose tags give board, version, date and key;
 * protected ones are described by their header. The tests build files from a spec with the writer
 * helpers, change one property at a time, and pass the bytes to validateFirmwareImage, or through
 * a real file to readFirmwareFile. Writer and reader have to use the same FirmwareKeys, or the
 * tags cannot be found.
 */
#include "service/firmware_image.h"

#include <gtest/gtest.h>

#include <random>

#include "support/firmware_image_writer.h"
#include "support/temp_dir.h"

namespace bxtarvik {
namespace {

using bxtest::PlainImageSpec;
using bxtest::ProtectedImageSpec;

std::string plainFile(const PlainImageSpec& spec) {
  return bxtest::plainFirmwareImage(spec, builtInFirmwareKeys()).file;
}

// Applies one change to a default spec, so a table row shows just what makes its file special. A
// lambda without captures converts to the function pointer.
PlainImageSpec plainSpec(void (*change)(PlainImageSpec&)) {
  PlainImageSpec spec;
  change(spec);
  return spec;
}

// The size in the header and the real payload size are separate arguments so that a case can make
// them disagree, as with 4096 and 4100.
ProtectedImageSpec protectedSpec(uint32_t headerSize, std::size_t payloadSize, uint16_t format = 1) {
  ProtectedImageSpec spec;
  spec.headerPayloadSize = headerSize;
  spec.payloadSize = payloadSize;
  spec.format = format;
  return spec;
}

// A refusal must give the exact text and also reset the image, so that a caller cannot go on with
// fields from an earlier one.
TEST(FirmwareImage, BadFilesAreRefusedWithTheirText) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Sizes sit right at the limits: 160 bytes is too short, while 164 gets as far as the tag
  // search. 450004 is a multiple of 4 and so tests the maximum alone. Jan 9 2025 is the day before
  // the date used by the accepted images, and Jun 6 2047 is day 8192, one past the last allowed;
  // the padded date shows that the message trims blanks.
  const Case cases[] = {
      {"160 bytes", std::string(160, 'x'), "the file is too short to be Tarvik firmware"},
      {"empty", "", "the file is too short to be Tarvik firmware"},
      {"164-byte plain file without tags",
       plainFile(plainSpec([](PlainImageSpec& s) {
         s.line1Tag = false;
         s.dateText.reset();
         s.payloadSize = 4;
       })),
       "not a Tarvik firmware file (no revision tag)"},
      {"protected format 2", bxtest::protectedFirmwareImage(protectedSpec(4096, 4096, 2)),
       "a protected image in a format this Brennix does not know"},
      {"protected size 0", bxtest::protectedFirmwareImage(protectedSpec(0, 4)),
       "the protected image is damaged (its size does not match its header)"},
      {"protected size 450001", bxtest::protectedFirmwareImage(protectedSpec(450001, 450001)),
       "the protected image is damaged (its size does not match its header)"},
      {"protected size 450004", bxtest::protectedFirmwareImage(protectedSpec(450004, 450004)),
       "the protected image is damaged (its size does not match its header)"},
      {"protected size not a multiple of 4", bxtest::protectedFirmwareImage(protectedSpec(4095, 4095)),
       "the protected image is damaged (its size does not match its header)"},
      {"protected size mismatch", bxtest::protectedFirmwareImage(protectedSpec(4096, 4100)),
       "the protected image is damaged (its size does not match its header)"},
      {"plain size not a multiple of 4", plainFile(plainSpec([](PlainImageSpec& s) { s.payloadSize = 4097; })),
       "not a Tarvik firmware file (wrong size)"},
      {"plain payload above 450000", plainFile(plainSpec([](PlainImageSpec& s) { s.payloadSize = 450004; })),
       "not a Tarvik firmware file (wrong size)"},
      {"no revision tag", plainFile(plainSpec([](PlainImageSpec& s) { s.line1Tag = false; })),
       "not a Tarvik firmware file (no revision tag)"},
      {"7-character revision text", plainFile(plainSpec([](PlainImageSpec& s) { s.revisionText = "5E701.2"; })),
       "not a Tarvik firmware file (short revision tag)"},
      {"board 0000", plainFile(plainSpec([](PlainImageSpec& s) { s.revisionText = "00001.2.15"; })),
       "not a Tarvik firmware file (bad board in its tag)"},
      {"board 5E7G", plainFile(plainSpec([](PlainImageSpec& s) { s.revisionText = "5E7G1.2.15"; })),
       "not a Tarvik firmware file (bad board in its tag)"},
      {"board with a blank", plainFile(plainSpec([](PlainImageSpec& s) { s.revisionText = " E701.2.15"; })),
       "not a Tarvik firmware file (bad board in its tag)"},
      {"no date tag", plainFile(plainSpec([](PlainImageSpec& s) { s.dateText.reset(); })),
       "not a Tarvik firmware file (no date tag)"},
      {"date Jan 9 2025", plainFile(plainSpec([](PlainImageSpec& s) { s.dateText = "  Jan 9 2025 "; })),
       "the firmware file's date (Jan 9 2025) is not one the controller accepts"},
      {"date in lower case", plainFile(plainSpec([](PlainImageSpec& s) { s.dateText = "jan 10 2025"; })),
       "the firmware file's date (jan 10 2025) is not one the controller accepts"},
      {"date after day 8191", plainFile(plainSpec([](PlainImageSpec& s) { s.dateText = "Jun 6 2047"; })),
       "the firmware file's date (Jun 6 2047) is not one the controller accepts"},
      {"7-digit key tag for the Q410",
       plainFile(plainSpec([](PlainImageSpec& s) {
         // Board 5B10 has no built-in key to fall back on, so a key of seven digits is an error
         // here, whereas the QN70 accepts the same text and uses its own key.
         s.revisionText = "5B101.2.15";
         s.keyText = "1234567";
       })),
       "the firmware file has no programming key for its board"},
      {"key 0", plainFile(plainSpec([](PlainImageSpec& s) { s.keyText = "00000000"; })),
       "the firmware file's programming key is unreadable"},
      {"key not hexadecimal", plainFile(plainSpec([](PlainImageSpec& s) { s.keyText = "1234567X"; })),
       "the firmware file's programming key is unreadable"},
      {"unreadable version", plainFile(plainSpec([](PlainImageSpec& s) { s.revisionText = "5E701.234"; })),
       "the firmware file's version (1.234) is unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareImage image;
    // Filled with values that differ from an empty image, so the checks after the call can tell a
    // reset from fields that were left alone.
    image.kind = FirmwareImage::kPlain;
    image.boardId = 1;
    std::string error;
    EXPECT_FALSE(validateFirmwareImage(c.bytes, image, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(image.kind, FirmwareImage::kNone);
    EXPECT_EQ(image.boardId, 0);
    // The error pointer is optional; a null one must not change the verdict.
    EXPECT_FALSE(validateFirmwareImage(c.bytes, image, nullptr));
  }
}

TEST(FirmwareImage, PlainImagesGiveTheirTagsKeyAndChecksum) {
  struct Case {
    const char* name;
    PlainImageSpec spec;
    uint16_t board;
    // Digits are packed as hexadecimal: 1.2.15 is 0x1215 and 1.2.3 is 0x1203, the last part taking
    // two digits. The old form 1.23 gives 0x0123.
    uint16_t version;
    uint8_t line;
    const char* dateText;
    uint32_t day;
    uint32_t key;
  };
  const FirmwareKeys& keys = builtInFirmwareKeys();
  PlainImageSpec both;
  both.line0Tag = true;
  both.line0TagFirst = true;
  PlainImageSpec tarvik;
  tarvik.line1Tag = false;
  tarvik.line0Tag = true;
  tarvik.revisionText = "5A501.23";
  tarvik.dateText = "Feb 29 2028";
  PlainImageSpec keyed;
  keyed.revisionText = "5b101.2.3";  // the key tag repeats "5b10" as written
  // The first eight digits are the key, in either case: "89abCDEF0123" gives 0x89ABCDEF and the
  // rest is ignored.
  keyed.keyText = "89abCDEF0123";
  PlainImageSpec shortKey;
  shortKey.keyText = "1234567";
  PlainImageSpec q420;
  q420.revisionText = "5B201.0.0";
  PlainImageSpec largest;
  // The largest payload allowed, for a file of 450160 bytes.
  largest.payloadSize = 450000;
  const Case cases[] = {
      {"BRNX++ only", PlainImageSpec{}, 0x5E70, 0x1215, 1, "Jan 10 2025", 10, keys.programmingKeyQn70},
      {"PIC32++ before BRNX++", both, 0x5E70, 0x1215, 1, "Jan 10 2025", 10, keys.programmingKeyQn70},
      {"PIC32++ only, old version form", tarvik, 0x5A50, 0x0123, 0, "Feb 29 2028", 1155, keys.programmingKeyQmx50},
      {"key tag with board letters as written", keyed, 0x5B10, 0x1203, 1, "Jan 10 2025", 10, 0x89ABCDEF},
      {"7-digit key tag: the QN70 key", shortKey, 0x5E70, 0x1215, 1, "Jan 10 2025", 10, keys.programmingKeyQn70},
      {"Q420 built-in key", q420, 0x5B20, 0x1000, 1, "Jan 10 2025", 10, keys.programmingKeyQ420},
      {"450000-byte payload", largest, 0x5E70, 0x1215, 1, "Jan 10 2025", 10, keys.programmingKeyQn70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer returns the payload before scrambling along with the file, which gives the
    // checksum test a reference that does not pass through the reader.
    const auto written = bxtest::plainFirmwareImage(c.spec, keys);
    FirmwareImage image;
    std::string error;
    ASSERT_TRUE(validateFirmwareImage(written.file, image, &error)) << error;
    EXPECT_EQ(image.kind, FirmwareImage::kPlain);
    EXPECT_EQ(image.boardId, c.board);
    EXPECT_EQ(image.version, c.version);
    EXPECT_EQ(image.line, c.line);
    EXPECT_EQ(image.dateText, c.dateText);
    EXPECT_EQ(image.buildDay, c.day);
    EXPECT_EQ(image.programmingKey, c.key);
    // The checksum covers the unscrambled payload, although image.data keeps the scrambled one.
    EXPECT_EQ(image.checksum, firmwareChecksum(written.plainPayload));
    EXPECT_EQ(image.keyId, 0u);
    // The stored payload is kept, not the unscrambled copy.
    EXPECT_EQ(std::string(image.data.begin(), image.data.end()), written.file.substr(160));
    // Validation sees bytes and no file name; the path is filled in by readFirmwareFile.
    EXPECT_TRUE(image.path.empty());
  }
}

TEST(FirmwareImage, ProtectedImagesComeFromTheirHeader) {
  // The smallest and the largest payload that a header may announce.
  for (uint32_t size : {4u, 450000u}) {
    ProtectedImageSpec spec = protectedSpec(size, size);
    spec.boardId = 0x5B20;
    spec.version = 0x1307;
    spec.buildDay = 1155;
    spec.keyId = 0x01020304;
    const std::string file = bxtest::protectedFirmwareImage(spec);
    FirmwareImage image;
    std::string error;
    ASSERT_TRUE(validateFirmwareImage(file, image, &error)) << error;
    EXPECT_EQ(image.kind, FirmwareImage::kProtected);
    EXPECT_EQ(image.boardId, 0x5B20);
    EXPECT_EQ(image.version, 0x1307);
    EXPECT_EQ(image.versionText(), "1.3.7");
    EXPECT_EQ(image.buildDay, 1155u);
    EXPECT_EQ(image.keyId, 0x01020304u);
    EXPECT_EQ(image.line, 1);
    EXPECT_TRUE(image.dateText.empty());
    // The payload is not opened, so the key and the checksum stay 0 and keyId is what identifies
    // the image's key.
    EXPECT_EQ(image.programmingKey, 0u);
    EXPECT_EQ(image.checksum, 0u);
    EXPECT_EQ(std::string(image.data.begin(), image.data.end()), file);  // header included
  }
}

// Plain images need the same substitution table on both sides.
TEST(FirmwareImage, OtherKeysReadTheirOwnImagesOnly) {
  FirmwareKeys other = builtInFirmwareKeys();
  // 77 is odd, so b * 77 + 5 modulo 256 yields each byte value exactly once (0 gives 5, 1 gives
  // 82) and the table can be inverted for writing.
  for (unsigned b = 0; b < 256; ++b) other.unscrambleTable[b] = static_cast<uint8_t>((b * 77u + 5u) & 0xFF);
  other.programmingKeyQn70 = 0x11111111;
  const std::string file = bxtest::plainFirmwareImage(PlainImageSpec{}, other).file;
  FirmwareImage image;
  ASSERT_TRUE(validateFirmwareImage(file, image, nullptr, other));
  EXPECT_EQ(image.programmingKey, 0x11111111u);
  // The same bytes are refused with the built-in keys, because the other table turns the tags into
  // different text.
  EXPECT_FALSE(validateFirmwareImage(file, image, nullptr));
}

TEST(FirmwareImage, TagTextIsThePrintableRunBehindTheFirstOccurrence) {
  std::string text;
  // The literal is split after \x7f because "def" would otherwise be read as more hexadecimal
  // digits. 0x7F is not printable and ends the run, and the later "TAG" is ignored.
  EXPECT_TRUE(findImageTag(std::string("xxTAGabc\x7f" "defTAGzzz", 17), "TAG", text));
  EXPECT_EQ(text, "abc");
  // The text is cut at 40 characters, so a long printable run cannot grow it further.
  EXPECT_TRUE(findImageTag("TAG" + std::string(50, 'q'), "TAG", text));
  EXPECT_EQ(text, std::string(40, 'q'));
  // A tag at the very end is found with empty text, which differs from the case of no tag, where
  // the result is false.
  EXPECT_TRUE(findImageTag("endTAG", "TAG", text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(findImageTag("TA", "TAG", text));
}

// The checksum equals its closed form (sum of the words + n - 1); a trailing
// odd byte is not summed.
TEST(FirmwareImage, ChecksumMatchesItsClosedForm) {
  // Fixed seeds with mt19937 give the same payloads everywhere, with lengths from 0 to 4999, odd
  // ones included.
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    std::string payload(rng() % 5000, '\0');
    for (char& c : payload) c = static_cast<char>(rng());
    uint32_t sum = 0;
    const uint32_t words = static_cast<uint32_t>(payload.size() / 2);
    for (uint32_t i = 0; i < words; ++i) {
      // Words are little-endian: the bytes 34 12 make 0x1234. The casts to uint8_t keep a negative
      // char from spreading its sign into the upper bits.
      sum += static_cast<uint8_t>(payload[2 * i]) | static_cast<uint8_t>(payload[2 * i + 1]) << 8;
    }
    EXPECT_EQ(firmwareChecksum(payload), sum + words - 1) << "seed " << seed;
    // Clearing the lowest bit of the size drops an odd last byte, 4999 becoming 4998, so the byte
    // appended next is certain to be the unpaired one.
    const std::string even = payload.substr(0, payload.size() & ~std::size_t{1});
    EXPECT_EQ(firmwareChecksum(even + "\x5a"), firmwareChecksum(even)) << "seed " << seed;
  }
  // With no words the closed form is 0 + 0 - 1, which wraps to the largest 32-bit value.
  EXPECT_EQ(firmwareChecksum(""), 0xFFFFFFFFu);
}

TEST(FirmwareImage, ReadingAFileSetsItsPathOrSaysWhyNot) {
  const bxtest::TempDir dir;
  const auto good = dir.write("good.bin", plainFile(PlainImageSpec{}));
  FirmwareImage image;
  std::string error;
  ASSERT_TRUE(readFirmwareFile(good.string(), image, &error)) << error;
  EXPECT_EQ(image.path, good.string());
  const std::string missing = (dir.path() / "missing.bin").string();
  // Reuses the image that was just filled, so the empty path and kNone below show that a failed
  // read clears the earlier result.
  EXPECT_FALSE(readFirmwareFile(missing, image, &error));
  EXPECT_EQ(error, "cannot read " + missing);
  EXPECT_EQ(image.kind, FirmwareImage::kNone);
  EXPECT_TRUE(image.path.empty());
}

}  // namespace
}  // namespace bxtarvik
