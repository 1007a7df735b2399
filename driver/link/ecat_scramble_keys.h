#pragma once
// The constants of the scrambling layer of "EtherCAT.config". The tool that
// writes description files uses the same values; they are secrets of the file
// format, so they are never logged, shown in an error or written to a file.
// The built-in defaults can be replaced from settings by the EtherCAT mode.

#include <array>
#include <cstddef>
#include <cstdint>

namespace bxtarvik {

// A permutation of the quarters 0 to 3: the byte written into quarter j is
// the byte read from quarter perm[j]. Values are taken modulo 4.
using QuarterPermutation = std::array<uint8_t, 4>;

struct EcatScrambleKeys {
  static constexpr std::size_t kMarkerLength = 30;
  static constexpr std::size_t kOlderKeyLength = 55;
  static constexpr std::size_t kNewerKeyLength = 44;

  std::array<char, kMarkerLength> marker{};      // letters and digits; starts a newer-scheme text
  std::array<char, kOlderKeyLength> olderKey{};  // XOR key of texts without the marker
  std::array<char, kNewerKeyLength> newerKey{};  // XOR key of texts with the marker
  uint8_t byteOffset = 0;                        // added to every byte after the XOR
  std::array<QuarterPermutation, 4> quarterPermutations{};  // by position modulo 4
};

// The built-in values, the same as the description tool's.
const EcatScrambleKeys& builtInEcatScrambleKeys();

}  // namespace bxtarvik
