/*
 * Keeps the machine overrides in a map under one text key and turns that map into JSON text and
 * back. Loading takes the parsed root through read_entry into store_cut_override, which builds the
 * key. Saving goes the other way through entry_line, which splits the key again, because
 * BxCutOverride itself holds neither process, thickness nor material. The layout made by
 * cut_override_key and the split in entry_line must therefore change together. Nothing here locks:
 * the map belongs to the caller, who must hold off other threads.
 */
#include "plasma/cut_overrides.h"

#include <cmath>
#include <string_view>

#include "plasma/cut_json.h"
#include "plasma/number_text.h"

namespace bx::plasma {
namespace {

// Two entries with the same process, material and thickness do not add up: the later one in the
// file replaces the earlier one whole.
void read_entry(const CutJsonValue& v, BxCutOverrideMap& overrides) {
  BxCutOverride o;
  o.cutSpeed = cut_optional(v, "cutSpeed");
  o.cutHeight = cut_optional(v, "cutHeight");
  o.arcVoltage = cut_optional(v, "arcVoltage");
  o.pierceHeight = cut_optional(v, "pierceHeight");
  o.pierceDelay = cut_optional(v, "pierceDelay");
  o.thcDelay = cut_optional(v, "thcDelay");
  o.gasPressure = cut_optional(v, "gasPressure");
  // False is a real setting here, so presence has its own flag. Without the key, thcEnabledPresent
  // stays false and the default true does not count as tuning.
  if (cut_json_has(v, "thcEnabled")) {
    o.thcEnabledPresent = true;
    o.thcEnabled = cut_json_bool(v, "thcEnabled", true);
  }
  o.reason = cut_json_text(v, "reason", "");
  o.updatedBy = cut_json_text(v, "updatedBy", "");
  const double thickness = cut_json_number(v, "thickness");
  const std::string material = cut_json_text(v, "material", "");
  // A JSON number arrives as a double, and a plain cast out of range would be undefined. 3e9
  // becomes 2147483647 and 2.9 becomes 2.
  const int32_t process = saturate_to_int32(cut_json_number(v, "processId"));
  store_cut_override(overrides, process, material, thickness, o);
}

// ", "name": value — skipped for a value the reader could not take back
// (inf or nan would make the whole file unreadable).
void append_number(std::string& line, const char* name, const BxCutOptional& o) {
  if (!o.present || !std::isfinite(o.value)) return;
  line += ", \"";
  line += name;
  line += "\": ";
  // Four decimals bound what survives a save: 0.00004 is written as 0.0000 and comes back as a
  // present 0.
  line += format_fixed(o.value, 4);
}

void append_text(std::string& line, const char* name, const std::string& text) {
  // An empty text is left out, and read_entry's default "" gives the same value back.
  if (text.empty()) return;
  line += ", \"";
  line += name;
  line += "\": \"";
  line += escape_override_text(text);
  line += '"';
}

// Example: key "3|63500|MS" gives processId 3, material "MS" and thickness 6.3500. Four decimals
// match the key's ten-thousandths, so reading the line back gives the same key.
std::string entry_line(const std::string& key, const BxCutOverride& o) {
  // The key is "<process>|<ten-thousandths>|<material>"; the material may hold bars.
  const std::size_t bar1 = key.find('|');
  const std::size_t bar2 = bar1 == std::string::npos ? std::string::npos : key.find('|', bar1 + 1);
  const std::string_view k(key);
  const std::string_view process = bar1 == std::string::npos ? k : k.substr(0, bar1);
  const std::string_view ticks =
      bar2 == std::string::npos ? std::string_view() : k.substr(bar1 + 1, bar2 - bar1 - 1);
  const std::string material = bar2 == std::string::npos ? std::string() : key.substr(bar2 + 1);
  double tick_value = 0.0;
  // With no second bar ticks is empty, the parser leaves 0 and the entry is written with thickness
  // 0.
  parse_number_prefix(ticks, tick_value);

  std::string line = "    { \"processId\": " + std::to_string(parse_leading_int(process));
  line += ", \"material\": \"" + escape_override_text(material) + "\"";
  line += ", \"thickness\": " + format_fixed(tick_value / 10000.0, 4);
  append_number(line, "cutSpeed", o.cutSpeed);
  append_number(line, "cutHeight", o.cutHeight);
  append_number(line, "arcVoltage", o.arcVoltage);
  append_number(line, "pierceHeight", o.pierceHeight);
  append_number(line, "pierceDelay", o.pierceDelay);
  append_number(line, "thcDelay", o.thcDelay);
  append_number(line, "gasPressure", o.gasPressure);
  if (o.thcEnabledPresent) line += o.thcEnabled ? ", \"thcEnabled\": true" : ", \"thcEnabled\": false";
  append_text(line, "reason", o.reason);
  append_text(line, "updatedBy", o.updatedBy);
  line += " }";
  return line;
}

}  // namespace

// Example: process 3, "MS" and 6.35 give "3|63500|MS". The rounding absorbs the noise of a unit
// conversion: 6.35001 gives the same key. The material must match byte for byte.
std::string cut_override_key(int32_t process_id, const std::string& material, double thickness) {
  return std::to_string(process_id) + "|" + std::to_string(round_to_int64(thickness * 10000.0)) + "|" +
         material;
}

// The thickness must be in the library's length unit, not always mm. The pointer leads into the
// map and dies when load_cut_overrides swaps the contents out, so use it under the same lock as
// the search.
const BxCutOverride* find_cut_override(const BxCutOverrideMap& overrides, int32_t process_id,
                                       const std::string& material, double thickness) {
  const auto it = overrides.find(cut_override_key(process_id, material, thickness));
  return it == overrides.end() ? nullptr : &it->second;
}

// Replaces the whole entry: fields absent in values are not kept from the old one. A caller that
// wants them kept merges first, as set_cut_override does.
void store_cut_override(BxCutOverrideMap& overrides, int32_t process_id, const std::string& material,
                        double thickness, const BxCutOverride& values) {
  overrides.insert_or_assign(cut_override_key(process_id, material, thickness), values);
}

// If the root yields no "overrides" array, the result is still true and the map ends up empty.
bool load_cut_overrides(BxCutOverrideMap& overrides, const std::string& json, std::string* error) {
  CutJsonValue root;
  if (!read_cut_json_document(json, root, error)) return false;
  // Built apart and swapped in, so nothing is lost if building fails part-way.
  BxCutOverrideMap loaded;
  if (const auto* entries = cut_json_array(root, "overrides")) {
    for (const CutJsonValue& e : *entries) read_entry(e, loaded);
  }
  overrides.swap(loaded);
  return true;
}

// Lines follow the map's byte order, so process 10 comes before process 2. The same map gives the
// same text.
std::string save_cut_overrides(const BxCutOverrideMap& overrides) {
  std::string text = "{\n  \"overrides\": [\n";
  std::size_t left = overrides.size();
  for (const auto& [key, o] : overrides) {
    text += entry_line(key, o);
    // Counts down the remaining entries, because JSON allows no comma after the last one.
    text += --left > 0 ? ",\n" : "\n";
  }
  if (overrides.empty()) text += "\n";
  text += "  ]\n}\n";
  return text;
}

// Bytes above 0x7F pass unchanged, so UTF-8 text stays whole. Blanks in place of line breaks keep
// one entry on one line, but the breaks do not come back on load.
std::string escape_override_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\t' || c == '\n' || c == '\r') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace bx::plasma
