// The mode switched on from the description beside the profile, and the
// catalogue devices and points of its slaves.

#include <algorithm>

#include "bx_diag_keys.h"
#include "ethercat/ecat_mode_fixture.h"
#include "support/ecat_config_writer.h"
#include "support/returns_within.h"

namespace ecattest {
namespace {

using namespace bxtarvik;

// Builds the expected pin names with at least two digits: 1 to 8 behind "DI." gives DI.01 to
// DI.08, and from 10 on the number stands as it is.
std::vector<std::string> range(const std::string& prefix, int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(prefix + (i < 10 ? "0" : "") + std::to_string(i));
  return out;
}

TEST_F(EcatModeTest, CompressedNewerSchemeDescriptionSwitchesTheModeOn) {
  startWith({device("EL1008", {entry(kEcatDigitalInputs, 8)})});
  ASSERT_TRUE(mode_.isEnabled());
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].level, 0);
  EXPECT_EQ(logs_[0].text, "EtherCAT enabled: 1 slave(s) from " + descriptionPath());
  EXPECT_EQ(diag(bxdiag::kEcatEnabled), 1);
  EXPECT_EQ(diag(bxdiag::kEcatDevices), 1);
  const auto names = deviceNames();
  const auto it = std::find(names.begin(), names.end(), "[1] EL1008");
  ASSERT_NE(it, names.end());
  // The catalogue name carries the slave number in brackets, while the display name has the plain
  // device name. The index comes from the search above, which is why a missing name ends the test
  // first.
  EXPECT_STREQ(bxAPI_io_device_display(io(), static_cast<int>(it - names.begin())), "EtherCAT: EL1008");
  EXPECT_EQ(pins("[1] EL1008"), range("DI.", 1, 8));
}

TEST_F(EcatModeTest, WithoutUsableDescriptionTheModeStaysOffAndSaysWhy) {
  struct Case {
    const char* name;
    const char* file;  // null: no file
  };
  const std::vector<Case> cases = {
      {"no file", nullptr},
      {"empty device list", "{\"Devices\": []}"},
      {"not a description", "garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds share one folder, so what an earlier round wrote must go before the next one
    // starts.
    std::filesystem::remove(descriptionPath());
    if (c.file != nullptr)
      dir_.write("EtherCAT.config",
                 bxtest::ecatConfigFile(c.file, bxtest::EcatScheme::kNewer, true, builtInEcatScrambleKeys()));
    logs_.clear();
    mode_.start();
    // Registering while the mode is off must be harmless and add no points. All three causes give
    // the same message and the same zero diagnostics, so an empty device list counts as no
    // description.
    mode_.registerIo(io());
    EXPECT_FALSE(mode_.isEnabled());
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_EQ(logs_[0].level, 0);
    EXPECT_EQ(logs_[0].text, "EtherCAT mode disabled (no " + descriptionPath() + ")");
    EXPECT_EQ(diag(bxdiag::kEcatEnabled), 0);
    EXPECT_EQ(diag(bxdiag::kEcatDevices), 0);
    EXPECT_TRUE(pins("[1] EL1008").empty());
  }
}

// A description that is no regular file is refused at once, with the path
// and why: the mode starts inside the driver's start, which a pipe would
// hold until a writer came and a device would fill with its bytes for ever.
TEST_F(EcatModeTest, ADescriptionThatIsNoRegularFileIsRefusedAtOnce) {
  namespace fs = std::filesystem;
  const fs::path path = descriptionPath();
  for (const char* what : {"pipe", "device", "folder"}) {
    SCOPED_TRACE(what);
    // fs::remove also takes an empty folder, and does nothing when the path is absent, as in the
    // first round.
    fs::remove(path);
    ASSERT_TRUE(bxtest::make_refused_file(what, path));
    logs_.clear();
    EXPECT_TRUE(bxtest::returns_within(
        10, [&] { mode_.start(); }, bxtest::free_reader_of(path)));
    EXPECT_FALSE(mode_.isEnabled());
    ASSERT_EQ(logs_.size(), 1u);
    // The path is followed by the reason, unlike the message for an absent file, which ends after
    // the path.
    EXPECT_EQ(logs_[0].text,
              "EtherCAT mode disabled (no " + path.string() + "): it " +
                  (std::string(what) == "folder" ? "is a directory" : "is not a regular file"));
  }
}

TEST_F(EcatModeTest, ThirtyTwoSlavesRunAndThirtyThreeAreRefused) {
  // 32 slaves are the most the mode accepts, so this is the last size that runs and the push_back
  // below makes the first that does not.
  std::vector<EcatDevice> devices(32, device("EL1008", {entry(kEcatDigitalInputs, 8)}));
  startWith(devices);
  EXPECT_TRUE(mode_.isEnabled());
  EXPECT_EQ(diag(bxdiag::kEcatDevices), 32);

  devices.push_back(devices.back());
  logs_.clear();
  // The mode is running at this point. The refusal must switch it off again and bring the device
  // count back from 32 to 0, not just leave the earlier state standing.
  startWith(devices);
  EXPECT_FALSE(mode_.isEnabled());
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].level, 2);
  EXPECT_EQ(logs_[0].code, 28001);
  EXPECT_EQ(logs_[0].text, "EtherCAT config has 33 slaves, more than MAX_SLAVE_EC — disabled");
  EXPECT_EQ(diag(bxdiag::kEcatDevices), 0);
}

TEST_F(EcatModeTest, DescriptionLoadsWithTheKeysItWasWrittenWith) {
  EcatScrambleKeys keys = builtInEcatScrambleKeys();
  // The marker stays the built-in one, so the file is still recognised as the newer scheme. With
  // the built-in offset and permutations the text behind it comes out wrong and the first start
  // fails; the second start gets the matching keys and reads the same file.
  keys.byteOffset = 0x5A;
  keys.quarterPermutations = {{{3, 2, 1, 0}, {2, 3, 1, 0}, {1, 0, 3, 2}, {0, 3, 1, 2}}};
  const std::string json = bxtest::ecatDevicesJson({device("EL1008", {entry(kEcatDigitalInputs, 8)})});
  dir_.write("EtherCAT.config", bxtest::ecatConfigFile(json, bxtest::EcatScheme::kNewer, true, keys));
  mode_.start();
  EXPECT_FALSE(mode_.isEnabled());
  mode_.start(keys);
  EXPECT_TRUE(mode_.isEnabled());
}

// The bit counts from 0 while pin names count from 1, so a label on bit 1 replaces DI.02.
EcatPdoEntry labelled(EcatPdoEntry e, int bit, const std::string& name) {
  e.machData.ioLabels.push_back({bit, name, ""});
  return e;
}

// Profile type 3 makes a device a part of the one before it: it gets no catalogue device of its
// own, and its points appear under the earlier slave.
EcatDevice subDevice(EcatDevice d) {
  d.profile.supportProfileType = 3;
  return d;
}

// A device whose second slot maps a module with 8 digital inputs and 4
// digital outputs; the first slot maps a module the device does not have.
EcatDevice modular() {
  EcatDevice d = device("Coupler", {}, {});
  EcatModule m;
  m.moduleIdent = 7;
  EcatModulePdo tx;
  tx.pdoObjects = {entry(kEcatDigitalInputs, 8), entry(kEcatInputValue, 32)};
  EcatModulePdo rx;
  rx.pdoObjects = {entry(kEcatDigitalOutputs, 4), entry(kEcatOutputValue, 16)};
  m.txPdoList = {tx};
  m.rxPdoList = {rx};
  d.profile.modules = {m};
  // The first slot maps ident 99, which matches no module, and so gives no points. The second maps
  // ident 7, the module above. It is number 2 both by its place and in its mapping, hence names
  // such as DI.02.01.
  EcatModuleSlot slot1, slot2;
  slot1.mappedModules = {EcatMappedModule{"absent", 1, 99, {}}};
  slot2.mappedModules = {EcatMappedModule{"io", 2, 7, {}}};
  d.profile.moduleSlots = {slot1, slot2};
  return d;
}

TEST_F(EcatModeTest, PointNamesFollowEntriesMasksLabelsSubDevicesAndModules) {
  struct Case {
    const char* name;
    std::vector<EcatDevice> devices;
    const char* catalogueDevice;
    std::vector<std::string> pins;
  };
  EcatDevice unchecked = device("Drive", {});
  // Replaces the map list to get an unchecked map. Digital inputs need a checked map, while analog
  // inputs, values and status words get their points regardless.
  unchecked.profile.txPdoMaps = {map({entry(kEcatDigitalInputs, 8), entry(kEcatAnalogInput, 16, 0x6401),
                                      entry(kEcatInputValue, 32), entry(kEcatStatusWord, 16)},
                                     false)};
  // Pins are compared in creation order, outputs before inputs. Masked-out bits get no point but
  // still count: mask 15 over 8 bits leaves DI.01 to DI.04, and the next entry starts at DI.09.
  // Bit i is tested against mask bit i % 32, so mask 1 over 40 bits gives DI.01 and DI.33. Digital
  // names start at 01, the others at 00, and each kind has its own count, so a value between two
  // status words does not disturb TR.00 and TR.01. A sub-device puts its number in front, as in
  // AI.01.00.
  const std::vector<Case> cases = {
      {"name cleaned",
       {device("EL 1008-0001/x", {entry(kEcatDigitalInputs, 2)})},
       "[1] EL10080001x",
       {"DI.01", "DI.02"}},
      {"bit mask 15, next entry runs on",
       {device("A", {entry(kEcatDigitalInputs, 8, 0x6000, 15), entry(kEcatDigitalInputs, 1)})},
       "[1] A",
       {"DI.01", "DI.02", "DI.03", "DI.04", "DI.09"}},
      {"mask repeats every 32 bits",
       {device("A", {entry(kEcatDigitalInputs, 40, 0x6000, 1)})},
       "[1] A",
       {"DI.01", "DI.33"}},
      {"label",
       {device("A", {labelled(entry(kEcatDigitalInputs, 2), 1, "Start")})},
       "[1] A",
       {"DI.01", "DI.Start"}},
      {"sub-device",
       {device("A", {entry(kEcatDigitalInputs, 1)}),
        subDevice(device("B", {entry(kEcatDigitalInputs, 1), entry(kEcatAnalogInput, 16)}))},
       "[1] A",
       {"DI.01", "DI.01.01", "AI.01.00"}},
      {"outputs, values and status words",
       {device("A", {entry(kEcatStatusWord, 16), entry(kEcatInputValue, 32), entry(kEcatStatusWord, 16)},
               {entry(kEcatDigitalOutputs, 2), entry(kEcatOutputValue, 32)})},
       "[1] A",
       {"DO.01", "DO.02", "DRO.00", "DROO.00", "TR.00", "TR.01"}},
      {"modules",
       {modular()},
       "[1] Coupler",
       {"DO.02.01", "DO.02.02", "DO.02.03", "DO.02.04", "DI.02.01", "DI.02.02", "DI.02.03", "DI.02.04",
        "DI.02.05", "DI.02.06", "DI.02.07", "DI.02.08", "DRO.00", "DROO.00"}},
      {"unchecked map: no DI, but its other points", {unchecked}, "[1] Drive", {"AI.00", "DRO.00", "TR.00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one planner and several use "[1] A", so pins of the previous case would
    // otherwise show up in the next.
    bxAPI_io_clear_available(io());
    startWith(c.devices);
    ASSERT_TRUE(mode_.isEnabled());
    EXPECT_EQ(pins(c.catalogueDevice), c.pins);
  }
}

TEST_F(EcatModeTest, LabelsNameIndexSubIndexAndEntry) {
  EcatPdoEntry ai = entry(kEcatAnalogInput, 16, 0x6A01, 0xFFFFFFFFu, "Channel 1");
  // 17 tells the number bases apart: the label has the index in hexadecimal and the sub-index in
  // decimal, where hexadecimal would read 11. Status words ignore the entry name and get a fixed
  // text with a running number.
  ai.subIndex = 17;
  startWith({device("A", {ai, entry(kEcatStatusWord, 16)})});
  std::vector<std::string> labels;
  for (int i = 0; i < bxAPI_io_available_count(io()); ++i)
    if (std::string("[1] A") == bxAPI_io_available_device(io(), i))
      labels.emplace_back(bxAPI_io_available_display(io(), i));
  EXPECT_EQ(labels, (std::vector<std::string>{"6A01:17-Channel 1", "Target Reached (1)"}));
}

TEST_F(EcatModeTest, HugeBitLengthStopsAtTheImageSize) {
  // Each direction holds 16 bytes, which is 128 bits. The first input entry fills them, so the 8
  // bits of the second get no points. With the outputs listed first, indices 0 to 127 are DO and
  // 128 to 255 are DI.
  startWith({device("A", {entry(kEcatDigitalInputs, 2'000'000'000), entry(kEcatDigitalInputs, 8)},
                    {entry(kEcatDigitalOutputs, 2'000'000'000)})});
  const auto names = pins("[1] A");
  EXPECT_EQ(names.size(), 256u);
  EXPECT_EQ(names[127], "DO.128");
  EXPECT_EQ(names.back(), "DI.128");
  EXPECT_EQ(mode_.slaves()[0].inBytes, 16);
  EXPECT_EQ(mode_.slaves()[0].outBytes, 16);
}

TEST_F(EcatModeTest, NegativeOutputValueLengthSendsNoBytes) {
  // A negative length counts as 0 bytes, yet the point still exists. 200 bits would be 25 bytes
  // and are held to 8.
  startWith({device("A", {}, {entry(kEcatOutputValue, -64), entry(kEcatOutputValue, 200)})});
  ASSERT_EQ(mode_.slaves()[0].drooPoints.size(), 2u);
  EXPECT_EQ(mode_.slaves()[0].drooPoints[0].bytes, 0);
  EXPECT_EQ(mode_.slaves()[0].drooPoints[1].bytes, 8);
}

TEST_F(EcatModeTest, RegisteringAgainKeepsThePointsAndRebuildsTheRecords) {
  startWith({device("A", {entry(kEcatDigitalInputs, 8), entry(kEcatAnalogInput, 16)},
                    {entry(kEcatDigitalOutputs, 4)}),
             subDevice(device("B", {entry(kEcatDigitalInputs, 1)}))});
  const auto first = pins("[1] A");
  const int devicesBefore = bxAPI_io_device_count(io());
  void* di = point("[1] A", "DI.03");
  // The catalogue must not grow on a second registration, while the runtime records are built
  // afresh: if they were appended to, diPoints would hold 16 entries instead of 8.
  mode_.registerIo(io());
  EXPECT_EQ(pins("[1] A"), first);
  EXPECT_EQ(bxAPI_io_device_count(io()), devicesBefore);
  const EcatSlaveRuntime& a = mode_.slaves()[0];
  EXPECT_EQ(a.slaveNumber, 1);
  EXPECT_EQ(a.diPoints.size(), 8u);
  EXPECT_EQ(a.aiPoints.size(), 1u);
  EXPECT_EQ(a.doPoints.size(), 4u);
  // Index 2 is DI.03. The same handle as before shows that the rebuilt record refers to the
  // existing point and not to a new one.
  EXPECT_EQ(a.diPoints[2].handle, di);
  // The sub-device keeps a runtime record and slave number of its own, even though its points are
  // listed under "[1] A".
  EXPECT_EQ(mode_.slaves()[1].slaveNumber, 2);
  EXPECT_EQ(mode_.slaves()[1].diPoints.size(), 1u);
}

TEST_F(EcatModeTest, SubDeviceFirstGetsNoHandlesAndNothingBreaks) {
  startWith({subDevice(device("B", {entry(kEcatDigitalInputs, 8), entry(kEcatAnalogInput, 16)},
                              {entry(kEcatDigitalOutputs, 8), entry(kEcatOutputValue, 32)}))});
  ASSERT_TRUE(mode_.isEnabled());
  // With no device in front of it, the sub-device has no catalogue entry to put its points under,
  // so the records exist with null handles.
  for (const EcatBitPoint& p : mode_.slaves()[0].diPoints) EXPECT_EQ(p.handle, nullptr);
  const uint8_t data[] = {0xFF, 0x01, 0x02};
  // Three bytes cover the 8 digital bits and the 16-bit analog value, so the input path really
  // meets the null handles.
  mode_.onInputs(data, sizeof data);
  std::vector<uint8_t> packet(1400);
  // The return value is the offset behind what was written. Going past 84 means that the output
  // blocks are still sent, with no handle to take values from.
  EXPECT_GT(mode_.appendOutputBlocks(packet.data(), 84, 1312), 84);
}

}  // namespace
}  // namespace ecattest
