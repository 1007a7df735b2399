#pragma once
// The EtherCAT slaves of a machine as the description tool writes them: one
// EcatDevice per slave with its identity, its profile of process-data maps,
// modular slots and modules, and the configuration data (object dictionary,
// start-up and write parameters, SDO objects, SII settings) that is held but
// never sent to the card. Every field is kept, used or not, so that a wrongly
// typed value anywhere in the file is noticed. Plain values, copied freely.

#include <cstdint>
#include <string>
#include <vector>

namespace bxtarvik {

// Machine roles of a process-data entry ("Type" of its "MachData").
enum EcatIoKind : int32_t {
  kEcatDigitalInputs = 1000,
  kEcatAnalogInput = 1001,
  kEcatInputValue = 1003,
  kEcatStatusWord = 1004,
  kEcatDigitalOutputs = 2000,
  kEcatOutputValue = 2004,
};

struct EcatIoLabel {
  int32_t bitNumber = 0;
  std::string name;
  std::string description;
  bool operator==(const EcatIoLabel&) const = default;
};

struct EcatMachData {
  int32_t type = 0;
  uint32_t bitmask = 0xFFFFFFFFu;  // bit i selects entry bit i (mod 32)
  std::vector<EcatIoLabel> ioLabels;
  bool operator==(const EcatMachData&) const = default;
};

struct EcatPdoEntry {
  std::string name;
  int32_t index = 0;
  int32_t subIndex = 0;
  int32_t bitLen = 0;
  std::string dataType;
  EcatMachData machData;
  bool dependsOnSlot = false;
  bool dependsOnSlotGroup = false;
  bool operator==(const EcatPdoEntry&) const = default;
};

struct EcatPdoMap {
  std::string name;
  int32_t index = 0;
  bool isChecked = false;
  bool isFixed = false;
  bool isMandatory = false;
  bool isCustom = false;
  std::vector<EcatPdoEntry> pdoObjects;
  bool operator==(const EcatPdoMap&) const = default;
};

struct EcatSdoObject {
  std::string name;
  int32_t index = 0;
  int32_t subIndex = 0;
  int32_t bitLen = 0;
  bool completeAccess = false;
  std::string dataType;
  std::string value;
  bool parameter = false;
  bool dependsOnSlot = false;
  bool dependsOnSlotGroup = false;
  bool operator==(const EcatSdoObject&) const = default;
};

struct EcatSiiConfig {
  uint32_t eepMan = 0;
  uint32_t eepId = 0;
  std::string name;
  uint8_t dtype = 0;
  uint16_t sm2a = 0;
  uint32_t sm2f = 0;
  uint16_t sm3a = 0;
  uint32_t sm3f = 0;
  uint8_t fm0ac = 0;
  uint8_t fm1ac = 0;
  bool operator==(const EcatSiiConfig&) const = default;
};

struct EcatRevision {
  bool enabled = false;
  int32_t revision = 0;
  EcatSiiConfig siiConfig;
  bool operator==(const EcatRevision&) const = default;
};

struct EcatSettings {
  bool useSiiFromEsi = false;
  bool useSyncOneEvent = false;
  int32_t dcOverride = 0;
  bool pdoAssign = true;
  bool pdoConfig = true;
  bool operator==(const EcatSettings&) const = default;
};

struct EcatSlotsInfo {
  bool downloadModuleIdentList = false;
  bool downloadModuleAddressList = false;
  std::string downloadModuleListTransition;
  int32_t slotPdoIncrement = 0;
  int32_t slotGroupPdoIncrement = 0;
  int32_t slotIndexIncrement = 0;
  int32_t slotGroupIndexIncrement = 0;
  bool operator==(const EcatSlotsInfo&) const = default;
};

struct EcatModuleIdentity {
  std::string name;
  int32_t id = 0;
  bool enabled = false;
  bool operator==(const EcatModuleIdentity&) const = default;
};

struct EcatMappedModule {
  std::string moduleName;
  int32_t slotId = 0;
  int32_t moduleId = 0;  // selects the modules whose moduleIdent equals it
  std::vector<EcatSdoObject> moduleSdoObjects;
  bool operator==(const EcatMappedModule&) const = default;
};

struct EcatModuleSlot {
  std::string name;
  int32_t minInstances = 0;
  int32_t maxInstances = 0;
  std::vector<EcatModuleIdentity> moduleIdentities;
  std::vector<std::string> moduleClasses;
  std::vector<EcatMappedModule> mappedModules;  // in slot order
  bool operator==(const EcatModuleSlot&) const = default;
};

// A PDO of a module; unlike a profile map its isChecked is not consulted.
struct EcatModulePdo {
  std::string name;
  int32_t index = 0;
  bool isChecked = false;
  bool isFixed = false;
  bool isMandatory = false;
  bool isCustom = false;
  bool dependsOnSlot = false;
  bool dependsOnSlotGroup = false;
  std::vector<EcatPdoEntry> pdoObjects;
  bool operator==(const EcatModulePdo&) const = default;
};

struct EcatModule {
  std::string typeName;
  std::string className;
  std::string name;
  int32_t moduleIdent = 0;
  std::vector<EcatModulePdo> rxPdoList;
  std::vector<EcatModulePdo> txPdoList;
  std::vector<EcatSdoObject> sdoObjects;
  bool operator==(const EcatModule&) const = default;
};

struct EcatProfile {
  std::string name;
  std::string displayName;
  uint32_t version = 0;
  int32_t supportProfileType = 0;  // 3: a sub-device of the preceding device
  bool fallbackProfile = true;
  std::vector<EcatRevision> revisions;
  std::vector<EcatPdoMap> rxPdoMaps;  // outputs of the slave
  std::vector<EcatPdoMap> txPdoMaps;  // inputs from the slave
  std::vector<EcatSdoObject> sdoObjects;
  EcatSettings settings;
  bool allowUserModuleMapping = false;
  EcatSlotsInfo slotsInfo;
  std::vector<EcatModuleSlot> moduleSlots;
  std::vector<EcatModule> modules;
  bool operator==(const EcatProfile&) const = default;
};

struct EcatDictSubItem {
  std::string name;
  int32_t subIndex = 0;
  int32_t bitLen = 0;
  std::string dataType;
  std::string min;
  std::string max;
  std::string defaultValue;
  int32_t accessFlags = 0;
  std::vector<int32_t> excluded;
  bool operator==(const EcatDictSubItem&) const = default;
};

struct EcatDictObject {
  std::string name;
  int32_t index = 0;
  int32_t bitLen = 0;
  std::string dataType;
  std::string min;
  std::string max;
  std::string defaultValue;
  int32_t accessFlags = 0;
  std::vector<int32_t> excluded;
  std::vector<EcatDictSubItem> subItems;
  bool operator==(const EcatDictObject&) const = default;
};

struct EcatStartupParam {
  int32_t index = 0;
  int32_t subIndex = 0;
  int64_t value = 0;
  bool operator==(const EcatStartupParam&) const = default;
};

struct EcatWriteParam {
  int32_t index = 0;
  int32_t subIndex = 0;
  std::string text;
  bool operator==(const EcatWriteParam&) const = default;
};

struct EcatParamText {
  int32_t index = 0;
  int32_t subIndex = 0;
  std::string name;
  std::string text;
  bool operator==(const EcatParamText&) const = default;
};

struct EcatMotorParams {
  int32_t motor = 0;
  std::vector<EcatParamText> params;
  bool operator==(const EcatMotorParams&) const = default;
};

struct EcatDevice {
  std::string name;
  int32_t productCode = 0;
  int32_t revision = 0;
  uint32_t vendorId = 0;
  EcatProfile profile;
  std::vector<EcatDictObject> objectDictionary;
  std::vector<EcatStartupParam> startupParams;
  std::vector<EcatWriteParam> writeParams;
  std::vector<EcatMotorParams> iniWriteParams;
  bool operator==(const EcatDevice&) const = default;
};

}  // namespace bxtarvik
