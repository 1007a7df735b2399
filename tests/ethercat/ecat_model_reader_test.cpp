/*
 * Feeds small JSON documents to readEcatDevices and checks how each kind of field treats a value
 * of an unexpected type or size: convert it, fall back to a default, or fail the whole load with
 * EcatModelError. One large table covers the fields, each row pairing a device text with a getter
 * that turns the field read into text. Separate tests cover the device list itself and the
 * single-value helper readStringOrNumber.
 */
#include "ethercat/ecat_model_reader.h"

#include <gtest/gtest.h>

#include <functional>

namespace bxtarvik {
namespace {

using Json = nlohmann::json;

// The devices of a document of one device; the device text is JSON.
std::vector<EcatDevice> readOne(const std::string& device) {
  return readEcatDevices(Json::parse("{\"Devices\": [" + device + "]}"));
}

// A device whose profile holds one TxPDO map with one entry.
std::string withEntry(const std::string& entryFields) {
  // Takes the members of the entry without their braces; the tail closes the entry, its list, the
  // map, the map list, the profile and the device, in that order.
  return R"({"Profile": {"TxPDOMaps": [{"PDOObjects": [{)" + entryFields + "}]}]}}";
}

// at() throws if the map or entry is absent, so a reader that dropped it fails the test instead of
// reading past the end.
const EcatPdoEntry& entryOf(const EcatDevice& d) { return d.profile.txPdoMaps.at(0).pdoObjects.at(0); }

// Getters return text so that fields of different types and widths fit one table and a mismatch
// prints readably.
TEST(EcatModelReader, FieldsFollowTheRuleOfTheirType) {
  using Field = std::function<std::string(const EcatDevice&)>;
  const Field name = [](const EcatDevice& d) { return d.name; };
  const Field productCode = [](const EcatDevice& d) { return std::to_string(d.productCode); };
  const Field vendorId = [](const EcatDevice& d) { return std::to_string(d.vendorId); };
  const Field bitLen = [](const EcatDevice& d) { return std::to_string(entryOf(d).bitLen); };
  const Field bitmask = [](const EcatDevice& d) { return std::to_string(entryOf(d).machData.bitmask); };
  const Field type = [](const EcatDevice& d) { return std::to_string(entryOf(d).machData.type); };
  const Field settings = [](const EcatDevice& d) {
    const auto& s = d.profile.settings;
    // The two flags come first as digits, then a blank and the override: "01 3" is PDOAssign off,
    // PDOConfig on, override 3.
    return std::to_string(s.pdoAssign) + std::to_string(s.pdoConfig) + " " + std::to_string(s.dcOverride);
  };
  const Field sii = [](const EcatDevice& d) {
    const auto& s = d.profile.revisions.at(0).siiConfig;
    return std::to_string(s.sm2a) + " " + std::to_string(s.dtype) + " " + std::to_string(s.eepMan);
  };
  const Field startup = [](const EcatDevice& d) { return std::to_string(d.startupParams.at(0).value); };
  const Field dictionary = [](const EcatDevice& d) { return std::to_string(d.objectDictionary.size()); };
  const Field classes = [](const EcatDevice& d) {
    std::string out;
    // The brackets keep an empty class visible: a boolean in the list becomes an empty string as
    // "[]" and is not dropped.
    for (const auto& c : d.profile.moduleSlots.at(0).moduleClasses) out += "[" + c + "]";
    return out;
  };
  const Field excluded = [](const EcatDevice& d) {
    std::string out;
    for (int32_t v : d.objectDictionary.at(0).excluded) out += std::to_string(v) + " ";
    return out;
  };

  struct Case {
    std::string device;
    Field field;
    // Rows that expect a failure never call their getter, so many of them just name a convenient
    // one.
    const char* expected;  // null: the load fails
  };
  // Integers keep their low bits: 4294967301 is 2^32 + 5 and reads as 5, and 70000 in 16 bits is
  // 70000 - 65536 = 4464. Floats are cut and held at the limits instead, so an unsigned field
  // turns -5.5 into 0 but -1 into 4294967295. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so it shows that 64-bit values do not pass through one. An "ObjectDictionary" that is no
  // object reads as empty, but "Objects" inside it that is no array fails the load.
  const Case cases[] = {
      // text fields: strings, numbers as decimal text, anything else the default
      {R"({"Name": "Axis 1"})", name, "Axis 1"},
      {R"({"Name": 1234})", name, "1234"},
      {R"({"Name": 12.7})", name, "12"},
      {R"({"Name": -5.5})", name, "-5"},
      {R"({"Name": 1e300})", name, "2147483647"},
      {R"({"Name": -1e300})", name, "-2147483648"},
      {R"({"Name": 4294967295})", name, "-1"},
      {R"({"Name": -4294967297})", name, "-1"},
      {R"({"Name": true})", name, ""},
      {R"({"Name": [1]})", name, ""},
      {R"({"Name": {"a": 1}})", name, ""},
      {R"({"Name": null})", name, ""},
      // integer fields: integers wrap, floats truncate and saturate, booleans 1 or 0
      {withEntry(R"("BitLen": 16.9)"), bitLen, "16"},
      {withEntry(R"("BitLen": true)"), bitLen, "1"},
      {withEntry(R"("BitLen": "16")"), bitLen, nullptr},
      {withEntry(R"("BitLen": [16])"), bitLen, nullptr},
      {R"({"ProductCode": 1e300})", productCode, "2147483647"},
      {R"({"ProductCode": -5.5})", productCode, "-5"},
      {R"({"ProductCode": -1e300})", productCode, "-2147483648"},
      {R"({"ProductCode": 4294967295})", productCode, "-1"},
      {R"({"ProductCode": 4294967301})", productCode, "5"},
      {R"({"ProductCode": false})", productCode, "0"},
      // unsigned fields
      {R"({"VendorID": 1e300})", vendorId, "4294967295"},
      {R"({"VendorID": -5.5})", vendorId, "0"},
      {R"({"VendorID": -1})", vendorId, "4294967295"},
      {R"({"VendorID": 4294967296})", vendorId, "0"},
      {R"({"VendorID": true})", vendorId, "1"},
      {R"({"VendorID": "2"})", vendorId, nullptr},
      // number-only fields refuse booleans
      {withEntry(R"("MachData": {"Type": true})"), type, nullptr},
      {withEntry(R"("MachData": {"Type": 1000.9})"), type, "1000"},
      {withEntry(R"("MachData": {"Type": 1e300})"), type, "2147483647"},
      {R"({"Profile": {"Settings": {"DCOverride": false}}})", settings, nullptr},
      {R"({"StartupParams": [{"Value": true}]})", startup, nullptr},
      {R"({"StartupParams": [{"Value": 9007199254740993}]})", startup, "9007199254740993"},
      {R"({"StartupParams": [{"Value": 1e300}]})", startup, "9223372036854775807"},
      {R"({"StartupParams": [{"Value": -1e300}]})", startup, "-9223372036854775808"},
      {R"({"StartupParams": [{"Value": 18446744073709551615}]})", startup, "-1"},
      // bool fields take only true and false
      {R"({"Profile": {"TxPDOMaps": [{"IsChecked": 1}]}})", name, nullptr},
      {R"({"Profile": {"FallbackProfile": "true"}})", name, nullptr},
      // defaults that are not zero
      {withEntry(R"("MachData": {"Type": 1000})"), bitmask, "4294967295"},
      {withEntry(R"("MachData": 7)"), bitmask, "4294967295"},
      {withEntry(R"("MachData": {"Bitmask": 15})"), bitmask, "15"},
      {R"({"Profile": {}})", settings, "11 0"},
      {R"({"Profile": {"Settings": {"PDOAssign": false, "DCOverride": 3}}})", settings, "01 3"},
      // SII fields keep the low bits of their width
      {R"({"Profile": {"Revisions": [{"SIIConfig": {"SM2a": 70000, "Dtype": 257, "eep_man": -1}}]}})", sii,
       "4464 1 4294967295"},
      {R"({"Profile": {"Revisions": [{"SIIConfig": {"SM2a": 1e300, "Dtype": -1e300, "eep_man": 2.5}}]}})", sii,
       "65535 0 2"},
      {R"({"Profile": {"Revisions": [{"SIIConfig": {"SM2a": "1"}}]}})", sii, nullptr},
      // lists must be arrays; their elements follow the element's rule
      {R"({"ObjectDictionary": {}})", dictionary, "0"},
      {R"({"ObjectDictionary": []})", dictionary, "0"},
      {R"({"ObjectDictionary": 5})", dictionary, "0"},
      {R"({"ObjectDictionary": {"Objects": [1, {}]}})", dictionary, "2"},
      {R"({"ObjectDictionary": {"Objects": {}}})", dictionary, nullptr},
      {R"({"ObjectDictionary": {"Objects": [{"Excluded": [1, 2.9, true, -3]}]}})", excluded, "1 2 1 -3 "},
      {R"({"ObjectDictionary": {"Objects": [{"Excluded": [1, "2"]}]}})", excluded, nullptr},
      {R"({"ObjectDictionary": {"Objects": [{"Excluded": 1}]}})", excluded, nullptr},
      {R"({"Profile": {"ModuleSlots": [{"ModuleClasses": ["IO", 7, true, 1.5]}]}})", classes, "[IO][7][][1]"},
      {R"({"Profile": {"RxPDOMaps": "none"}})", name, nullptr},
      {R"({"StartupParams": {}})", name, nullptr},
      // a wrongly typed value deep inside the configuration data fails the load too
      {R"({"Profile": {"Modules": [{"TxPDOList": [{"PDOObjects": [{"SubIndex": "1"}]}]}]}})", name, nullptr},
      {R"({"Profile": {"ModuleSlots": [{"MappedModules": [{"ModuleSDOObjects": [{"CompleteAccess": 0}]}]}]}})",
       name, nullptr},
      {R"({"IniWriteParams": [{"Params": [{"Index": {}}]}]})", name, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    if (c.expected == nullptr) {
      // The type matters: an exception of the JSON library getting through would fail the row.
      EXPECT_THROW(readOne(c.device), EcatModelError);
      continue;
    }
    const auto devices = readOne(c.device);
    // Ends the test before devices[0] is read from an empty list.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(c.field(devices[0]), c.expected);
  }
}

TEST(EcatModelReader, DevicesListGivesOneRecordPerElement) {
  // Elements that are not objects still give a record with default values, so each device keeps
  // its position: "B" stays at index 1.
  const auto devices = readEcatDevices(Json::parse(R"({"Devices": [5, {"Name": "B"}, null, "x"]})"));
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0], EcatDevice{});
  EXPECT_EQ(devices[1].name, "B");
  EXPECT_EQ(devices[2], EcatDevice{});
  EXPECT_TRUE(devices[0].profile.fallbackProfile);
  // A document that is no object, or one without "Devices", has no devices and is no error.
  // "Devices" that is present but no array throws.
  EXPECT_TRUE(readEcatDevices(Json::parse("[1, 2]")).empty());
  EXPECT_TRUE(readEcatDevices(Json::parse("{}")).empty());
  EXPECT_THROW(readEcatDevices(Json::parse(R"({"Devices": {}})")), EcatModelError);
  EXPECT_THROW(readEcatDevices(Json::parse(R"({"Devices": "A"})")), EcatModelError);
}

TEST(EcatModelReader, ReadStringOrNumberNeedsAnObjectWithTheKey) {
  EXPECT_EQ(readStringOrNumber(Json::parse(R"({"A": 7})"), "A", "d"), "7");
  // A key that is present with null or a boolean counts like an absent one and gives the default,
  // not "null" or "0".
  EXPECT_EQ(readStringOrNumber(Json::parse(R"({"A": null})"), "A", "d"), "d");
  EXPECT_EQ(readStringOrNumber(Json::parse(R"({"A": false})"), "A", "d"), "d");
  EXPECT_EQ(readStringOrNumber(Json::parse(R"({"B": 7})"), "A", "d"), "d");
  // Asking a document that is no object for a key must also give the default and not throw.
  EXPECT_EQ(readStringOrNumber(Json::parse(R"([7])"), "A", "d"), "d");
}

}  // namespace
}  // namespace bxtarvik
