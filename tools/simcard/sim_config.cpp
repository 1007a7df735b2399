/*
 * Converts a simulated card's settings between JSON text and a SimCardConfig. Reading looks up
 * each member of the top-level object in kKeys, whose row holds the check, the store and the
 * wording for the error message. The setters write to a local config that starts from the
 * defaults, and the caller's copy is replaced only after the last member has passed. Writing goes
 * the other way without checks, under the same key names, so settings that were read can be
 * printed and read again.
 */
#include "sim_config.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/udp_socket.h"

namespace bx::simcard {
namespace {

using nlohmann::json;

// A number from a JSON number or a "0x..."/decimal text.
bool read_number(const json& v, double* out) {
  if (v.is_number()) {
    *out = v.get<double>();
    return std::isfinite(*out);
  }
  if (!v.is_string()) return false;
  std::string_view s = v.get_ref<const std::string&>();
  int base = 10;
  // from_chars takes no "0x" prefix, so it is cut off here: "0x1F" gives 31. A bare "0x" is too
  // short for this branch and fails below as decimal text.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  // Unsigned, so a text with a minus sign fails; a negative countA has to be a JSON number. The
  // result leaves as a double, which holds whole numbers exactly up to 2^53.
  uint64_t value = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // The whole text must be used up: "12ab" stops at the a and "1.5" at the point, so both are
  // refused, as is a value beyond 64 bits.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return false;
  *out = static_cast<double>(value);
  return true;
}

// One row per setting. apply returns false without touching the config when the value does not
// fit; accepts then completes "it must be ..." in the error message.
struct Key {
  const char* name;
  const char* accepts;
  std::function<bool(const json&, SimCardConfig&)> apply;
};

template <typename T>
std::function<bool(const json&, SimCardConfig&)> integer(T SimCardConfig::*field, double lo, double hi) {
  return [=](const json& v, SimCardConfig& c) {
    double d = 0;
    if (!read_number(v, &d) || d != std::floor(d) || d < lo || d > hi) return false;
    c.*field = static_cast<T>(d);
    return true;
  };
}

std::function<bool(const json&, SimCardConfig&)> boolean(bool SimCardConfig::*field) {
  return [=](const json& v, SimCardConfig& c) {
    if (!v.is_boolean()) return false;
    c.*field = v.get<bool>();
    return true;
  };
}

// [[{"bits": n, "digital": true|false, "value": n}, ...], ...]: each slave's input entries.
bool read_ecat_slaves(const json& v, SimCardConfig& c) {
  if (!v.is_array() || v.size() > 32) return false;
  std::vector<SimEcatSlave> slaves;
  for (const json& s : v) {
    if (!s.is_array()) return false;
    SimEcatSlave slave;
    for (const json& e : s) {
      if (!e.is_object()) return false;
      // Keys left out keep their defaults, so {} is a valid entry of 0 bits, not digital, value 0.
      SimEcatEntry entry;
      double d = 0;
      for (auto it = e.begin(); it != e.end(); ++it) {
        if (it.key() == "bits") {
          if (!read_number(it.value(), &d) || d != std::floor(d) || d < 0 || d > 64) return false;
          entry.bits = static_cast<int>(d);
        } else if (it.key() == "digital") {
          if (!it.value().is_boolean()) return false;
          entry.digital = it.value().get<bool>();
        } else if (it.key() == "value") {
          // The limit is 2^64 - 2048, the largest double below 2^64. A bound written as
          // 18446744073709551615 would round up to 2^64 and let through a value that does not fit
          // uint64_t.
          if (!read_number(it.value(), &d) || d != std::floor(d) || d < 0 || d > 18446744073709549568.0)
            return false;
          entry.value = static_cast<uint64_t>(d);
        } else {
          return false;
        }
      }
      slave.inputs.push_back(entry);
    }
    slaves.push_back(slave);
  }
  c.ecat_slaves = slaves;
  return true;
}

// The texts repeat the bounds by hand: if kMaxMotors changes, "an integer 0-24" has to change with
// it. A new row also needs its line in sim_config_to_json, or the setting is missing from the
// printed configuration.
const Key kKeys[] = {
    {"boardId", "an integer 0-0xFFFF", integer(&SimCardConfig::board_id, 0, 0xFFFF)},
    {"firmware", "a BCD word 0-0xFFFF", integer(&SimCardConfig::firmware, 0, 0xFFFF)},
    {"fpga", "an integer 0-0xFFFF", integer(&SimCardConfig::fpga, 0, 0xFFFF)},
    {"serial", "an integer 0-0xFFFFFFFF", integer(&SimCardConfig::serial, 0, 4294967295.0)},
    {"generation", "an integer 0-255", integer(&SimCardConfig::generation, 0, 255)},
    {"word20", "an integer 0-0xFFFF", integer(&SimCardConfig::word20, 0, 0xFFFF)},
    {"bootloader", "true or false", boolean(&SimCardConfig::bootloader)},
    {"identifyAddress", "a dotted IPv4 address or \"\"",
     [](const json& v, SimCardConfig& c) {
       if (!v.is_string()) return false;
       const std::string& s = v.get_ref<const std::string&>();
       // An empty text skips the parse. Otherwise parse_ipv4 serves only as a check, with nowhere
       // to put its result, and the text itself is stored.
       if (!s.empty() && !platform::parse_ipv4(s, nullptr)) return false;
       c.identify_address = s;
       return true;
     }},
    {"motors", "an integer 0-24", integer(&SimCardConfig::motors, 0, kMaxMotors)},
    {"encoders", "an integer 0-64", integer(&SimCardConfig::encoders, 0, 64)},
    {"adcs", "an integer 0-16", integer(&SimCardConfig::adcs, 0, kMaxAnalogIn)},
    {"dacs", "an integer 0-8", integer(&SimCardConfig::dacs, 0, kMaxAnalogOut)},
    {"stepgens", "an integer 0-24", integer(&SimCardConfig::stepgens, 0, kMaxMotors)},
    {"countA", "a 32-bit integer", integer(&SimCardConfig::count_a, -2147483648.0, 2147483647.0)},
    {"countB", "a 32-bit integer", integer(&SimCardConfig::count_b, -2147483648.0, 2147483647.0)},
    {"tickUs", "a number 0-1000",
     [](const json& v, SimCardConfig& c) {
       double d = 0;
       if (!read_number(v, &d) || d < 0 || d > 1000) return false;
       c.tick_us = static_cast<float>(d);
       return true;
     }},
    {"sessionKey", "an integer 0-0xFFFFFFFF", integer(&SimCardConfig::session_key, 0, 4294967295.0)},
    {"sessionKeyLegacy", "an integer 0-0xFFFFFFFF",
     integer(&SimCardConfig::session_key_legacy, 0, 4294967295.0)},
    {"legacyMode", "true or false", boolean(&SimCardConfig::legacy_mode)},
    {"axisConfigSignature", "a 24-bit integer 0-0xFFFFFF",
     integer(&SimCardConfig::axis_config_signature, 0, 0xFFFFFF)},
    {"servoHz", "a number 100-20000",
     [](const json& v, SimCardConfig& c) {
       double d = 0;
       if (!read_number(v, &d) || d < 100 || d > 20000) return false;
       c.servo_hz = d;
       return true;
     }},
    {"vectorHz", "0 (the servo rate) or a number 100-20000",
     [](const json& v, SimCardConfig& c) {
       double d = 0;
       // Zero is allowed apart from the range: 0 and 100 pass, 50 does not.
       if (!read_number(v, &d) || !(d == 0 || (d >= 100 && d <= 20000))) return false;
       c.vector_hz = d;
       return true;
     }},
    {"fifoCapacity", "an integer 1-100000", integer(&SimCardConfig::fifo_capacity, 1, 100000)},
    {"commandCapacity", "an integer 1-100000", integer(&SimCardConfig::command_capacity, 1, 100000)},
    {"linkTimeoutMs", "an integer 1-600000", integer(&SimCardConfig::link_timeout_ms, 1, 600000)},
    {"legacyLinkTimeoutMs", "an integer 1-600000",
     integer(&SimCardConfig::legacy_link_timeout_ms, 1, 600000)},
    {"bootloaderReportsBoard", "true or false", boolean(&SimCardConfig::bootloader_reports_board)},
    {"keyPage", "true or false", boolean(&SimCardConfig::key_page)},
    {"keyId", "an integer 0-0xFFFFFFFF", integer(&SimCardConfig::key_id, 0, 4294967295.0)},
    {"programmingKey", "an integer 0-0xFFFFFFFF", integer(&SimCardConfig::programming_key, 0, 4294967295.0)},
    {"bootloaderGuard", "an integer 0-0xFFFFFFFF", integer(&SimCardConfig::bootloader_guard, 0, 4294967295.0)},
    {"restartMs", "an integer 0-600000", integer(&SimCardConfig::restart_ms, 0, 600000)},
    {"signatureMs", "an integer 0-600000", integer(&SimCardConfig::signature_ms, 0, 600000)},
    {"inputs", "a list of active input numbers 0-95",
     [](const json& v, SimCardConfig& c) {
       if (!v.is_array()) return false;
       // Starts with all inputs off, so the list is the full set of active inputs and [] clears
       // them. A number given twice just sets its bit again.
       std::array<uint32_t, 3> words{};
       for (const json& e : v) {
         double d = 0;
         if (!read_number(e, &d) || d != std::floor(d) || d < 0 || d > 95) return false;
         const int n = static_cast<int>(d);
         // Input 70 is bit 6 of word 2: 70 / 32 = 2 and 70 % 32 = 6.
         words[static_cast<size_t>(n / 32)] |= 1u << (n % 32);
       }
       c.inputs = words;
       return true;
     }},
    {"ecatWired", "true or false", boolean(&SimCardConfig::ecat_wired)},
    {"ecatSlaves",
     "a list of at most 32 slaves, each a list of input entries {\"bits\": 0-64, \"digital\": true or false, "
     "\"value\": a whole number 0 or more}",
     read_ecat_slaves},
};

}  // namespace

// When it returns false, *out keeps its old value and the first problem met goes to error. error
// may be null; out may not.
bool parse_sim_config(const std::string& json_text, SimCardConfig* out, std::string* error) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::parse_error& e) {
    if (error) *error = std::string("the card configuration is not valid JSON: ") + e.what();
    return false;
  }
  if (!doc.is_object()) {
    if (error) *error = "the card configuration must be a JSON object of settings";
    return false;
  }
  // Starts from the defaults and not from *out, so a key missing from the text resets that field
  // instead of keeping the caller's value.
  SimCardConfig config;
  // json keeps object members sorted by name, so of two bad settings the alphabetically first is
  // reported. No setter reads another's field, so the order has no other effect.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const Key* key = nullptr;
    for (const Key& k : kKeys)
      if (it.key() == k.name) key = &k;
    if (key == nullptr) {
      if (error) *error = "unknown card setting \"" + it.key() + "\" - remove it or check its spelling";
      return false;
    }
    // With motors at 30 the message reads: card setting "motors" is 30 - it must be an integer
    // 0-24.
    if (!key->apply(it.value(), config)) {
      if (error)
        *error =
            "card setting \"" + it.key() + "\" is " + it.value().dump() + " - it must be " + key->accepts;
      return false;
    }
  }
  *out = config;
  return true;
}

// Expands the input words into input numbers and the slaves into nested lists, the forms the
// setters accept. Values are not checked, so a config built in code with 30 motors prints but
// cannot be read back.
std::string sim_config_to_json(const SimCardConfig& c) {
  json inputs = json::array();
  for (int n = 0; n < 96; ++n)
    if ((c.inputs[static_cast<size_t>(n / 32)] >> (n % 32)) & 1u) inputs.push_back(n);
  // An explicit array, since a default json is null: an empty slave list must print as [], because
  // read_ecat_slaves refuses null. The entries below need the same.
  json slaves = json::array();
  for (const SimEcatSlave& slave : c.ecat_slaves) {
    json entries = json::array();
    for (const SimEcatEntry& e : slave.inputs)
      entries.push_back({{"bits", e.bits}, {"digital", e.digital}, {"value", e.value}});
    slaves.push_back(entries);
  }
  const json doc = {{"boardId", c.board_id},
                    {"firmware", c.firmware},
                    {"fpga", c.fpga},
                    {"serial", c.serial},
                    {"generation", c.generation},
                    {"word20", c.word20},
                    {"bootloader", c.bootloader},
                    {"identifyAddress", c.identify_address},
                    {"motors", c.motors},
                    {"encoders", c.encoders},
                    {"adcs", c.adcs},
                    {"dacs", c.dacs},
                    {"stepgens", c.stepgens},
                    {"countA", c.count_a},
                    {"countB", c.count_b},
                    {"tickUs", c.tick_us},
                    {"sessionKey", c.session_key},
                    {"sessionKeyLegacy", c.session_key_legacy},
                    {"legacyMode", c.legacy_mode},
                    {"axisConfigSignature", c.axis_config_signature},
                    {"servoHz", c.servo_hz},
                    {"vectorHz", c.vector_hz},
                    {"fifoCapacity", c.fifo_capacity},
                    {"commandCapacity", c.command_capacity},
                    {"linkTimeoutMs", c.link_timeout_ms},
                    {"legacyLinkTimeoutMs", c.legacy_link_timeout_ms},
                    {"inputs", inputs},
                    {"ecatWired", c.ecat_wired},
                    {"ecatSlaves", slaves},
                    {"bootloaderReportsBoard", c.bootloader_reports_board},
                    {"keyPage", c.key_page},
                    {"keyId", c.key_id},
                    {"programmingKey", c.programming_key},
                    {"bootloaderGuard", c.bootloader_guard},
                    {"restartMs", c.restart_ms},
                    {"signatureMs", c.signature_ms}};
  return doc.dump();
}

}  // namespace bx::simcard
