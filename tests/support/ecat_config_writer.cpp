/*
 * Turns EtherCAT device models into the bytes of a description file. The converters build JSON
 * bottom up, with listJson applying an element's converter to each nested list, and
 * ecatDevicesJson prints the result. ecatConfigFile takes such text, passes it through
 * scrambleEcatText and, if asked, through compressEcatBody. No state is kept between calls: the
 * keys come in as a parameter, so a reader must be given the same record to get the text back.
 */
#include "support/ecat_config_writer.h"

#include <zlib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace bxtest {
namespace {

using bxtarvik::EcatScrambleKeys;
using Json = nlohmann::ordered_json;

// Each inner pair starts with a string, which makes the JSON library read the whole list as an
// object and not as an array. The converters below rely on the same rule. This one serves the SDO
// lists of profiles, modules and mapped modules alike.
Json sdoJson(const bxtarvik::EcatSdoObject& s) {
  return {{"Name", s.name},         {"Index", s.index},         {"SubIndex", s.subIndex},
          {"BitLen", s.bitLen},     {"CompleteAccess", s.completeAccess},
          {"DataType", s.dataType}, {"Value", s.value},         {"Parameter", s.parameter},
          {"DependsOnSlot", s.dependsOnSlot}, {"DependsOnSlotGroup", s.dependsOnSlotGroup}};
}

template <typename T, typename F>
Json listJson(const std::vector<T>& items, F f) {
  // Starting from an explicit array makes an empty list print as []; a default-constructed value
  // would print as null.
  Json out = Json::array();
  for (const T& item : items) out.push_back(f(item));
  return out;
}

// The bit labels are built first and then placed inside the nested MachData object, beside the
// type and bitmask they belong to.
Json entryJson(const bxtarvik::EcatPdoEntry& e) {
  Json labels = listJson(e.machData.ioLabels, [](const bxtarvik::EcatIoLabel& l) {
    return Json{{"BitNumber", l.bitNumber}, {"Name", l.name}, {"Description", l.description}};
  });
  return {{"Name", e.name},
          {"Index", e.index},
          {"SubIndex", e.subIndex},
          {"BitLen", e.bitLen},
          {"DataType", e.dataType},
          {"MachData", {{"Type", e.machData.type}, {"Bitmask", e.machData.bitmask}, {"IOLabels", labels}}},
          {"DependsOnSlot", e.dependsOnSlot},
          {"DependsOnSlotGroup", e.dependsOnSlotGroup}};
}

Json pdoMapJson(const bxtarvik::EcatPdoMap& m) {
  return {{"Name", m.name},           {"Index", m.index},         {"IsChecked", m.isChecked},
          {"IsFixed", m.isFixed},     {"IsMandatory", m.isMandatory}, {"IsCustom", m.isCustom},
          {"PDOObjects", listJson(m.pdoObjects, entryJson)}};
}

// Differs from pdoMapJson by the two slot dependency keys, which sit before the entry list.
Json modulePdoJson(const bxtarvik::EcatModulePdo& m) {
  return {{"Name", m.name},
          {"Index", m.index},
          {"IsChecked", m.isChecked},
          {"IsFixed", m.isFixed},
          {"IsMandatory", m.isMandatory},
          {"IsCustom", m.isCustom},
          {"DependsOnSlot", m.dependsOnSlot},
          {"DependsOnSlotGroup", m.dependsOnSlotGroup},
          {"PDOObjects", listJson(m.pdoObjects, entryJson)}};
}

// Builds the three deepest lists (revisions, slots, modules) as separate values first, then places
// them in the profile's object. The key order in the file is the order written here, since
// ordered_json keeps insertion order.
Json profileJson(const bxtarvik::EcatProfile& p) {
  Json revisions = listJson(p.revisions, [](const bxtarvik::EcatRevision& r) {
    const auto& s = r.siiConfig;
    return Json{{"Enabled", r.enabled},
                {"Revision", r.revision},
                {"SIIConfig",
                 {{"eep_man", s.eepMan}, {"eep_id", s.eepId}, {"name", s.name}, {"Dtype", s.dtype},
                  {"SM2a", s.sm2a}, {"SM2f", s.sm2f}, {"SM3a", s.sm3a}, {"SM3f", s.sm3f},
                  {"FM0ac", s.fm0ac}, {"FM1ac", s.fm1ac}}}};
  });
  Json slots = listJson(p.moduleSlots, [](const bxtarvik::EcatModuleSlot& s) {
    return Json{{"Name", s.name},
                {"MinInstances", s.minInstances},
                {"MaxInstances", s.maxInstances},
                {"ModuleIdentities", listJson(s.moduleIdentities,
                                              [](const bxtarvik::EcatModuleIdentity& i) {
                                                return Json{{"Name", i.name}, {"ID", i.id}, {"Enabled", i.enabled}};
                                              })},
                {"ModuleClasses", s.moduleClasses},
                {"MappedModules", listJson(s.mappedModules, [](const bxtarvik::EcatMappedModule& m) {
                   // A mapped module carries its own SDO list, apart from the list of the module
                   // it refers to by ModuleID.
                   return Json{{"ModuleName", m.moduleName},
                               {"SlotID", m.slotId},
                               {"ModuleID", m.moduleId},
                               {"ModuleSDOObjects", listJson(m.moduleSdoObjects, sdoJson)}};
                 })}};
  });
  Json modules = listJson(p.modules, [](const bxtarvik::EcatModule& m) {
    return Json{{"TypeName", m.typeName},
                {"Class", m.className},
                {"Name", m.name},
                {"ModuleIdent", m.moduleIdent},
                {"RxPDOList", listJson(m.rxPdoList, modulePdoJson)},
                {"TxPDOList", listJson(m.txPdoList, modulePdoJson)},
                {"SDOObjects", listJson(m.sdoObjects, sdoJson)}};
  });
  const auto& st = p.settings;
  const auto& si = p.slotsInfo;
  return {{"Name", p.name},
          {"DisplayName", p.displayName},
          {"Version", p.version},
          {"SupportProfileType", p.supportProfileType},
          {"FallbackProfile", p.fallbackProfile},
          {"Revisions", revisions},
          {"RxPDOMaps", listJson(p.rxPdoMaps, pdoMapJson)},
          {"TxPDOMaps", listJson(p.txPdoMaps, pdoMapJson)},
          {"SDOObjects", listJson(p.sdoObjects, sdoJson)},
          {"Settings",
           {{"UseSIIFromESI", st.useSiiFromEsi}, {"UseSyncOneEvent", st.useSyncOneEvent},
            {"DCOverride", st.dcOverride}, {"PDOAssign", st.pdoAssign}, {"PDOConfig", st.pdoConfig}}},
          {"AllowUserModuleMapping", p.allowUserModuleMapping},
          {"SlotsInfo",
           {{"DownloadModuleIdentList", si.downloadModuleIdentList},
            {"DownloadModuleAddressList", si.downloadModuleAddressList},
            {"DownloadModuleListTransition", si.downloadModuleListTransition},
            {"SlotPdoIncrement", si.slotPdoIncrement},
            {"SlotGroupPdoIncrement", si.slotGroupPdoIncrement},
            {"SlotIndexIncrement", si.slotIndexIncrement},
            {"SlotGroupIndexIncrement", si.slotGroupIndexIncrement}}},
          {"ModuleSlots", slots},
          {"Modules", modules}};
}

// A template because dictionary objects and their sub-items are separate types with these fields
// in common. The caller adds the key that tells them apart, Index or SubIndex, so it prints after
// the shared ones.
template <typename Item>
Json dictItemJson(const Item& o) {
  return {{"Name", o.name},       {"BitLen", o.bitLen}, {"DataType", o.dataType},
          {"Min", o.min},         {"Max", o.max},       {"Default", o.defaultValue},
          {"AccessFlags", o.accessFlags}, {"Excluded", o.excluded}};
}

Json deviceJson(const bxtarvik::EcatDevice& d) {
  Json objects = listJson(d.objectDictionary, [](const bxtarvik::EcatDictObject& o) {
    Json j = dictItemJson(o);
    j["Index"] = o.index;
    j["SubItems"] = listJson(o.subItems, [](const bxtarvik::EcatDictSubItem& s) {
      Json sj = dictItemJson(s);
      sj["SubIndex"] = s.subIndex;
      return sj;
    });
    return j;
  });
  return {{"Name", d.name},
          {"ProductCode", d.productCode},
          {"Revision", d.revision},
          {"VendorID", d.vendorId},
          {"Profile", profileJson(d.profile)},
          {"ObjectDictionary", {{"Objects", objects}}},
          {"StartupParams", listJson(d.startupParams, [](const bxtarvik::EcatStartupParam& s) {
             return Json{{"Index", s.index}, {"SubIndex", s.subIndex}, {"Value", s.value}};
           })},
          {"WriteParams", listJson(d.writeParams, [](const bxtarvik::EcatWriteParam& w) {
             return Json{{"Index", w.index}, {"SubIndex", w.subIndex}, {"Text", w.text}};
           })},
          {"IniWriteParams", listJson(d.iniWriteParams, [](const bxtarvik::EcatMotorParams& m) {
             // Two levels deep: one item per motor, and within it the list of that motor's
             // parameters.
             return Json{{"Motor", m.motor}, {"Params", listJson(m.params, [](const bxtarvik::EcatParamText& t) {
                                                return Json{{"Index", t.index}, {"SubIndex", t.subIndex},
                                                            {"Name", t.name}, {"Text", t.text}};
                                              })}};
           })}};
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
    // widen to a negative number and overwrite the bits of its neighbours.
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    // Takes six bits at a time from the top: "Man" is 0x4D616E, which splits into 19, 22, 5 and 46
    // and gives "TWFu".
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The one or two bytes left keep their high places, so the missing low bits count as zero. One
    // byte gives two characters and "==", two give three and "=": "M" becomes "TQ==".
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Indents by one space per level. The strings in the model must be valid UTF-8, or dump throws.
std::string ecatDevicesJson(const std::vector<bxtarvik::EcatDevice>& devices) {
  return Json{{"Devices", listJson(devices, deviceJson)}}.dump(1);
}

// The order of steps is part of the format: exchange of quarters (newer scheme only), XOR, offset,
// Base64, marker. A reader has to undo them backwards, so moving one changes the file.
std::string scrambleEcatText(std::string_view plain, EcatScheme scheme, const EcatScrambleKeys& keys) {
  std::string x(plain);
  if (scheme == EcatScheme::kNewer) {
    // Quarter i of position k takes the byte of quarter P^-1(i), so that the
    // reader's exchange (quarter j from quarter P(j)) restores the text.
    const std::size_t q = x.size() / 4;
    // The exchange reads from this untouched copy, since writing to x in place would overwrite
    // bytes still to be moved. The division rounds down, so up to three bytes at the end stay
    // where they are: of 10 bytes, q is 2 and bytes 8 and 9 do not move.
    const std::string y(plain);
    for (std::size_t k = 0; k < q; ++k) {
      const auto& p = keys.quarterPermutations[k % 4];
      // Each row must hold 0 to 3 once each, or one target is written twice and another keeps its
      // old byte. With 8 bytes, k = 0 and a row of 2, 0, 3, 1, bytes 0, 2, 4 and 6 go to places 4,
      // 0, 6 and 2.
      for (std::size_t j = 0; j < 4; ++j) x[(p[j] & 3) * q + k] = y[j * q + k];
    }
  }
  // Views made with an explicit size, so a zero byte inside a key does not end it.
  const std::string_view key = scheme == EcatScheme::kNewer
                                   ? std::string_view(keys.newerKey.data(), keys.newerKey.size())
                                   : std::string_view(keys.olderKey.data(), keys.olderKey.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The key repeats along the text, counted by the position after the exchange. The sum keeps
    // its low eight bits: an XOR result of 0xFE with an offset of 5 gives 0x03.
    x[i] = static_cast<char>(static_cast<uint8_t>(static_cast<uint8_t>(x[i]) ^ static_cast<uint8_t>(key[i % key.size()])) +
                             keys.byteOffset);
  }
  std::string text = encodeBase64(x);
  // Put in front after the encoding, so the marker stands in the file as it is, neither scrambled
  // nor in Base64.
  if (scheme == EcatScheme::kNewer) text.insert(0, keys.marker.data(), keys.marker.size());
  return text;
}

std::string compressEcatBody(std::string_view body, uint64_t lengthField) {
  // The worst-case size for this input, so the buffer cannot be too short. compress2 then
  // overwrites it with the number of bytes really used.
  uLongf size = compressBound(static_cast<uLong>(body.size()));
  std::string out(8 + size, '\0');
  // Lowest byte first: 0x0102 is stored as 02 01 and six zeros. The value is written as given and
  // not compared with the size of body.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(lengthField >> (8 * i));
  if (compress2(reinterpret_cast<Bytef*>(out.data() + 8), &size, reinterpret_cast<const Bytef*>(body.data()),
                static_cast<uLong>(body.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  // Cuts off the unused part of the worst-case buffer, which would otherwise follow the stream as
  // zero bytes.
  out.resize(8 + size);
  return out;
}

// Compression comes last, so the length field holds the size of the scrambled text and not of the
// JSON: 1000 bytes of JSON count as 1336 Base64 characters, plus the marker in the newer scheme.
std::string ecatConfigFile(std::string_view json, EcatScheme scheme, bool compressed, const EcatScrambleKeys& keys) {
  const std::string text = scrambleEcatText(json, scheme, keys);
  return compressed ? compressEcatBody(text) : text;
}

}  // namespace bxtest
