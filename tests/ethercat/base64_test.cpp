/*
 * Checks decodeBase64 from both sides: what well-formed text decodes to, and which Base64Error
 * message malformed text raises. The fixed texts pin known results by hand, while the round trip
 * feeds the output of bxtest::encodeBase64 back into the decoder to reach bytes and lengths the
 * fixed texts leave out.
 */
#include "ethercat/base64.h"

#include <gtest/gtest.h>

#include "support/ecat_config_writer.h"

namespace bxtarvik {
namespace {

TEST(DecodeBase64, DecodesGroupsAndPadding) {
  EXPECT_EQ(decodeBase64("QUJD"), "ABC");
  EXPECT_EQ(decodeBase64("QUI="), "AB");
  EXPECT_EQ(decodeBase64("QQ=="), "A");
  EXPECT_EQ(decodeBase64(""), "");
  EXPECT_EQ(decodeBase64("QUJDRA=="), "ABCD");
}

TEST(DecodeBase64, RefusesMalformedTextWithItsMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The size is judged before the characters: "QUJD\nQUJD" has 9 characters and reports its size,
  // while "QU\nJ" has 4 and gets as far as the line break.
  const Case cases[] = {
      {"QQ=", "Invalid base64 encoded data - Size not divisible by 4"},
      {"QUJDR", "Invalid base64 encoded data - Size not divisible by 4"},
      {"Q===", "Invalid base64 encoded data - Found more than 2 padding signs"},
      {"QU I", "Invalid base64 encoded data - Invalid character"},
      {"QUJD\nQUJD", "Invalid base64 encoded data - Size not divisible by 4"},
      {"QU\nJ", "Invalid base64 encoded data - Invalid character"},
      {"Q=JD", "Invalid base64 encoded data - Invalid character"},  // '=' inside a full group
      {"QUJDQ=I=", "Invalid base64 encoded data - Invalid character"},
      {"QUJ-", "Invalid base64 encoded data - Invalid character"},  // URL alphabet
  };
  for (const Case& c : cases) {
    try {
      decodeBase64(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Base64Error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(DecodeBase64, RoundTripsEveryByteAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= 7; ++n) {
    // The slice ends before index 250, so n = 7 gives the bytes 243 to 249. These are negative
    // where char is signed, and the lengths 0 to 7 cover no, one and two padding signs.
    EXPECT_EQ(decodeBase64(bxtest::encodeBase64(bytes.substr(250 - n, n))), bytes.substr(250 - n, n)) << n;
  }
  EXPECT_EQ(decodeBase64(bxtest::encodeBase64(bytes)), bytes);
}

}  // namespace
}  // namespace bxtarvik
