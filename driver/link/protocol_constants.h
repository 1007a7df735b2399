#pragma once
// The card protocol's own constants that the card and this driver must share
// (session keys, the axis-configuration signature, the bootloader's port and
// guard word), the scrambling keys of the EtherCAT description that its
// writing tool shares, and the keys of plain firmware images, in one record. Each has a
// built-in default and may be overridden by a "tarvik.protocol.*" setting of
// the profile, read as a number. The values are never logged and never
// written back to the profile.

#include <cstdint>
#include <string>

#include "link/ecat_scramble_keys.h"
#include "link/firmware_keys.h"

namespace bxtarvik {

struct ProtocolConstants {
  // Key the card of protocol generation 1 answers SET_SESSION_ID with.
  uint32_t sessionKey = 0x5BC1A7E3;
  // Key of every other generation.
  uint32_t sessionKeyLegacy = 0x3A9D0C41;
  // 24-bit pattern in the top bytes of SET_AXIS_CFG's signature word.
  uint32_t axisConfigSignature = 0xC3A95E;
  // "tarvik.protocol.ecatMarker" (30 letters and digits), ".ecatKeyOld" (55
  // characters), ".ecatKeyNew" (44), ".ecatOffset" (0 to 255) and
  // ".ecatQuarterOrder" (four permutations of 0-3 as 16 digits, commas and
  // spaces allowed between them).
  EcatScrambleKeys ecatKeys = builtInEcatScrambleKeys();
  // Where the card's bootloader listens ("bootloaderPort", 1 to 65535), and
  // the word BL_RUN_APPLICATION must carry before it starts the application
  // ("bootloaderGuard").
  uint16_t bootloaderPort = 62095;
  uint32_t bootloaderGuard = 4301;
  // Plain firmware images: "firmwareSubstitution" (512 hexadecimal digits,
  // the plain byte of each stored byte 0-255, every byte value once) and
  // "programmingKey5E70", "programmingKey5A50", "programmingKey5B20" (1 to
  // 0xFFFFFFFF).
  FirmwareKeys firmwareKeys = builtInFirmwareKeys();
};

// Reads the overrides of the profile at path over the record's values. A
// setting that is not a whole number in range (or a text of the wrong form) is refused with one line on
// standard error naming the key (never the value) and keeps the current value.
void loadProtocolConstants(const std::string& path, ProtocolConstants& constants);

}  // namespace bxtarvik
