/*
 * Gives the EtherCAT mode tests a planner, a mode attached to it and builders for device records.
 * The constructor points the planner at a profile path inside a temporary folder, startWith writes
 * the description beside that path and starts the mode, and the query methods then read the
 * planner's IO catalogue and diagnostics. Log lines of the mode gather in logs_ until a test
 * clears them.
 */
#include "ethercat/ecat_mode_fixture.h"

#include "support/ecat_config_writer.h"

namespace ecattest {

using namespace bxtarvik;

EcatPdoEntry entry(int32_t kind, int32_t bits, int32_t index, uint32_t bitmask, const std::string& name) {
  EcatPdoEntry e;
  e.name = name;
  e.index = index;
  // The sub-index is fixed at 1 and no labels are set; a test that needs others changes the
  // returned entry.
  e.subIndex = 1;
  e.bitLen = bits;
  e.machData.type = kind;
  e.machData.bitmask = bitmask;
  return e;
}

EcatPdoMap map(std::vector<EcatPdoEntry> entries, bool checked) {
  EcatPdoMap m;
  m.name = "Map";
  m.index = 0x1A00;
  m.isChecked = checked;
  m.pdoObjects = std::move(entries);
  return m;
}

EcatDevice device(const std::string& name, std::vector<EcatPdoEntry> inputs,
                  std::vector<EcatPdoEntry> outputs) {
  EcatDevice d;
  d.name = name;
  // An empty list adds no map at all, which differs from a map without entries.
  if (!inputs.empty()) d.profile.txPdoMaps.push_back(map(std::move(inputs)));
  if (!outputs.empty()) d.profile.rxPdoMaps.push_back(map(std::move(outputs)));
  return d;
}

namespace {

BxTP* makePlanner(const std::string& profile) {
  BxTPConfig config;
  BxTP* tp = bxAPI_tp_create(config);
  bxAPI_tp_set_config_path(tp, profile.c_str());
  return tp;
}

}  // namespace

// Members are built in the order the header declares them, and this list relies on it: the folder
// must exist before its path is used, the planner before the mode takes it, and logs_ before the
// mode can call the lambda. The profile is just named here, not written.
EcatModeTest::EcatModeTest()
    : tp_(makePlanner((dir_.path() / "machine.json").string())),
      mode_(tp_, [this](int level, int code, const std::string& text) {
        logs_.push_back({level, code, text});
      }) {}

EcatModeTest::~EcatModeTest() { bxAPI_tp_destroy(tp_); }

std::string EcatModeTest::descriptionPath() const { return (dir_.path() / "EtherCAT.config").string(); }

void EcatModeTest::startWith(const std::vector<EcatDevice>& devices, bool registerPoints) {
  // The file must be in place before start(), which reads it, and the points can be registered
  // only once the slaves are known. A second call on the same fixture replaces the description and
  // starts the mode again.
  dir_.write("EtherCAT.config",
             bxtest::ecatConfigFile(bxtest::ecatDevicesJson(devices), bxtest::EcatScheme::kNewer, true,
                                    builtInEcatScrambleKeys()));
  mode_.start();
  if (registerPoints) mode_.registerIo(io());
}

std::vector<std::string> EcatModeTest::pins(const std::string& device) const {
  std::vector<std::string> out;
  for (int i = 0; i < bxAPI_io_available_count(io()); ++i)
    if (device == bxAPI_io_available_device(io(), i)) out.emplace_back(bxAPI_io_available_pin(io(), i));
  return out;
}

std::vector<std::string> EcatModeTest::deviceNames() const {
  std::vector<std::string> out;
  for (int i = 0; i < bxAPI_io_device_count(io()); ++i) out.emplace_back(bxAPI_io_device_name(io(), i));
  return out;
}

void* EcatModeTest::point(const std::string& device, const std::string& pin) const {
  return bxAPI_io_find_point(io(), device.c_str(), pin.c_str());
}

double EcatModeTest::diag(const std::string& key) const { return bxAPI_io_diag_get(io(), key.c_str()); }

std::string EcatModeTest::diagText(const std::string& key) const {
  // Zeroed so that the result is an empty string if the call writes nothing.
  char buffer[128] = {};
  bxAPI_io_diag_get_text(io(), key.c_str(), buffer, sizeof buffer);
  return buffer;
}

bool EcatModeTest::hasDiag(const std::string& key) const { return bxAPI_io_diag_has(io(), key.c_str()); }

int EcatModeTest::logCount(int code) const {
  int n = 0;
  for (const LogLine& l : logs_) n += l.code == code ? 1 : 0;
  return n;
}

}  // namespace ecattest
