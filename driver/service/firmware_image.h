#pragma once
// Firmware image files and their checks.
//
// Protected image ("*.bxb" usually): a 160-byte little-endian container
// header ("BXB1", format 1, board, version, build day, payload size, key id,
// then bytes only the card reads) and the payload, passed on unchanged.
// Plain image: a 160-byte block nobody reads, then the payload stored through
// a byte substitution. Its tags (revision with board and version, build date,
// programming key) are searched in an unscrambled copy; the stored bytes are
// what the card gets.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/firmware_keys.h"

namespace bxtarvik {

constexpr std::size_t kFirmwareHeaderSize = 160;
constexpr std::size_t kMaxFirmwarePayload = 450000;
constexpr std::size_t kMaxFirmwareFileSize = kFirmwareHeaderSize + kMaxFirmwarePayload;

struct FirmwareImage {
  enum Kind : int32_t { kNone = 0, kPlain = 1, kProtected = 2 };

  int32_t kind = kNone;
  std::string path;          // set by readFirmwareFile
  uint16_t boardId = 0;
  uint16_t version = 0;      // version word
  uint8_t line = 0;          // 1 Brennix firmware, 0 Tarvik firmware
  std::string dateText;      // plain: the date behind the date tag, trimmed
  uint32_t buildDay = 0;
  uint32_t programmingKey = 0;  // plain: demanded by the bootloader
  uint32_t checksum = 0;        // plain: of the unscrambled payload
  uint32_t keyId = 0;           // protected: the controller key it was made for
  std::vector<uint8_t> data;    // plain: the stored payload; protected: the whole file

  std::string versionText() const;
};

// Checks the bytes of a file and fills out; on failure out is empty, *error
// (when given) says why and the result is false.
bool validateFirmwareImage(std::string_view bytes, FirmwareImage& out, std::string* error,
                           const FirmwareKeys& keys = builtInFirmwareKeys());

// Reads and checks one file. A file larger than the largest valid image is
// refused from its size and first four bytes, without reading the rest.
bool readFirmwareFile(const std::string& path, FirmwareImage& out, std::string* error,
                      const FirmwareKeys& keys = builtInFirmwareKeys());

// The first occurrence of tag and the run of printable bytes (0x20-0x7E, at
// most 40) directly behind it.
bool findImageTag(std::string_view unscrambled, std::string_view tag, std::string& text);

// The checksum of an unscrambled payload: the ones' complement of the sum of
// 0xFFFFFFFF - w over its complete 16-bit little-endian words.
uint32_t firmwareChecksum(std::string_view unscrambled);

}  // namespace bxtarvik
