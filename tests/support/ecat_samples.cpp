/*
 * Builds device models in memory for tests: a small terminal with a single input entry, and a rich
 * device that fills the nested lists of profile and dictionary. The rich one derives many names
 * and numbers from n, so devices of different n can be told apart, while equal arguments give
 * equal devices. richEntry and richSdo supply its repeated parts.
 */
#include "support/ecat_samples.h"

#include <string>

namespace bxtest {

using namespace bxtarvik;

EcatDevice ecatInputTerminal() {
  EcatDevice d;
  d.name = "DI8 input terminal";
  d.productCode = 0x1F482C52;
  d.revision = 0x00120000;
  d.vendorId = 0x00000A5E;
  d.profile.name = "DI8";
  d.profile.displayName = "8 digital inputs 24 V";
  d.profile.version = 3;
  EcatPdoEntry entry;
  entry.name = "Inputs";
  entry.index = 0x6000;
  entry.subIndex = 1;
  entry.bitLen = 8;
  entry.dataType = "USINT";
  entry.machData.type = kEcatDigitalInputs;
  // Labels the lowest and the highest bit of the 8-bit entry; the second has an empty description.
  entry.machData.ioLabels = {{0, "Door", "guard door closed"}, {7, "AirOk", ""}};
  EcatPdoMap map;
  map.name = "Channel inputs";
  map.index = 0x1A00;
  map.isChecked = true;
  map.isFixed = true;
  map.pdoObjects = {entry};
  d.profile.txPdoMaps = {map};
  return d;
}

namespace {

// n marks the device and k the entry within it. The index moves by 0x10 for each k and by 1 for
// each n: n = 2 and k = 3 give 0x6032.
EcatPdoEntry richEntry(int n, int k, int32_t type) {
  EcatPdoEntry e;
  e.name = "Entry " + std::to_string(n) + "." + std::to_string(k);
  e.index = 0x6000 + 0x10 * k + n;
  e.subIndex = k + 1;
  e.bitLen = 16;
  e.dataType = "UINT";
  e.machData.type = type;
  e.machData.bitmask = 0x0000F0F0u + static_cast<uint32_t>(n);
  e.machData.ioLabels = {{k, "Bit" + std::to_string(k), "label " + std::to_string(n)}};
  e.dependsOnSlot = true;
  // Alternates with k, so that one device holds entries with both values.
  e.dependsOnSlotGroup = (k % 2) == 0;
  return e;
}

EcatSdoObject richSdo(int n) {
  EcatSdoObject s;
  s.name = "SDO " + std::to_string(n);
  s.index = 0x8000 + n;
  s.subIndex = 2;
  s.bitLen = 32;
  s.completeAccess = true;
  s.dataType = "UDINT";
  s.value = std::to_string(1000 + n);
  s.parameter = true;
  s.dependsOnSlot = true;
  s.dependsOnSlotGroup = true;
  return s;
}

}  // namespace

EcatDevice ecatRichDevice(int n, int modules) {
  EcatDevice d;
  d.name = "Rich device " + std::to_string(n);
  // Negative for n from 0 up, unlike the small terminal's product code.
  d.productCode = -1000 - n;
  d.revision = 0x00010000 + n;
  // The remainder keeps the sum from wrapping: for n from 0 up the largest value is 0xFFFFFF00 +
  // 199 = 0xFFFFFFC7, which does not fit a signed 32-bit number.
  d.vendorId = 0xFFFFFF00u + static_cast<uint32_t>(n % 200);
  EcatProfile& p = d.profile;
  p.name = "Profile " + std::to_string(n);
  // Holds a letter outside ASCII, so the text has more bytes than characters in UTF-8.
  p.displayName = "Display ü " + std::to_string(n);
  p.version = 0x80000000u + static_cast<uint32_t>(n);
  p.supportProfileType = n % 2 == 0 ? 3 : 1;
  p.fallbackProfile = false;
  EcatRevision rev;
  rev.enabled = true;
  rev.revision = 7 + n;
  // The values go by position, so they must follow the declared order of the struct's fields. The
  // same holds for the settings and slotsInfo lists below.
  rev.siiConfig = {0xABCD0000u + static_cast<uint32_t>(n), 0x1234u, "sii " + std::to_string(n), 0x81, 0x1100, 0x00010024,
                   0x1180, 0x00010020, 0x12, 0x34};
  p.revisions = {rev};
  EcatPdoMap rx;
  rx.name = "Outputs";
  rx.index = 0x1600;
  rx.isChecked = true;
  rx.isMandatory = true;
  rx.pdoObjects = {richEntry(n, 0, kEcatDigitalOutputs), richEntry(n, 1, kEcatOutputValue)};
  EcatPdoMap tx;
  tx.name = "Inputs";
  tx.index = 0x1A00;
  tx.isChecked = true;
  tx.isCustom = true;
  tx.pdoObjects = {richEntry(n, 2, kEcatDigitalInputs), richEntry(n, 3, kEcatStatusWord),
                   richEntry(n, 4, kEcatInputValue), richEntry(n, 5, kEcatAnalogInput)};
  p.rxPdoMaps = {rx};
  // The same map twice; the next two lines then change the copy, leaving one checked map at 0x1A00
  // and one unchecked at 0x1A01.
  p.txPdoMaps = {tx, tx};
  p.txPdoMaps[1].isChecked = false;
  p.txPdoMaps[1].index = 0x1A01;
  p.sdoObjects = {richSdo(n)};
  p.settings = {true, true, 250 + n, false, false};
  p.allowUserModuleMapping = true;
  p.slotsInfo = {true, true, "PS", 1, 16, 0x10, 0x100};
  // Slot m and module m belong together through 0x100 + m, which appears as the identity's id, the
  // mapped module's id and the module's own ident. With modules at 0 both lists stay empty.
  for (int m = 0; m < modules; ++m) {
    EcatModuleSlot slot;
    slot.name = "Slot " + std::to_string(m);
    slot.minInstances = 0;
    slot.maxInstances = 4;
    slot.moduleIdentities = {{"Module " + std::to_string(m), 0x100 + m, true}};
    slot.moduleClasses = {"IO", "Class" + std::to_string(m)};
    EcatMappedModule mapped;
    mapped.moduleName = "Module " + std::to_string(m);
    mapped.slotId = m;
    mapped.moduleId = 0x100 + m;
    mapped.moduleSdoObjects = {richSdo(n + m)};
    slot.mappedModules = {mapped};
    p.moduleSlots.push_back(slot);

    EcatModule module;
    module.typeName = "T" + std::to_string(m);
    module.className = "IO";
    module.name = "Module " + std::to_string(m);
    module.moduleIdent = 0x100 + m;
    EcatModulePdo mrx;
    mrx.name = "Module outputs";
    mrx.index = 0x1610 + m;
    mrx.isFixed = true;
    mrx.dependsOnSlot = true;
    mrx.pdoObjects = {richEntry(n, 10 + m, kEcatDigitalOutputs)};
    // Starts as a copy, so isFixed and dependsOnSlot carry over from the outputs; the entries are
    // replaced below.
    EcatModulePdo mtx = mrx;
    mtx.name = "Module inputs";
    mtx.index = 0x1A10 + m;
    mtx.isChecked = true;
    mtx.dependsOnSlotGroup = true;
    // Starting k at 10, 20 and 30 keeps these entries apart from the device's own 0 to 5, and from
    // each other for up to ten modules.
    mtx.pdoObjects = {richEntry(n, 20 + m, kEcatDigitalInputs), richEntry(n, 30 + m, kEcatInputValue)};
    module.rxPdoList = {mrx};
    module.txPdoList = {mtx};
    module.sdoObjects = {richSdo(m)};
    p.modules.push_back(module);
  }
  EcatDictObject obj;
  obj.name = "Device type";
  obj.index = 0x1000;
  obj.bitLen = 32;
  obj.dataType = "UDINT";
  obj.min = "0";
  obj.max = "4294967295";
  obj.defaultValue = "0x00001389";
  obj.accessFlags = 7;
  obj.excluded = {1, -2, n};
  EcatDictSubItem sub;
  sub.name = "Sub";
  sub.subIndex = 1;
  sub.bitLen = 8;
  sub.dataType = "USINT";
  sub.min = "1";
  sub.max = "9";
  sub.defaultValue = "3";
  sub.accessFlags = 3;
  sub.excluded = {4};
  obj.subItems = {sub};
  d.objectDictionary = {obj};
  // The value lies far outside 32 bits, so it survives only where startup values are handled as
  // 64-bit numbers.
  d.startupParams = {{0x8010, 1, -5'000'000'000'000LL - n}};
  d.writeParams = {{0x2000, 3, "on"}};
  // The remainder keeps the motor number within 0 to 23 for n from 0 up: n = 25 gives motor 1.
  d.iniWriteParams = {{n % 24, {{0x6060, 0, "Mode", "8"}}}};
  return d;
}

}  // namespace bxtest
