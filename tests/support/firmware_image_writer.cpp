/*
 * Builds image files in memory, with filler drawn from a seed, so the same spec and keys give the
 * same bytes. A plain image is a 160-byte filler block and a payload whose tags overwrite filler
 * before each byte is substituted. A protected image is a 160-byte header, zero where no field is
 * written, and plain filler whose CRC the header carries.
 */
#include "support/firmware_image_writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <random>
#include <stdexcept>

namespace bxtest {
namespace {

// Lowest byte first: 0x5E70 at 6 puts 0x70 at 6 and 0x5E at 7.
void putLe(std::string& out, std::size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
}

// Filler that never forms printable text, so that every tag text ends where
// the image spec places it.
std::string filler(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(0x80 + rng() % 0x80);
  return out;
}

}  // namespace

PlainImage plainFirmwareImage(const PlainImageSpec& spec, const bxtarvik::FirmwareKeys& keys) {
  std::string payload = filler(spec.payloadSize, spec.seed);
  std::string tags;
  const auto add = [&tags](const std::string& tag, const std::string& text) {
    tags += tag + text;
    tags.push_back('\0');
  };
  if (spec.line0Tag && spec.line0TagFirst) add("PIC32++", spec.revisionText);
  if (spec.line1Tag) add("BRNX++", spec.revisionText);
  if (spec.line0Tag && !spec.line0TagFirst) add("PIC32++", spec.revisionText);
  if (spec.dateText) add("DCO_HP+Q340", *spec.dateText);
  if (spec.keyText) add("FW_PGM_KEY" + spec.revisionText.substr(0, 4) + ":", *spec.keyText);
  // The tags sit a little into the payload, as a compiler would place them.
  const std::size_t at = std::min<std::size_t>(64, payload.size() - std::min(payload.size(), tags.size()));
  // The place moves forward for a small payload: 30 bytes of tags in 50 start at 20, not 64.
  if (tags.size() > payload.size()) throw std::runtime_error("the tags do not fit into the payload");
  payload.replace(at, tags.size(), tags);

  std::array<uint8_t, 256> scramble{};
  // Inverts the reader's table: if its entry 3 is 0x41, then 0x41 is written as 3. This needs a
  // table with no value twice.
  for (unsigned b = 0; b < 256; ++b) scramble[keys.unscrambleTable[b]] = static_cast<uint8_t>(b);
  PlainImage image;
  image.plainPayload = payload;
  image.file = filler(160, spec.seed + 1);
  for (char c : payload) image.file.push_back(static_cast<char>(scramble[static_cast<uint8_t>(c)]));
  return image;
}

std::string protectedFirmwareImage(const ProtectedImageSpec& spec) {
  std::string header(160, '\0');
  header.replace(0, 4, "BXB1");
  putLe(header, 4, spec.format, 2);
  putLe(header, 6, spec.boardId, 2);
  putLe(header, 8, spec.version, 2);
  putLe(header, 10, 0xA5A5, 2);
  putLe(header, 12, spec.buildDay, 4);
  // Taken from the spec, not from payloadSize, so the two can disagree.
  putLe(header, 16, spec.headerPayloadSize, 4);
  putLe(header, 20, spec.keyId, 4);
  const std::string payload = filler(spec.payloadSize, spec.seed);
  putLe(header, 24, firmwareCrc32(payload), 4);
  return header + payload;
}

uint32_t firmwareCrc32(const std::string& bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // zlib takes a 32-bit length, so longer input goes in pieces of at most 1 GiB.
    const std::size_t step = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + done), static_cast<uInt>(step));
    done += step;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace bxtest
