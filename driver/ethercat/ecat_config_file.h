#pragma once
// "EtherCAT.config": the description of the machine's EtherCAT slaves beside
// the machine configuration. The file carries up to three layers: an optional
// compressed body (64-bit little-endian length, then a zlib stream), always a
// scrambled Base64 text (newer scheme: a marker in front; older: none), and
// inside it a JSON document without comments.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ethercat/ecat_model.h"
#include "link/ecat_scramble_keys.h"

namespace bxtarvik {

// Largest inflated body a length field may announce.
constexpr uint64_t kMaxEcatConfigBody = 0x10000000;

// "EtherCAT.config" in the folder of the machine configuration ('\' and '/'
// both separate); the bare name when the path has no folder part.
std::string etherCatConfigPath(const std::string& machineConfigPath);

// The most an "EtherCAT.config" may hold: the Base64 text of the largest body.
constexpr uint64_t kMaxEcatConfigFile = (kMaxEcatConfigBody + 2) / 3 * 4 + 64;

// Reads, unscrambles, parses and converts the file. True: devices holds the
// file's list (possibly empty). False on any failure, devices untouched.
// Only a regular file of at most kMaxEcatConfigFile bytes is read; why (when
// given) then says what the path is instead ("is not a regular file"), or
// stays empty. Nothing is logged: the caller reports the failure.
bool loadEtherCatConfig(const std::string& path, std::vector<EcatDevice>& devices,
                        const EcatScrambleKeys& keys = builtInEcatScrambleKeys(), std::string* why = nullptr);

// The same for the file's content already in memory.
bool parseEtherCatConfig(std::string_view content, std::vector<EcatDevice>& devices,
                         const EcatScrambleKeys& keys = builtInEcatScrambleKeys());

// Undoes the compression layer. out always holds usable text: the inflated body
// (0), or the raw content when it starts with the marker (0), is no compressed
// body (-1: shorter than 8 bytes, length 0 or above kMaxEcatConfigBody) or does
// not inflate within its length (-2).
int inflateConfigBody(std::string_view raw, std::string& out,
                      const EcatScrambleKeys& keys = builtInEcatScrambleKeys());

// The plain text of a scrambled text of either scheme; throws Base64Error.
std::string unscrambleConfigText(std::string_view text, const EcatScrambleKeys& keys = builtInEcatScrambleKeys());

// The plain text of a newer-scheme text; empty when it does not start with the
// marker. Throws Base64Error.
std::string unscrambleMarkedText(std::string_view text, const EcatScrambleKeys& keys = builtInEcatScrambleKeys());

// The newer scheme's quarter exchange, in place: with q = size / 4, position k
// of every quarter (k < q) takes its byte from quarter perms[k % 4][j]; the last
// size - 4q bytes stay where they are.
void exchangeQuarters(std::string& bytes, const std::array<QuarterPermutation, 4>& perms);

}  // namespace bxtarvik
