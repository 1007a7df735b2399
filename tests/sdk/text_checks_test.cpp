// The SDK's checks of outside texts: controller addresses, version numbers,
// and the rewrite of driver texts.

#include <gtest/gtest.h>

#include "sdk/events.h"
#include "sdk/line_split.h"
#include "sdk/text_checks.h"

namespace {

using bx::sdk::is_ip_text;
using bx::sdk::parse_version;
using bx::sdk::version_older;

TEST(SdkIpText, FourFieldsOfOneToThreeDigitsUpTo255) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Each field is held to three digits as well as to 255: 0192 is refused though its value is 192,
  // while 001 and 020 pass. 4294967488 is 2^32 + 192, so a 32-bit sum that wrapped would take it
  // for 192.
  const Case cases[] = {
      {"192.168.1.20", true},    {"0.0.0.0", true},           {"255.255.255.255", true},
      {"192.168.001.020", true}, {"192.168.1.256", false},    {"192.168.1", false},
      {"192.168.1.20 ", false},  {" 192.168.1.20", false},    {"+192.168.1.20", false},
      {"192.168.1.+20", false},  {"192.168..20", false},      {"192.168.1.20.", false},
      {"192.168.1.20.5", false}, {"4294967488.0.0.1", false}, {"1920.168.1.2", false},
      {"0192.168.1.2", false},   {"192.168.1.2x", false},     {"", false},
      {"a.b.c.d", false},        {"192,168,1,20", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ip_text(c.text), c.ok) << '"' << c.text << '"';
}

TEST(SdkVersionText, ReadLikeThreeIntegerFields) {
  struct Case {
    const char* text;
    bool ok;
    std::array<int, 3> v;
  };
  // A field may start with blanks or a sign, and text after the third number is ignored, so
  // 0.18.0-beta reads as 0.18.0. A number too big for an int is clamped to 2147483647. Fewer than
  // three fields, or a field without digits, gives no value.
  const Case cases[] = {
      {"0.18.0", true, {0, 18, 0}},  {"9.0.0", true, {9, 0, 0}},
      {" 1. 2. 3", true, {1, 2, 3}}, {"0.18.0-beta", true, {0, 18, 0}},
      {"-1.+2.3", true, {-1, 2, 3}}, {"99999999999.0.1", true, {2147483647, 0, 1}},
      {"0.18", false, {}},           {"", false, {}},
      {"v0.18.0", false, {}},        {"0..18.0", false, {}},
      {"1.2.x", false, {}},
  };
  for (const Case& c : cases) {
    const auto v = parse_version(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << '"' << c.text << '"';
    // A refused text has no value to dereference; v in its table row is only a filler.
    if (v) {
      EXPECT_EQ(*v, c.v) << c.text;
    }
  }
}

TEST(SdkVersionText, OlderComparesMajorThenMinorThenPatch) {
  struct Case {
    std::array<int, 3> a, b;
    bool older;
  };
  // The first field that differs decides, so 1.0.0 is not older than 0.99.99. Equal versions are
  // not older either.
  const Case cases[] = {
      {{0, 18, 0}, {9, 0, 0}, true},  {{0, 18, 0}, {0, 18, 0}, false}, {{0, 18, 0}, {0, 17, 9}, false},
      {{0, 18, 0}, {0, 18, 1}, true}, {{1, 0, 0}, {0, 99, 99}, false}, {{0, 19, 0}, {0, 18, 5}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version_older(c.a, c.b), c.older)
        << c.a[0] << '.' << c.a[1] << '.' << c.a[2] << " vs " << c.b[0] << '.' << c.b[1] << '.' << c.b[2];
  }
}

TEST(SdkDriverText, TheFirmwareMenuPathIsReplacedEverywhere) {
  const std::string path = "Config > Driver Config > Controller > Controller Firmware";
  EXPECT_EQ(rewrite_driver_message("Update the firmware in " + path + "."),
            "Update the firmware in FRW Device Manager.");
  EXPECT_EQ(rewrite_driver_message(path + " or " + path), "FRW Device Manager or FRW Device Manager");
  // Only the whole path is replaced; its first two steps alone stay as they are.
  EXPECT_EQ(rewrite_driver_message("Config > Driver Config"), "Config > Driver Config");
  EXPECT_EQ(rewrite_driver_message(""), "");
}

TEST(SdkMessageRing, KeepsTheNewest256OldestFirst) {
  BxSdkMessageRing ring;
  // 300 pushes into 256 places drop the oldest 44, so the first pop gives 45, with level 45 % 3 =
  // 0.
  for (int i = 1; i <= 300; ++i) ring.push(i % 3, std::to_string(i));
  EXPECT_EQ(ring.size(), 256u);
  BxSdkMessage m;
  ASSERT_TRUE(ring.pop(m));
  EXPECT_EQ(m.text, "45");
  EXPECT_EQ(m.level, 0);
  // 46 to 300 are the other 255 messages, in the order they were pushed.
  for (int i = 46; i <= 300; ++i) {
    ASSERT_TRUE(ring.pop(m));
    ASSERT_EQ(m.text, std::to_string(i));
  }
  EXPECT_FALSE(ring.pop(m));
  // A ring that has overflowed and been emptied still takes and gives messages.
  ring.push(2, "after");
  ASSERT_TRUE(ring.pop(m));
  EXPECT_EQ(m.text, "after");
  EXPECT_EQ(m.level, 2);
}

}  // namespace

namespace {

TEST(SdkLineSplit, LineFeedsSplitBlankPiecesDropLinesStayWhole) {
  using bx::sdk::split_stream_text;
  using V = std::vector<std::string>;
  EXPECT_EQ(split_stream_text("G0 X1\r\nG0 Y1\r\n\n   \n"), (V{"G0 X1", "G0 Y1"}));
  EXPECT_EQ(split_stream_text("G0 X2"), (V{"G0 X2"}));
  EXPECT_EQ(split_stream_text("  G1 X1  (note)\r\r\n"), (V{"  G1 X1  (note)\r"}));  // one CR goes
  // A piece made of blanks alone is dropped, even the last one, which no line feed ends.
  EXPECT_EQ(split_stream_text("\t\r\n\r\n \t "), V{});
  EXPECT_EQ(split_stream_text(""), V{});
  EXPECT_EQ(split_stream_text("\n\nM2\n"), (V{"M2"}));
  // A carriage return inside a line does not split it.
  EXPECT_EQ(split_stream_text("a\rb\nc"), (V{"a\rb", "c"}));
}

}  // namespace
