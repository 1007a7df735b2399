#pragma once
// Writes EtherCAT description files as the description tool does, with any
// key record: the model as JSON, the scrambled text of either scheme and the
// optional compressed body. Written apart from the driver's reader, so that a
// fault on one side shows against the other.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ethercat/ecat_model.h"
#include "link/ecat_scramble_keys.h"

namespace bxtest {

enum class EcatScheme { kNewer, kOlder };

// Standard Base64 with '=' padding.
std::string encodeBase64(std::string_view bytes);

// The JSON text of a device list, every field written under its key.
std::string ecatDevicesJson(const std::vector<bxtarvik::EcatDevice>& devices);

// The scrambled text of a plain text. Newer scheme: marker + Base64 of the
// quarter-exchanged, XOR-ed and offset bytes; older: Base64 of the XOR-ed and
// offset bytes.
std::string scrambleEcatText(std::string_view plain, EcatScheme scheme, const bxtarvik::EcatScrambleKeys& keys);

// A 64-bit little-endian length field followed by the zlib stream of body.
std::string compressEcatBody(std::string_view body, uint64_t lengthField);
inline std::string compressEcatBody(std::string_view body) { return compressEcatBody(body, body.size()); }

// A whole description file of a JSON text.
std::string ecatConfigFile(std::string_view json, EcatScheme scheme, bool compressed,
                           const bxtarvik::EcatScrambleKeys& keys);

}  // namespace bxtest
