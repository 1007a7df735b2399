// Switching the EtherCAT mode on from the description beside the profile, and
// turning each slave into a catalogue device with its points. The walks over
// a device's maps and modules are laid out once at start, so registration and
// the per-datagram decoding meet the entries in the same order and each
// decoded value finds the point registered for its own entry.

#include "ethercat/ethercat_mode.h"

#include <algorithm>
#include <cstdio>

#include "bx_diag_keys.h"
#include "bxcore/io_api.h"
#include "bxcore/planner_api.h"
#include "ethercat/ecat_config_file.h"

namespace bxtarvik {

namespace {

// Compared with supportProfileType in registerSlave to decide whether a slave gets a device of its
// own.
constexpr int kSubDeviceProfile = 3;

// Two digits are a minimum width: 7 gives "07" and 100 gives "100".
std::string twoDigits(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

std::string upperHex(int32_t value) {
  char text[16];
  // Widened to 64 bits because negating the smallest 32-bit value would overflow. The sign is
  // written in front of the magnitude, so -255 gives "-FF" and 24576 gives "6000".
  const int64_t v = value;
  std::snprintf(text, sizeof text, "%s%llX", v < 0 ? "-" : "",
                static_cast<unsigned long long>(v < 0 ? -v : v));
  return text;
}

// Keeps ASCII letters and digits whatever the locale, so "Drive-A 2" becomes "DriveA2". A name
// without any of them becomes empty.
std::string cleanName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (letter || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

void* registerPoint(BxIO* io, int device, const std::string& name, const std::string& label, bool output) {
  void* handle = nullptr;
  bxAPI_io_register_io(io, device, name.c_str(), label.c_str(), output ? 1 : 0, &handle);
  return handle;
}

}  // namespace

// Carried from slave to slave during one registration, so slaves must be visited in list order.
// deviceNumber counts main devices only, and subDevices restarts at each of them.
struct EtherCatMode::Registration {
  int deviceNumber = 1;
  int subDevices = 0;
  int device = -1;
};

// The planner may be null, in which case start() leaves the mode off. log is called without a
// test, so it must be callable.
EtherCatMode::EtherCatMode(BxTP* planner, Log log) : planner_(planner), log_(std::move(log)) {}

void EtherCatMode::start(const EcatScrambleKeys& keys) {
  // Everything is reset before the first early return, so a failed restart leaves the mode off and
  // empty instead of running on the previous description. The layouts point into devices_ and must
  // go with it.
  enabled_ = false;
  devices_.clear();
  slaves_.clear();
  layouts_.clear();
  blocksRefused_ = false;
  if (planner_ == nullptr) return;
  const char* profile = bxAPI_tp_config_path(planner_);
  if (profile == nullptr || *profile == '\0') return;

  const std::string path = etherCatConfigPath(profile);
  std::vector<EcatDevice> loaded;
  std::string why;
  // A file that loads but lists no devices disables the mode just like a failed load. When why is
  // filled, the message ends like ": it is not a regular file".
  if (!loadEtherCatConfig(path, loaded, keys, &why) || loaded.empty()) {
    log_(0, 0, "EtherCAT mode disabled (no " + path + ")" + (why.empty() ? "" : ": it " + why));
    return;
  }
  // Tested on the local list, so a refused description never reaches devices_.
  if (loaded.size() > static_cast<size_t>(kMaxEcatSlaves)) {
    log_(2, 28001,
         "EtherCAT config has " + std::to_string(loaded.size()) +
             " slaves, more than MAX_SLAVE_EC — disabled");
    return;
  }
  // The devices must be in their final place before buildLayouts(), which stores pointers to their
  // entries. enabled_ is set last, once devices, slaves and layouts match in size.
  devices_ = std::move(loaded);
  slaves_.assign(devices_.size(), EcatSlaveRuntime{});
  buildLayouts();
  enabled_ = true;
  log_(0, 0, "EtherCAT enabled: " + std::to_string(devices_.size()) + " slave(s) from " + path);
}

void EtherCatMode::buildLayouts() {
  layouts_.assign(devices_.size(), SlaveLayout{});
  for (size_t s = 0; s < devices_.size(); ++s) {
    const EcatProfile& p = devices_[s].profile;
    SlaveLayout& layout = layouts_[s];
    // Entries of unchecked maps are kept with their flag. In registerSlave only the digital input
    // pass tests it; the analog, DRO and TR passes take entries from unchecked maps too.
    for (const EcatPdoMap& map : p.txPdoMaps)
      for (const EcatPdoEntry& e : map.pdoObjects) layout.inputs.push_back({&e, false, map.isChecked, 0});
    for (const EcatPdoMap& map : p.rxPdoMaps)
      for (const EcatPdoEntry& e : map.pdoObjects) layout.outputs.push_back({&e, false, 0});
    // Counts mapped modules across all slots of the slave, from 1. Two in the first slot and one
    // in the second get 1, 2 and 3, and one that matches no module still uses up its number.
    int moduleNumber = 0;
    for (const EcatModuleSlot& slot : p.moduleSlots) {
      for (const EcatMappedModule& mapped : slot.mappedModules) {
        ++moduleNumber;
        for (const EcatModule& module : p.modules) {
          // The search does not stop at the first match: several modules with the same ident all
          // add their entries under the same number.
          if (module.moduleIdent != mapped.moduleId) continue;
          for (const EcatModulePdo& pdo : module.txPdoList)
            for (const EcatPdoEntry& e : pdo.pdoObjects)
              layout.inputs.push_back({&e, true, true, moduleNumber});
          for (const EcatModulePdo& pdo : module.rxPdoList)
            for (const EcatPdoEntry& e : pdo.pdoObjects) layout.outputs.push_back({&e, true, moduleNumber});
        }
      }
    }
  }
}

void EtherCatMode::registerIo(BxIO* io) {
  if (io == nullptr) return;
  // Both diagnostics are written even when the mode is off, so they then read 0.
  bxAPI_io_diag_set(io, bxdiag::kEcatEnabled, enabled_ ? 1 : 0);
  bxAPI_io_diag_set(io, bxdiag::kEcatDevices, enabled_ ? static_cast<double>(devices_.size()) : 0);
  if (!enabled_) return;
  // Starts with empty point lists, so a repeated registration does not append to the handles of an
  // earlier one.
  slaves_.assign(devices_.size(), EcatSlaveRuntime{});
  Registration reg;
  for (size_t s = 0; s < devices_.size(); ++s) registerSlave(io, s, reg);
}

void EtherCatMode::registerSlave(BxIO* io, size_t s, Registration& reg) {
  const EcatDevice& device = devices_[s];
  EcatSlaveRuntime& rt = slaves_[s];
  SlaveLayout& layout = layouts_[s];
  rt.slaveNumber = static_cast<int32_t>(s + 1);

  // A sub-device puts its points on the device registered last and is told apart by suffix. A main
  // slave followed by two sub-devices and another main slave gets the suffixes "", ".01", ".02"
  // and "".
  if (device.profile.supportProfileType == kSubDeviceProfile) {
    ++reg.subDevices;
  } else {
    const std::string name = "[" + std::to_string(reg.deviceNumber) + "] " + cleanName(device.name);
    const std::string display = "EtherCAT: " + device.name;
    reg.device = bxAPI_io_register_device(io, name.c_str(), display.c_str());
    ++reg.deviceNumber;
    reg.subDevices = 0;
  }
  const int dev = reg.device;
  const std::string suffix = reg.subDevices == 0 ? "" : "." + twoDigits(reg.subDevices);

  // The next free bit of the output image, carried through all digital output entries of the
  // slave. Bits masked out in registerBitPoints count as well.
  int running = 0;
  for (const OutputItem& item : layout.outputs) {
    if (item.entry->machData.type != kEcatDigitalOutputs || running >= kEcatImageBits) continue;
    const std::string sfx = item.module ? "." + twoDigits(item.moduleNumber) : suffix;
    registerBitPoints(io, dev, *item.entry, true, sfx, running, rt.doPoints);
  }
  // Rounded up to whole bytes: 9 bits need (9 + 7) / 8 = 2.
  rt.outBytes = std::min((running + 7) / 8, kEcatImageBytes);

  running = 0;
  for (const InputItem& item : layout.inputs) {
    // A skipped entry does not advance running, so unchecked maps take no room in the input image.
    if (!item.checked || item.entry->machData.type != kEcatDigitalInputs || running >= kEcatImageBits)
      continue;
    const std::string sfx = item.module ? "." + twoDigits(item.moduleNumber) : suffix;
    registerBitPoints(io, dev, *item.entry, false, sfx, running, rt.diPoints);
  }
  rt.inBytes = std::min((running + 7) / 8, kEcatImageBytes);

  for (InputItem& item : layout.inputs) {
    // The layouts outlive a registration, so indices from an earlier one are cleared first. -1
    // means the item has no point of that kind.
    item.aiPoint = item.droPoint = item.trPoint = -1;
    const EcatPdoEntry& e = *item.entry;
    if (item.module || e.machData.type != kEcatAnalogInput) continue;
    // The number is the list size before the insertion, so these names start at 00, while
    // unlabelled bit points start at 01.
    const std::string name = "AI" + suffix + "." + twoDigits(static_cast<int>(rt.aiPoints.size()));
    // For index 24576, sub-index 1 and name "Pos" the label is "6000:1-Pos".
    const std::string label = upperHex(e.index) + ":" + std::to_string(e.subIndex) + "-" + e.name;
    item.aiPoint = static_cast<int>(rt.aiPoints.size());
    rt.aiPoints.push_back(registerPoint(io, dev, name, label, false));
  }
  // DRO points: the maps' entries first, then the module walk's (device suffix).
  for (const bool module : {false, true}) {
    for (InputItem& item : layout.inputs) {
      const EcatPdoEntry& e = *item.entry;
      if (item.module != module || e.machData.type != kEcatInputValue) continue;
      const std::string name = "DRO" + suffix + "." + twoDigits(static_cast<int>(rt.droPoints.size()));
      item.droPoint = static_cast<int>(rt.droPoints.size());
      rt.droPoints.push_back(registerPoint(io, dev, name, e.name + ":" + std::to_string(e.subIndex), false));
    }
  }
  for (const bool module : {false, true}) {
    // No index is stored in the output items, so a point's place in drooPoints follows from this
    // order alone: map entries first, then module entries. A walk that pairs the two must use the
    // same order and type test.
    for (const OutputItem& item : layout.outputs) {
      const EcatPdoEntry& e = *item.entry;
      if (item.module != module || e.machData.type != kEcatOutputValue) continue;
      const std::string name = "DROO" + suffix + "." + twoDigits(static_cast<int>(rt.drooPoints.size()));
      // A negative length would send nothing sensible: 0 to 8 bytes.
      const int32_t bytes = std::clamp(e.bitLen / 8, 0, 8);
      // Only whole bytes count: 20 bits give 2 and 100 bits are held to 8.
      rt.drooPoints.push_back(
          {registerPoint(io, dev, name, e.name + ":" + std::to_string(e.subIndex), true), bytes});
    }
  }
  for (InputItem& item : layout.inputs) {
    if (item.module || item.entry->machData.type != kEcatStatusWord) continue;
    // The name counts from 0 and the label from 1, so the first point is "TR.00" with "Target
    // Reached (1)".
    const int n = static_cast<int>(rt.trPoints.size());
    item.trPoint = n;
    rt.trPoints.push_back(registerPoint(io, dev, "TR" + suffix + "." + twoDigits(n),
                                        "Target Reached (" + std::to_string(n + 1) + ")", false));
  }
}

void EtherCatMode::registerBitPoints(BxIO* io, int device, const EcatPdoEntry& entry, bool output,
                                     const std::string& suffix, int& running,
                                     std::vector<EcatBitPoint>& points) {
  const char* kind = output ? "DO" : "DI";
  // Bits from 128 on have no place in the images: a huge "BitLen" stops there.
  for (int64_t i = 0; i < entry.bitLen && running < kEcatImageBits; ++i, ++running) {
    // A masked-out bit gets no point but keeps its place, since the loop still advances both
    // counters. With mask 5, four bits and running at 8, points arise for bits 8 and 10, numbered
    // 09 and 11, and running ends at 12. Beyond 32 bits the mask repeats.
    if (((entry.machData.bitmask >> (i % 32)) & 1u) == 0) continue;
    std::string name = kind + suffix + "." + twoDigits(running + 1);
    for (const EcatIoLabel& label : entry.machData.ioLabels) {
      // Labels count bits within the entry, not within the image. The first match wins, and its
      // name replaces the number.
      if (label.bitNumber != i) continue;
      name = kind + suffix + "." + label.name;
      break;
    }
    // The image bit is stored with the handle because masked-out bits make the list index differ
    // from the bit position.
    points.push_back({registerPoint(io, device, name, name, output), running});
  }
}

}  // namespace bxtarvik
