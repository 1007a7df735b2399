/*
 * Converts a parsed JSON document into nested device records. readEcatDevices starts at the
 * "Devices" array, and readList hands its elements to a record reader, which calls further record
 * readers for nested parts down to the scalar readers that pick one field by key. Keys are looked
 * up through member(), so an absent key and a null value look the same to every reader. A wrong
 * type raises EcatModelError, which nothing here catches, so a failure at any depth abandons the
 * whole result and no partial list is returned. The readers keep no state between calls.
 */
#include "ethercat/ecat_model_reader.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace bxtarvik {
namespace {

using Json = nlohmann::json;

// The value of key when parent is an object that holds it with a non-null value.
const Json* member(const Json& parent, const char* key) {
  // A parent that is not an object counts as one without the key. This is why a record reader
  // given a number, a text or null returns defaults instead of failing.
  if (!parent.is_object()) return nullptr;
  const auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return nullptr;
  // The pointer leads into the caller's document, so it holds only while that document lives
  // unchanged.
  return &*it;
}

// Being noreturn lets the readers end on this call without a return value. The message names only
// the key, not the path to it, as in "Index" must be a number or a boolean.
[[noreturn]] void typeError(const char* key, const char* expected) {
  throw EcatModelError(std::string("\"") + key + "\" must be " + expected);
}

// Floating-point values are truncated toward zero and held to the target's
// range; NaN becomes 0. (A plain cast is undefined outside the range.)
template <typename T>
T saturate(double v) {
  // NaN compares false with both bounds below, so without this test it would reach the cast.
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // max + 1 is a power of two and exact in a double.
  constexpr double hiExclusive = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
  // For int32_t hiExclusive is 1073741824 * 2.0 = 2147483648, so 2147483647.5 still passes to the
  // cast and gives 2147483647, while 3e9 gives the maximum. For uint32_t lo is 0, so -5.0 gives 0.
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hiExclusive) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Integer JSON values keep their low 32 bits.
int32_t wrapInt32(const Json& v) {
  // Values above the signed 64-bit range can only be read as unsigned, hence the separate branch.
  // 4294967295 becomes -1 and 4294967297 becomes 1.
  if (v.is_number_unsigned()) return static_cast<int32_t>(static_cast<uint32_t>(v.get<uint64_t>()));
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.get<int64_t>())));
}

// The list readers call this directly for elements, so key may be the name of the list rather than
// of the value itself.
int32_t intOf(const Json& v, const char* key) {
  // The float test must come first, because is_number() is true for floats too and wrapInt32 would
  // then convert them without the range check. The two paths differ for large values: 4294967295
  // wraps to -1, but 4294967295.0 saturates to 2147483647.
  if (v.is_number_float()) return saturate<int32_t>(v.get<double>());
  if (v.is_number()) return wrapInt32(v);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  typeError(key, "a number or a boolean");
}

// An absent field and an explicit 0 give the same result, so callers cannot tell them apart.
int32_t readInt(const Json& parent, const char* key) {
  const Json* v = member(parent, key);
  return v == nullptr ? 0 : intOf(*v, key);
}

// The fallback stands in only for an absent or null value; a value of the wrong type still throws.
uint32_t readUnsigned(const Json& parent, const char* key, uint32_t fallback = 0) {
  const Json* v = member(parent, key);
  if (v == nullptr) return fallback;
  if (v->is_number_float()) return saturate<uint32_t>(v->get<double>());
  // Going through the signed type loses nothing, since both casts keep the low 32 bits: 4294967295
  // becomes -1 and then 4294967295 again. An integer -1 also ends as 4294967295, while -1.0 takes
  // the float path and gives 0.
  if (v->is_number()) return static_cast<uint32_t>(wrapInt32(*v));
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  typeError(key, "a number or a boolean");
}

// Number-only fields: a boolean is refused (the JSON library's typed access
// would take it as 1 or 0).
int32_t readNumber(const Json& parent, const char* key) {
  const Json* v = member(parent, key);
  if (v == nullptr) return 0;
  if (v->is_number_float()) return saturate<int32_t>(v->get<double>());
  if (v->is_number()) return wrapInt32(*v);
  typeError(key, "a number");
}

// Keeps all 64 bits, unlike the other integer readers. Unsigned values above the signed maximum
// wrap to negative ones, so 18446744073709551615 becomes -1.
int64_t readNumber64(const Json& parent, const char* key) {
  const Json* v = member(parent, key);
  if (v == nullptr) return 0;
  if (v->is_number_float()) return saturate<int64_t>(v->get<double>());
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number()) return v->get<int64_t>();
  typeError(key, "a number");
}

bool readBool(const Json& parent, const char* key, bool fallback = false) {
  const Json* v = member(parent, key);
  if (v == nullptr) return fallback;
  // The integers 0 and 1 are refused here, although the integer readers accept true and false the
  // other way round.
  if (!v->is_boolean()) typeError(key, "true or false");
  return v->get<bool>();
}

// Numbers pass through 32 bits before they become text: 4294967295 gives "-1" and 2.75 gives "2".
// Booleans, lists, objects and null give the fallback, so a text field cannot end the load by its
// type.
std::string textOf(const Json& v, const std::string& fallback) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return std::to_string(saturate<int32_t>(v.get<double>()));
  if (v.is_number()) return std::to_string(wrapInt32(v));
  return fallback;
}

std::string readText(const Json& parent, const char* key) { return readStringOrNumber(parent, key, {}); }

// A null result means the list is absent and callers treat it as empty. Any other value that is
// not an array, even an empty object, throws.
const Json* readArray(const Json& parent, const char* key) {
  const Json* v = member(parent, key);
  if (v != nullptr && !v->is_array()) typeError(key, "a list");
  return v;
}

// T is named by the caller because it cannot be deduced from the arguments. A null or otherwise
// unsuitable element still goes to the reader and becomes a record of defaults, so the result has
// as many entries as the array and in the same order.
template <typename T, typename Reader>
std::vector<T> readList(const Json& parent, const char* key, Reader reader) {
  std::vector<T> out;
  const Json* list = readArray(parent, key);
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const Json& element : *list) out.push_back(reader(element));
  return out;
}

// Stricter than readList about its elements: a null or a text inside the list throws, and the
// error names the list's key.
std::vector<int32_t> readIntList(const Json& parent, const char* key) {
  std::vector<int32_t> out;
  const Json* list = readArray(parent, key);
  if (list == nullptr) return out;
  for (const Json& element : *list) out.push_back(intOf(element, key));
  return out;
}

// An element that is neither text nor number becomes an empty string and keeps its place in the
// list.
std::vector<std::string> readTextList(const Json& parent, const char* key) {
  std::vector<std::string> out;
  const Json* list = readArray(parent, key);
  if (list == nullptr) return out;
  for (const Json& element : *list) out.push_back(textOf(element, {}));
  return out;
}

// SII fields are read as 32-bit integers and keep the low bits of their width.
template <typename T>
T readSii(const Json& parent, const char* key) {
  // The value is held to 32 bits first and narrowed afterwards, so an 8-bit field turns 300 into
  // 44 (300 - 256). Floats saturate at the signed 32-bit range before the narrowing.
  return static_cast<T>(static_cast<uint32_t>(readInt(parent, key)));
}

const Json& recordField(const Json& parent, const char* key) {
  // The null value has to be static because a reference to it is returned. Passed on to a record
  // reader, it makes every field there read as absent, which yields the defaults without a special
  // case.
  static const Json kAbsent;
  const Json* v = member(parent, key);
  return v != nullptr ? *v : kAbsent;
}

// Record readers: a value that is not an object reads every field as absent.

EcatIoLabel readIoLabel(const Json& v) {
  EcatIoLabel r;
  r.bitNumber = readInt(v, "BitNumber");
  r.name = readText(v, "Name");
  r.description = readText(v, "Description");
  return r;
}

EcatMachData readMachData(const Json& v) {
  EcatMachData r;
  // Read with readNumber, so a boolean "Type" ends the load, whereas a boolean "Bitmask" is taken
  // as 1 or 0.
  r.type = readNumber(v, "Type");
  // Without a "Bitmask" all bits are selected. An entry with no "MachData" at all therefore gets
  // type 0 and a full mask.
  r.bitmask = readUnsigned(v, "Bitmask", 0xFFFFFFFFu);
  r.ioLabels = readList<EcatIoLabel>(v, "IOLabels", readIoLabel);
  return r;
}

EcatPdoEntry readPdoEntry(const Json& v) {
  EcatPdoEntry r;
  r.name = readText(v, "Name");
  r.index = readInt(v, "Index");
  r.subIndex = readInt(v, "SubIndex");
  r.bitLen = readInt(v, "BitLen");
  r.dataType = readText(v, "DataType");
  r.machData = readMachData(recordField(v, "MachData"));
  r.dependsOnSlot = readBool(v, "DependsOnSlot");
  r.dependsOnSlotGroup = readBool(v, "DependsOnSlotGroup");
  return r;
}

// The fields a profile's PDO map and a module's PDO share, up to their flags.
template <typename Pdo>
void readPdoHead(const Json& v, Pdo& r) {
  // The two target types are unrelated; the template only needs these six members to have the same
  // names in both.
  r.name = readText(v, "Name");
  r.index = readInt(v, "Index");
  r.isChecked = readBool(v, "IsChecked");
  r.isFixed = readBool(v, "IsFixed");
  r.isMandatory = readBool(v, "IsMandatory");
  r.isCustom = readBool(v, "IsCustom");
}

EcatPdoMap readPdoMap(const Json& v) {
  EcatPdoMap r;
  readPdoHead(v, r);
  r.pdoObjects = readList<EcatPdoEntry>(v, "PDOObjects", readPdoEntry);
  return r;
}

EcatSdoObject readSdoObject(const Json& v) {
  EcatSdoObject r;
  r.name = readText(v, "Name");
  r.index = readInt(v, "Index");
  r.subIndex = readInt(v, "SubIndex");
  r.bitLen = readInt(v, "BitLen");
  r.completeAccess = readBool(v, "CompleteAccess");
  r.dataType = readText(v, "DataType");
  r.value = readText(v, "Value");
  r.parameter = readBool(v, "Parameter");
  r.dependsOnSlot = readBool(v, "DependsOnSlot");
  r.dependsOnSlotGroup = readBool(v, "DependsOnSlotGroup");
  return r;
}

EcatSiiConfig readSiiConfig(const Json& v) {
  EcatSiiConfig r;
  // Key lookup is case-sensitive, so the mixed spellings in this record, such as "eep_man" beside
  // "SM2a", must stay exactly as they are.
  r.eepMan = readSii<uint32_t>(v, "eep_man");
  r.eepId = readSii<uint32_t>(v, "eep_id");
  r.name = readText(v, "name");
  r.dtype = readSii<uint8_t>(v, "Dtype");
  r.sm2a = readSii<uint16_t>(v, "SM2a");
  r.sm2f = readSii<uint32_t>(v, "SM2f");
  r.sm3a = readSii<uint16_t>(v, "SM3a");
  r.sm3f = readSii<uint32_t>(v, "SM3f");
  r.fm0ac = readSii<uint8_t>(v, "FM0ac");
  r.fm1ac = readSii<uint8_t>(v, "FM1ac");
  return r;
}

EcatRevision readRevision(const Json& v) {
  EcatRevision r;
  r.enabled = readBool(v, "Enabled");
  r.revision = readInt(v, "Revision");
  r.siiConfig = readSiiConfig(recordField(v, "SIIConfig"));
  return r;
}

EcatSettings readSettings(const Json& v) {
  EcatSettings r;
  r.useSiiFromEsi = readBool(v, "UseSIIFromESI");
  r.useSyncOneEvent = readBool(v, "UseSyncOneEvent");
  r.dcOverride = readNumber(v, "DCOverride");
  // The true has to be repeated here although the struct already starts with it, because the
  // assignment overwrites the struct's initial value even when the key is absent.
  r.pdoAssign = readBool(v, "PDOAssign", true);
  r.pdoConfig = readBool(v, "PDOConfig", true);
  return r;
}

EcatSlotsInfo readSlotsInfo(const Json& v) {
  EcatSlotsInfo r;
  r.downloadModuleIdentList = readBool(v, "DownloadModuleIdentList");
  r.downloadModuleAddressList = readBool(v, "DownloadModuleAddressList");
  r.downloadModuleListTransition = readText(v, "DownloadModuleListTransition");
  r.slotPdoIncrement = readInt(v, "SlotPdoIncrement");
  r.slotGroupPdoIncrement = readInt(v, "SlotGroupPdoIncrement");
  r.slotIndexIncrement = readInt(v, "SlotIndexIncrement");
  r.slotGroupIndexIncrement = readInt(v, "SlotGroupIndexIncrement");
  return r;
}

EcatModuleIdentity readModuleIdentity(const Json& v) {
  EcatModuleIdentity r;
  r.name = readText(v, "Name");
  r.id = readInt(v, "ID");
  r.enabled = readBool(v, "Enabled");
  return r;
}

EcatMappedModule readMappedModule(const Json& v) {
  EcatMappedModule r;
  r.moduleName = readText(v, "ModuleName");
  r.slotId = readInt(v, "SlotID");
  // The number is only stored. Whether a module with this "ModuleIdent" exists is not checked
  // while reading.
  r.moduleId = readInt(v, "ModuleID");
  r.moduleSdoObjects = readList<EcatSdoObject>(v, "ModuleSDOObjects", readSdoObject);
  return r;
}

EcatModuleSlot readModuleSlot(const Json& v) {
  EcatModuleSlot r;
  r.name = readText(v, "Name");
  r.minInstances = readInt(v, "MinInstances");
  r.maxInstances = readInt(v, "MaxInstances");
  r.moduleIdentities = readList<EcatModuleIdentity>(v, "ModuleIdentities", readModuleIdentity);
  r.moduleClasses = readTextList(v, "ModuleClasses");
  r.mappedModules = readList<EcatMappedModule>(v, "MappedModules", readMappedModule);
  return r;
}

EcatModulePdo readModulePdo(const Json& v) {
  EcatModulePdo r;
  readPdoHead(v, r);
  r.dependsOnSlot = readBool(v, "DependsOnSlot");
  r.dependsOnSlotGroup = readBool(v, "DependsOnSlotGroup");
  r.pdoObjects = readList<EcatPdoEntry>(v, "PDOObjects", readPdoEntry);
  return r;
}

EcatModule readModule(const Json& v) {
  EcatModule r;
  r.typeName = readText(v, "TypeName");
  r.className = readText(v, "Class");
  r.name = readText(v, "Name");
  r.moduleIdent = readInt(v, "ModuleIdent");
  r.rxPdoList = readList<EcatModulePdo>(v, "RxPDOList", readModulePdo);
  r.txPdoList = readList<EcatModulePdo>(v, "TxPDOList", readModulePdo);
  r.sdoObjects = readList<EcatSdoObject>(v, "SDOObjects", readSdoObject);
  return r;
}

EcatProfile readProfile(const Json& v) {
  EcatProfile r;
  r.name = readText(v, "Name");
  r.displayName = readText(v, "DisplayName");
  r.version = readUnsigned(v, "Version");
  r.supportProfileType = readNumber(v, "SupportProfileType");
  // Absent means true, as for the two PDO settings, so the fallback is given explicitly.
  r.fallbackProfile = readBool(v, "FallbackProfile", true);
  r.revisions = readList<EcatRevision>(v, "Revisions", readRevision);
  r.rxPdoMaps = readList<EcatPdoMap>(v, "RxPDOMaps", readPdoMap);
  r.txPdoMaps = readList<EcatPdoMap>(v, "TxPDOMaps", readPdoMap);
  r.sdoObjects = readList<EcatSdoObject>(v, "SDOObjects", readSdoObject);
  // With no "Settings" object the reader gets the null record, which still sets pdoAssign and
  // pdoConfig to true.
  r.settings = readSettings(recordField(v, "Settings"));
  r.allowUserModuleMapping = readBool(v, "AllowUserModuleMapping");
  r.slotsInfo = readSlotsInfo(recordField(v, "SlotsInfo"));
  r.moduleSlots = readList<EcatModuleSlot>(v, "ModuleSlots", readModuleSlot);
  r.modules = readList<EcatModule>(v, "Modules", readModule);
  return r;
}

// The fields a dictionary object and its sub-items share, after their index.
template <typename Entry>
void readDictValueFields(const Json& v, Entry& r) {
  // Limits and default stay text, so their meaning depends on the data type beside them. "BitLen"
  // accepts a boolean, "AccessFlags" does not.
  r.bitLen = readInt(v, "BitLen");
  r.dataType = readText(v, "DataType");
  r.min = readText(v, "Min");
  r.max = readText(v, "Max");
  r.defaultValue = readText(v, "Default");
  r.accessFlags = readNumber(v, "AccessFlags");
  r.excluded = readIntList(v, "Excluded");
}

EcatDictSubItem readDictSubItem(const Json& v) {
  EcatDictSubItem r;
  r.name = readText(v, "Name");
  r.subIndex = readInt(v, "SubIndex");
  readDictValueFields(v, r);
  return r;
}

EcatDictObject readDictObject(const Json& v) {
  EcatDictObject r;
  r.name = readText(v, "Name");
  r.index = readInt(v, "Index");
  readDictValueFields(v, r);
  r.subItems = readList<EcatDictSubItem>(v, "SubItems", readDictSubItem);
  return r;
}

EcatStartupParam readStartupParam(const Json& v) {
  EcatStartupParam r;
  r.index = readInt(v, "Index");
  r.subIndex = readInt(v, "SubIndex");
  // The one field read at 64 bits: 4294967295 stays 4294967295 here, where readInt would give -1.
  r.value = readNumber64(v, "Value");
  return r;
}

EcatWriteParam readWriteParam(const Json& v) {
  EcatWriteParam r;
  r.index = readInt(v, "Index");
  r.subIndex = readInt(v, "SubIndex");
  r.text = readText(v, "Text");
  return r;
}

EcatParamText readParamText(const Json& v) {
  EcatParamText r;
  r.index = readInt(v, "Index");
  r.subIndex = readInt(v, "SubIndex");
  r.name = readText(v, "Name");
  r.text = readText(v, "Text");
  return r;
}

EcatMotorParams readMotorParams(const Json& v) {
  EcatMotorParams r;
  r.motor = readInt(v, "Motor");
  r.params = readList<EcatParamText>(v, "Params", readParamText);
  return r;
}

EcatDevice readDevice(const Json& v) {
  EcatDevice r;
  r.name = readText(v, "Name");
  r.productCode = readInt(v, "ProductCode");
  r.revision = readInt(v, "Revision");
  r.vendorId = readUnsigned(v, "VendorID");
  r.profile = readProfile(recordField(v, "Profile"));
  // The dictionary's objects sit in its "Objects" array; a dictionary that is
  // not an object holds none.
  r.objectDictionary = readList<EcatDictObject>(recordField(v, "ObjectDictionary"), "Objects", readDictObject);
  // These lists sit directly in the device, not under its profile. Like the dictionary's
  // "Objects", each may be missing but must be an array when present.
  r.startupParams = readList<EcatStartupParam>(v, "StartupParams", readStartupParam);
  r.writeParams = readList<EcatWriteParam>(v, "WriteParams", readWriteParam);
  r.iniWriteParams = readList<EcatMotorParams>(v, "IniWriteParams", readMotorParams);
  return r;
}

}  // namespace

// Absent, null and unsuitable values all end in the same fallback, so a caller cannot distinguish
// them. It is defined outside the unnamed namespace because the header offers it to other code.
std::string readStringOrNumber(const Json& object, const char* key, const std::string& fallback) {
  const Json* v = member(object, key);
  return v == nullptr ? fallback : textOf(*v, fallback);
}

// A document that is an array or a plain value gives an empty list, while a "Devices" that is not
// an array throws.
std::vector<EcatDevice> readEcatDevices(const Json& document) {
  return readList<EcatDevice>(document, "Devices", readDevice);
}

}  // namespace bxtarvik
