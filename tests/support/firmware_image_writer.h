#pragma once
// Writes firmware image files as their producer does, with any key record:
// plain images from a description of their payload's tags, and protected
// images with their container header. Written apart from the driver's reader.

#include <cstdint>
#include <optional>
#include <string>

#include "link/firmware_keys.h"

namespace bxtest {

struct PlainImageSpec {
  bool line1Tag = true;              // "BRNX++"
  bool line0Tag = false;             // "PIC32++"
  bool line0TagFirst = false;        // "PIC32++" stands before "BRNX++" in the payload
  std::string revisionText = "5E701.2.15";   // behind the revision tag(s)
  std::optional<std::string> dateText = " Jan 10 2025 ";  // behind the date tag; none: no tag
  std::optional<std::string> keyText;        // behind "FW_PGM_KEY" + board + ":"; none: no tag
  std::size_t payloadSize = 4096;            // bytes behind the 160-byte block
  uint32_t seed = 1;                         // filler bytes
};

struct PlainImage {
  std::string file;       // the whole file
  std::string plainPayload;  // the payload before the substitution
};

PlainImage plainFirmwareImage(const PlainImageSpec& spec, const bxtarvik::FirmwareKeys& keys);

struct ProtectedImageSpec {
  uint16_t format = 1;
  uint16_t boardId = 0x5E70;
  uint16_t version = 0x1215;
  uint32_t buildDay = 400;
  uint32_t keyId = 0xC0FFEE01;
  uint32_t headerPayloadSize = 4096;      // the size the header states
  std::size_t payloadSize = 4096;         // the bytes that follow it
  uint32_t seed = 1;
};

// The header's bytes 24-27 hold a CRC-32 of the payload, the simulated card's
// stand-in for the signature.
std::string protectedFirmwareImage(const ProtectedImageSpec& spec);

// The CRC-32 (zlib's) of bytes.
uint32_t firmwareCrc32(const std::string& bytes);

}  // namespace bxtest
