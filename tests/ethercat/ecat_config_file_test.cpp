/*
 * Writes device records as EtherCAT description files, scrambled by either scheme and with or
 * without compression, and checks that loading gives the same records back. The steps in between
 * are also tested alone: inflating the body, unscrambling the text and exchanging its quarters.
 * Writer and reader must be given the same keys, because a file made with other keys is refused. A
 * round trip would not notice both sides changing together, so stored fixture files pin the
 * built-in constants.
 */
#include "ethercat/ecat_config_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "ethercat/ecat_model_reader.h"
#include "support/alloc_counter.h"
#include "support/ecat_config_writer.h"
#include "support/ecat_samples.h"
#include "support/temp_dir.h"

namespace bxtarvik {
namespace {

using bxtest::EcatScheme;

// Every constant differs from the built-in record.
EcatScrambleKeys otherKeys() {
  EcatScrambleKeys k;
  const char* marker = "Zz0Yy1Xx2Ww3Vv4Uu5Tt6Ss7Rr8Qq9";
  // The loop runs over the size of the marker field, so the literal must have at least that many
  // characters.
  for (std::size_t i = 0; i < k.marker.size(); ++i) k.marker[i] = marker[i];
  // The remainder keeps each character in 33 to 126, printable ASCII without the space: i = 3
  // gives 111 % 94 = 17, so 50. As 37 and 53 share no factor with 94, neither key repeats a
  // character within 94 places.
  for (std::size_t i = 0; i < k.olderKey.size(); ++i) k.olderKey[i] = static_cast<char>(33 + (i * 37) % 94);
  for (std::size_t i = 0; i < k.newerKey.size(); ++i) k.newerKey[i] = static_cast<char>(33 + (i * 53 + 11) % 94);
  k.byteOffset = 0xC9;
  // Each row must hold 0 to 3 once. A repeated index would copy one quarter's byte twice and lose
  // another, and the text could not be restored.
  k.quarterPermutations = {{{3, 2, 1, 0}, {2, 3, 1, 0}, {1, 0, 3, 2}, {0, 3, 1, 2}}};
  return k;
}

std::vector<EcatDevice> sampleDevices() {
  return {bxtest::ecatInputTerminal(), bxtest::ecatRichDevice(1), bxtest::ecatRichDevice(2, 3)};
}

TEST(EcatConfigFile, DescriptionsOfEitherSchemeLoadIntoTheirModel) {
  const bxtest::TempDir dir;
  const std::vector<EcatDevice> source = sampleDevices();
  const std::string json = bxtest::ecatDevicesJson(source);
  const EcatScrambleKeys other = otherKeys();
  struct KeyCase {
    const char* name;
    const EcatScrambleKeys* keys;
  };
  for (const KeyCase& k : {KeyCase{"built-in keys", &builtInEcatScrambleKeys()}, KeyCase{"other keys", &other}}) {
    for (EcatScheme scheme : {EcatScheme::kNewer, EcatScheme::kOlder}) {
      for (bool compressed : {true, false}) {
        SCOPED_TRACE(std::string(k.name) + (scheme == EcatScheme::kNewer ? ", newer" : ", older") +
                     (compressed ? ", compressed" : ", plain"));
        const auto path = dir.write("EtherCAT.config", bxtest::ecatConfigFile(json, scheme, compressed, *k.keys));
        std::vector<EcatDevice> devices;
        // The assertion ends the whole test at the first combination that fails to load; the trace
        // above names it.
        ASSERT_TRUE(loadEtherCatConfig(path.string(), devices, *k.keys));
        EXPECT_EQ(devices, source);
      }
    }
  }
  // A file scrambled with other keys is no description under the built-in ones.
  for (EcatScheme scheme : {EcatScheme::kNewer, EcatScheme::kOlder}) {
    std::vector<EcatDevice> devices;
    EXPECT_FALSE(parseEtherCatConfig(bxtest::ecatConfigFile(json, scheme, false, other), devices));
  }
}

// Written once with the built-in keys: a changed constant fails here.
TEST(EcatConfigFile, GoldenFilesLoadWithTheBuiltInKeys) {
  const std::vector<EcatDevice> expected{bxtest::ecatInputTerminal()};
  const std::string json = bxtest::read_file(bxtest::fixture("ethercat/di8.json"));
  ASSERT_FALSE(json.empty());
  // The JSON is compared without any scrambling first. If this holds and the loop below fails, the
  // cause lies in the keys or the outer layers and not in the model reader.
  EXPECT_EQ(readEcatDevices(nlohmann::json::parse(json)), expected);
  for (const char* name : {"ethercat/di8_newer_compressed.config", "ethercat/di8_older_plain.config"}) {
    std::vector<EcatDevice> devices;
    EXPECT_TRUE(loadEtherCatConfig(bxtest::fixture(name).string(), devices)) << name;
    EXPECT_EQ(devices, expected) << name;
  }
}

TEST(EcatConfigFile, QuarterExchangeTakesEachQuarterFromItsPermutation) {
  std::array<QuarterPermutation, 4> perms{{{1, 2, 3, 0}, {3, 0, 1, 2}, {0, 1, 2, 3}, {0, 1, 2, 3}}};
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"ABCDEFGHI", "CHEBGDAFI"}, Case{"ABCD", "BCDA"}, Case{"ABCDE", "BCDAE"},
                        Case{"ABC", "ABC"}, Case{"", ""}}) {
    std::string bytes = c.in;
    exchangeQuarters(bytes, perms);
    EXPECT_EQ(bytes, c.out) << c.in;
  }
}

// Texts of every length modulo 4, and shorter than one quarter each, come back
// whole through both schemes: the 1 to 3 bytes behind the quarters stay put.
TEST(EcatConfigFile, ScrambledTextsOfAnyLengthUnscrambleWhole) {
  const EcatScrambleKeys other = otherKeys();
  const std::string plain = "{\"Devices\":[]} and some more text behind it, 0123456789";
  for (const EcatScrambleKeys* keys : {&builtInEcatScrambleKeys(), &other}) {
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15, 16, 55, 56}) {
      const std::string p = plain.substr(0, n);
      const std::string newer = bxtest::scrambleEcatText(p, EcatScheme::kNewer, *keys);
      EXPECT_EQ(unscrambleMarkedText(newer, *keys), p) << n;
      // unscrambleConfigText is not told the scheme and has to find it from the text, so it is
      // given both forms. unscrambleMarkedText reads just the newer one.
      EXPECT_EQ(unscrambleConfigText(newer, *keys), p) << n;
      EXPECT_EQ(unscrambleConfigText(bxtest::scrambleEcatText(p, EcatScheme::kOlder, *keys), *keys), p) << n;
    }
  }
  // Without the marker the newer scheme has nothing to read.
  EXPECT_EQ(unscrambleMarkedText("QUJD", builtInEcatScrambleKeys()), "");
  EXPECT_EQ(unscrambleMarkedText("S07VV", builtInEcatScrambleKeys()), "");
}

TEST(EcatConfigFile, OuterLayersAcceptAndRefuseFilesAsTheyShould) {
  const EcatScrambleKeys& keys = builtInEcatScrambleKeys();
  const std::vector<EcatDevice> terminal{bxtest::ecatInputTerminal()};
  const std::string json = bxtest::ecatDevicesJson(terminal);
  const std::string text = bxtest::scrambleEcatText(json, EcatScheme::kNewer, keys);
  const std::string older = bxtest::scrambleEcatText(json, EcatScheme::kOlder, keys);
  const auto scrambled = [&](const std::string& plain) {
    return bxtest::scrambleEcatText(plain, EcatScheme::kNewer, keys);
  };
  std::string truncated = bxtest::compressEcatBody(text);
  // Cutting at the end leaves the length in front intact, so the failure comes from the stream
  // itself and gives -2, not -1.
  truncated.resize(truncated.size() - 6);
  std::string withSpace = text;
  // The space lands behind the marker, so the text still counts as the newer scheme and the
  // refusal comes later, from the Base64 decoding.
  withSpace.insert(60, " ");
  std::string withBreak = older;
  withBreak.insert(76, "\n");

  // kRaw expects the output to equal the file content, kText the scrambled text that was
  // compressed.
  enum Out { kRaw, kText };
  struct Case {
    const char* name;
    std::string content;
    // 0 means the body was inflated or begins with the marker, -1 that no usable length stands in
    // front, -2 that the stream does not inflate within that length. A negative result does not
    // refuse the file: the older scheme without compression gives -1 and still loads from the raw
    // content.
    int inflateResult;
    Out out;
    bool loads;
    std::vector<EcatDevice> devices;
  };
  // The length is an upper bound, not an exact size: 4096 too many is accepted, one too few gives
  // -2. The range ends at 0x10000000, so 0x10000001 is refused before inflating. A document
  // without "Devices", or with null there, loads as an empty list, while "Devices" of the wrong
  // type fails.
  const Case cases[] = {
      {"length exact", bxtest::compressEcatBody(text), 0, kText, true, terminal},
      {"length larger", bxtest::compressEcatBody(text, text.size() + 4096), 0, kText, true, terminal},
      {"length at the limit", bxtest::compressEcatBody(text, 0x10000000), 0, kText, true, terminal},
      {"length smaller", bxtest::compressEcatBody(text, text.size() - 1), -2, kRaw, false, {}},
      {"length 0", bxtest::compressEcatBody(text, 0), -1, kRaw, false, {}},
      {"length above the limit", bxtest::compressEcatBody(text, 0x10000001), -1, kRaw, false, {}},
      {"stream cut short", truncated, -2, kRaw, false, {}},
      {"marker first, never a length", text, 0, kRaw, true, terminal},
      {"older scheme, not compressed", older, -1, kRaw, true, terminal},
      {"empty file", "", -1, kRaw, false, {}},
      {"shorter than a length", "QUJD", -1, kRaw, false, {}},
      {"plain JSON", json, -1, kRaw, false, {}},
      {"Base64 with a space", withSpace, 0, kRaw, false, {}},
      {"Base64 with a line break", withBreak, -1, kRaw, false, {}},
      {"marker alone", std::string(keys.marker.data(), keys.marker.size()), 0, kRaw, false, {}},
      {"JSON with a comment", scrambled("// slaves\n" + json), 0, kRaw, false, {}},
      {"JSON with trailing text", scrambled(json + " x"), 0, kRaw, false, {}},
      {"no Devices", scrambled("{\"Other\": [1, 2]}"), 0, kRaw, true, {}},
      {"Devices null", scrambled("{\"Devices\": null}"), 0, kRaw, true, {}},
      {"document not an object", scrambled("[{\"Devices\": []}]"), 0, kRaw, true, {}},
      {"Devices an object", scrambled("{\"Devices\": {}}"), 0, kRaw, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old text shows that the output is overwritten on failure too, with the raw content.
    std::string out = "stale";
    EXPECT_EQ(inflateConfigBody(c.content, out, keys), c.inflateResult);
    EXPECT_EQ(out, c.out == kRaw ? c.content : text);
    // A refused file must leave the caller's list alone, while a file that loads with no devices
    // must empty it. Starting from a list with one unrelated device tells the two apart.
    const std::vector<EcatDevice> before{bxtest::ecatRichDevice(9)};
    std::vector<EcatDevice> devices = before;
    EXPECT_EQ(parseEtherCatConfig(c.content, devices, keys), c.loads);
    EXPECT_EQ(devices, c.loads ? c.devices : before);
  }
}

TEST(EcatConfigFile, MissingOrUnreadableFileGivesFalse) {
  const bxtest::TempDir dir;
  std::vector<EcatDevice> devices{bxtest::ecatInputTerminal()};
  EXPECT_FALSE(loadEtherCatConfig((dir.path() / "EtherCAT.config").string(), devices));
  EXPECT_FALSE(loadEtherCatConfig(dir.path().string(), devices));  // a folder
  // The device put in beforehand is still there, so a failed load does not clear the list.
  EXPECT_EQ(devices.size(), 1u);
}

// A length field claiming the 256 MiB limit in front of a small body costs no
// more memory than the body: the output grows with what inflates.
TEST(EcatConfigFile, HugeLengthClaimCostsNoMemory) {
  const EcatScrambleKeys& keys = builtInEcatScrambleKeys();
  const std::string text =
      bxtest::scrambleEcatText(bxtest::ecatDevicesJson({bxtest::ecatRichDevice(1)}), EcatScheme::kNewer, keys);
  std::string damaged = bxtest::compressEcatBody(text, 0x10000000);
  // The exclusive or flips four bits and so is sure to change the byte, which damages the stream
  // behind an intact length.
  damaged[damaged.size() / 2] ^= 0x55;
  for (const std::string& content : {bxtest::compressEcatBody(text, 0x10000000), damaged}) {
    std::vector<EcatDevice> devices;
    // Requests of this thread, which inflates the body: the same on every
    // machine, whatever the kernel lets a process reset.
    bxtest::resetThreadLargestAllocation();
    // The result is left unchecked because just the memory matters here, whether or not the
    // damaged body loads.
    parseEtherCatConfig(content, devices, keys);
    // The bound is 16 MiB, a sixteenth of the claimed length, so reserving the claim up front
    // would fail.
    EXPECT_LT(bxtest::threadLargestAllocation(), std::size_t{16} << 20) << "bytes in one request";
  }
}

TEST(EcatConfigFile, PathLiesInTheMachineConfigurationsFolder) {
  struct Case {
    const char* machine;
    const char* expected;
  };
  // Both slashes and backslashes separate folders, and a run of them before the file name becomes
  // a single slash. A root keeps its own separator, since without it "C:\" would turn into the
  // current folder of the drive. For the same reason "C:machine.json" gains none: adding one would
  // move the path to the root.
  const Case cases[] = {
      {"/home/cnc/mill/machine.json", "/home/cnc/mill/EtherCAT.config"},
      {"machines/mill.json", "machines/EtherCAT.config"},
      {"C:\\Machines\\Mill\\machine.json", "C:\\Machines\\Mill/EtherCAT.config"},
      {"machines\\\\mill.json", "machines/EtherCAT.config"},
      {"machines//mill.json", "machines/EtherCAT.config"},
      {"machine.json", "EtherCAT.config"},
      {"", "EtherCAT.config"},
      {"/machine.json", "/EtherCAT.config"},
      {"C:\\machine.json", "C:\\EtherCAT.config"},
      {"C:machine.json", "C:EtherCAT.config"},
  };
  for (const Case& c : cases) EXPECT_EQ(etherCatConfigPath(c.machine), c.expected) << c.machine;
}

}  // namespace
}  // namespace bxtarvik
