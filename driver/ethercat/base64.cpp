/*
 * Decodes Base64 text through a 256-entry table built at compile time. decodeBase64 checks the
 * length and padding, sizes the result once, then turns each four characters into three bytes; a
 * character outside the alphabet throws from sextet.
 */
#include "ethercat/base64.h"

#include <array>
#include <cstdint>

namespace bxtarvik {
namespace {

constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

// '=' is not in the table either, so a padding sign anywhere but at the very end is refused here.
uint32_t sextet(char c) {
  const int8_t v = kDecode[static_cast<uint8_t>(c)];
  if (v == kInvalid) throw Base64Error("Invalid base64 encoded data - Invalid character");
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string decodeBase64(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() % 4 != 0) throw Base64Error("Invalid base64 encoded data - Size not divisible by 4");
  std::size_t padding = 0;
  for (std::size_t i = text.size() - 4; i < text.size(); ++i) {
    if (text[i] == '=') ++padding;
  }
  if (padding > 2) throw Base64Error("Invalid base64 encoded data - Found more than 2 padding signs");

  const std::size_t groups = text.size() / 4;
  // "TWE=" is one group with one padding sign, so 3 * 1 - 1 = 2 bytes come out: "Ma".
  std::string out(3 * groups - padding, '\0');
  const std::size_t fullGroups = padding == 0 ? groups : groups - 1;
  std::size_t o = 0;
  for (std::size_t g = 0; g < fullGroups; ++g) {
    const char* p = text.data() + 4 * g;
    const uint32_t v = sextet(p[0]) << 18 | sextet(p[1]) << 12 | sextet(p[2]) << 6 | sextet(p[3]);
    out[o++] = static_cast<char>(v >> 16);
    out[o++] = static_cast<char>(v >> 8);
    out[o++] = static_cast<char>(v);
  }
  if (padding > 0) {
    const char* p = text.data() + 4 * fullGroups;
    // The third character carries data only when there is a single padding sign; with two, just
    // the top byte is used.
    const uint32_t v = sextet(p[0]) << 18 | sextet(p[1]) << 12 | (padding == 1 ? sextet(p[2]) << 6 : 0);
    out[o++] = static_cast<char>(v >> 16);
    if (padding == 1) out[o++] = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace bxtarvik
