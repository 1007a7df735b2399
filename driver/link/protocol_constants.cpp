/*
 * Overrides the built-in protocol constants with the profile's settings, one key at a time. Each
 * reader follows the same path: fetch the value, return silently if the key is absent, check the
 * form, and write the field only when the whole value passes. A refused setting therefore leaves
 * its field as it was and does not stop the settings after it. Texts and tables are built in local
 * copies first, so a half-read one never reaches the record.
 */
#include "link/protocol_constants.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "bxcore/config.h"

namespace bxtarvik {
namespace {

// The key holds a text, a boolean or a list (anything a number read misses).
bool holdsOtherThanNumber(const std::string& path, const char* key) {
  // Only the returned length counts, so room for the terminator is enough. The boolean default 2
  // is neither true nor false, so any other answer means the key holds a boolean.
  char none[1];
  return bx_config_get_string(path.c_str(), key, none, sizeof none, "") >= 0 ||
         bx_config_get_bool(path.c_str(), key, 2) != 2 || bx_config_array_len(path.c_str(), key) >= 0;
}

// A NaN default tells an absent key from any number the profile could hold.
void readConstant(const std::string& path, const char* key, double max, uint32_t& value) {
  const double read = bx_config_get_double(path.c_str(), key, NAN);
  if (std::isnan(read) && !holdsOtherThanNumber(path, key)) return;
  // A key that holds a text reads as NaN and is caught here by isfinite. The range is checked
  // before the cast because converting a double that does not fit is undefined. With a maximum of
  // 255, both 256 and 12.5 are refused.
  if (!std::isfinite(read) || read < 0 || read > max || read != std::floor(read)) {
    std::fprintf(stderr,
                 "tarvik: ignoring %s in %s - it must be a whole number from 0 to %.0f; the built-in value "
                 "stays.\n",
                 key, path.c_str(), max);
    return;
  }
  value = static_cast<uint32_t>(read);
}

void refuse(const std::string& path, const char* key, const char* form) {
  std::fprintf(stderr, "tarvik: ignoring %s in %s - it must be %s; the built-in value stays.\n", key,
               path.c_str(), form);
}

// A whole number from min to max, into a field narrower than 32 bits too.
template <typename T>
void readRanged(const std::string& path, const char* key, double min, double max, T& value) {
  // A double holds whole numbers up to 4294967295 exactly, so a full 32-bit value loses nothing on
  // the way.
  const double read = bx_config_get_double(path.c_str(), key, NAN);
  if (std::isnan(read) && !holdsOtherThanNumber(path, key)) return;
  if (!std::isfinite(read) || read < min || read > max || read != std::floor(read)) {
    char form[96];
    std::snprintf(form, sizeof form, "a whole number from %.0f to %.0f", min, max);
    refuse(path, key, form);
    return;
  }
  value = static_cast<T>(read);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void readSubstitution(const std::string& path, std::array<uint8_t, 256>& table) {
  const char* key = "tarvik.protocol.firmwareSubstitution";
  const char* form = "a text of 512 hexadecimal digits using every byte value once";
  char text[520];
  // The buffer has room for more than 512 digits and the terminator, so a longer text is not cut
  // down to a length that would pass.
  const int length = bx_config_get_string(path.c_str(), key, text, sizeof text, nullptr);
  if (length < 0) {
    // holdsOtherThanNumber does not see a number, so that is looked for separately; without it a
    // number at this key would be ignored without a word.
    if (!std::isnan(bx_config_get_double(path.c_str(), key, NAN)) || holdsOtherThanNumber(path, key))
      refuse(path, key, form);
    return;
  }
  std::array<uint8_t, 256> read{};
  std::array<bool, 256> seen{};
  // The length is settled before the loop, which reads digits up to index 511.
  bool good = length == 512;
  for (size_t i = 0; good && i < 256; ++i) {
    const int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    // The digit checks come first, as a -1 must not reach the shift or the index. The digits 4 and
    // f give 4 * 16 + 15 = 79. With 256 entries and no repeats, every byte value occurs once, so
    // the table can be inverted.
    if (hi < 0 || lo < 0 || seen[static_cast<size_t>(hi << 4 | lo)]) {
      good = false;
      break;
    }
    read[i] = static_cast<uint8_t>(hi << 4 | lo);
    seen[read[i]] = true;
  }
  if (!good) return refuse(path, key, form);
  table = read;
}

// The text at key: false when absent; a key that holds anything but a text is
// refused like a text of the wrong form.
bool readText(const std::string& path, const char* key, const char* form, std::string& text) {
  std::array<char, 256> buffer{};
  const int n = bx_config_get_string(path.c_str(), key, buffer.data(), static_cast<int>(buffer.size()), "");
  if (n < 0) {
    const bool present = !std::isnan(bx_config_get_double(path.c_str(), key, NAN)) ||
                         bx_config_get_bool(path.c_str(), key, 2) != 2 ||
                         bx_config_array_len(path.c_str(), key) >= 0;
    if (present) refuse(path, key, form);
    return false;
  }
  // The length can exceed what the buffer holds; the assign below would then read past its end.
  if (n >= static_cast<int>(buffer.size())) {
    refuse(path, key, form);
    return false;
  }
  text.assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

template <std::size_t N>
void readKeyText(const std::string& path, const char* key, const char* form, bool lettersAndDigits,
                 std::array<char, N>& value) {
  std::string text;
  if (!readText(path, key, form, text)) return;
  // The length must match the field exactly: the copy below fills it to the last character and
  // adds no terminator.
  bool ok = text.size() == N;
  for (const char c : text) {
    if (c == '\0') ok = false;
    if (lettersAndDigits && !std::isalnum(static_cast<unsigned char>(c))) ok = false;
  }
  if (!ok) {
    refuse(path, key, form);
    return;
  }
  std::copy(text.begin(), text.end(), value.begin());
}

void readQuarterOrder(const std::string& path, EcatScrambleKeys& keys) {
  const char* key = "tarvik.protocol.ecatQuarterOrder";
  const char* form = "four permutations of the digits 0 to 3 (16 digits)";
  std::string text;
  if (!readText(path, key, form, text)) return;
  std::array<QuarterPermutation, 4> order{};
  size_t digits = 0;
  for (const char c : text) {
    // Separators are skipped wherever they stand, and digits fill the rows in turn: the sixth
    // digit has index 5 and lands in order[1][1]. The limit of 16 is tested before the write,
    // which keeps the index inside the array.
    if (c == ',' || c == ' ') continue;
    if (c < '0' || c > '3' || digits >= 16) return refuse(path, key, form);
    order[digits / 4][digits % 4] = static_cast<uint8_t>(c - '0');
    ++digits;
  }
  if (digits != 16) return refuse(path, key, form);
  for (const QuarterPermutation& p : order) {
    unsigned seen = 0;
    // One bit for each value: 0, 1, 2, 3 gives 0xF, while 0, 1, 1, 3 gives 0xB and is refused.
    for (const uint8_t v : p) seen |= 1u << v;
    if (seen != 0xFu) return refuse(path, key, form);
  }
  keys.quarterPermutations = order;
}

}  // namespace

void loadProtocolConstants(const std::string& path, ProtocolConstants& constants) {
  readConstant(path, "tarvik.protocol.sessionKey", 4294967295.0, constants.sessionKey);
  readConstant(path, "tarvik.protocol.sessionKeyLegacy", 4294967295.0, constants.sessionKeyLegacy);
  readConstant(path, "tarvik.protocol.axisConfigSignature", 16777215.0, constants.axisConfigSignature);
  EcatScrambleKeys& keys = constants.ecatKeys;
  readKeyText(path, "tarvik.protocol.ecatMarker", "a text of 30 letters and digits", true, keys.marker);
  readKeyText(path, "tarvik.protocol.ecatKeyOld", "a text of 55 characters", false, keys.olderKey);
  readKeyText(path, "tarvik.protocol.ecatKeyNew", "a text of 44 characters", false, keys.newerKey);
  // readConstant writes 32 bits, so the byte goes through a wider copy. The maximum of 255 makes
  // the cast back exact, and a refused setting returns the old byte.
  uint32_t offset = keys.byteOffset;
  readConstant(path, "tarvik.protocol.ecatOffset", 255.0, offset);
  keys.byteOffset = static_cast<uint8_t>(offset);
  readQuarterOrder(path, keys);
  readRanged(path, "tarvik.protocol.bootloaderPort", 1, 65535.0, constants.bootloaderPort);
  readRanged(path, "tarvik.protocol.bootloaderGuard", 0, 4294967295.0, constants.bootloaderGuard);
  FirmwareKeys& firmware = constants.firmwareKeys;
  readRanged(path, "tarvik.protocol.programmingKey5E70", 1, 4294967295.0, firmware.programmingKeyQn70);
  readRanged(path, "tarvik.protocol.programmingKey5A50", 1, 4294967295.0, firmware.programmingKeyQmx50);
  readRanged(path, "tarvik.protocol.programmingKey5B20", 1, 4294967295.0, firmware.programmingKeyQ420);
  readSubstitution(path, firmware.unscrambleTable);
}

}  // namespace bxtarvik
