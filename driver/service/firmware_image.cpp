#include "service/firmware_image.h"

#include "platform/regular_file.h"
#include "service/firmware_version.h"

namespace bxtarvik {
namespace {

constexpr std::string_view kProtectedMagic = "BXB1";
constexpr std::string_view kLine1Tag = "BRNX++";
constexpr std::string_view kLine0Tag = "PIC32++";
constexpr std::string_view kDateTag = "DCO_HP+Q340";
constexpr std::string_view kKeyTag = "FW_PGM_KEY";
constexpr std::size_t kMaxTagText = 40;
constexpr uint32_t kFirstAcceptedDay = 10;
constexpr uint32_t kLastAcceptedDay = 8191;

const char* const kTooShort = "the file is too short to be Tarvik firmware";
const char* const kUnknownFormat = "a protected image in a format this Brennix does not know";
const char* const kDamaged = "the protected image is damaged (its size does not match its header)";
const char* const kWrongSize = "not a Tarvik firmware file (wrong size)";

uint16_t u16At(std::string_view b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

uint32_t u32At(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(u16At(b, at)) | static_cast<uint32_t>(u16At(b, at + 2)) << 16;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// All of text as hexadecimal digits; false when any is not one.
bool readHex(std::string_view text, uint32_t& value) {
  value = 0;
  for (char c : text) {
    const int v = hexValue(c);
    if (v < 0) return false;
    value = value << 4 | static_cast<uint32_t>(v);
  }
  return true;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool fail(FirmwareImage& out, std::string* error, std::string text) {
  out = FirmwareImage{};
  if (error != nullptr) *error = std::move(text);
  return false;
}

bool validateProtected(std::string_view bytes, FirmwareImage& out, std::string* error) {
  if (u16At(bytes, 4) != 1) return fail(out, error, kUnknownFormat);
  const uint32_t payload = u32At(bytes, 16);
  if (payload < 1 || payload > kMaxFirmwarePayload || payload % 4 != 0 ||
      payload != bytes.size() - kFirmwareHeaderSize) {
    return fail(out, error, kDamaged);
  }
  out = FirmwareImage{};
  out.kind = FirmwareImage::kProtected;
  out.boardId = u16At(bytes, 6);
  out.version = u16At(bytes, 8);
  out.buildDay = u32At(bytes, 12);
  out.keyId = u32At(bytes, 20);
  out.line = 1;
  out.data.assign(bytes.begin(), bytes.end());
  return true;
}

bool validatePlain(std::string_view bytes, FirmwareImage& out, std::string* error, const FirmwareKeys& keys) {
  if (bytes.size() % 4 != 0 || bytes.size() - kFirmwareHeaderSize > kMaxFirmwarePayload) {
    return fail(out, error, kWrongSize);
  }
  const std::string_view stored = bytes.substr(kFirmwareHeaderSize);
  std::string plain(stored.size(), '\0');
  for (std::size_t i = 0; i < stored.size(); ++i) {
    plain[i] = static_cast<char>(keys.unscrambleTable[static_cast<uint8_t>(stored[i])]);
  }

  std::string revision;
  uint8_t line = 1;
  if (!findImageTag(plain, kLine1Tag, revision)) {
    line = 0;
    if (!findImageTag(plain, kLine0Tag, revision)) return fail(out, error, "not a Tarvik firmware file (no revision tag)");
  }
  if (revision.size() < 8) return fail(out, error, "not a Tarvik firmware file (short revision tag)");
  const std::string boardChars = revision.substr(0, 4);
  uint32_t board = 0;
  if (!readHex(boardChars, board) || board == 0) {
    return fail(out, error, "not a Tarvik firmware file (bad board in its tag)");
  }
  const std::string versionText = revision.substr(4);

  std::string date;
  if (!findImageTag(plain, kDateTag, date)) return fail(out, error, "not a Tarvik firmware file (no date tag)");
  const std::string dateText(trimSpaces(date));
  const uint32_t day = parseFirmwareDate(dateText);
  if (day < kFirstAcceptedDay || day > kLastAcceptedDay) {
    return fail(out, error, "the firmware file's date (" + dateText + ") is not one the controller accepts");
  }

  std::string keyText;
  uint32_t key = 0;
  const std::string keyTag = std::string(kKeyTag) + boardChars + ":";
  if (findImageTag(plain, keyTag, keyText) && keyText.size() >= 8) {
    if (!readHex(std::string_view(keyText).substr(0, 8), key) || key == 0) {
      return fail(out, error, "the firmware file's programming key is unreadable");
    }
  } else {
    key = builtInProgrammingKey(static_cast<uint16_t>(board), keys);
    if (key == 0) return fail(out, error, "the firmware file has no programming key for its board");
  }

  uint16_t version = 0;
  if (!parseVersionText(versionText, version)) {
    return fail(out, error, "the firmware file's version (" + versionText + ") is unreadable");
  }

  out = FirmwareImage{};
  out.kind = FirmwareImage::kPlain;
  out.boardId = static_cast<uint16_t>(board);
  out.version = version;
  out.line = line;
  out.dateText = dateText;
  out.buildDay = day;
  out.programmingKey = key;
  out.checksum = firmwareChecksum(plain);
  out.data.assign(stored.begin(), stored.end());
  return true;
}

}  // namespace

std::string FirmwareImage::versionText() const { return firmwareVersionText(version); }

bool findImageTag(std::string_view unscrambled, std::string_view tag, std::string& text) {
  text.clear();
  const std::size_t at = unscrambled.find(tag);
  if (at == std::string_view::npos) return false;
  for (std::size_t i = at + tag.size(); i < unscrambled.size() && text.size() < kMaxTagText; ++i) {
    const auto c = static_cast<uint8_t>(unscrambled[i]);
    if (c < 0x20 || c > 0x7E) break;
    text.push_back(static_cast<char>(c));
  }
  return true;
}

uint32_t firmwareChecksum(std::string_view unscrambled) {
  uint32_t s = 0;
  for (std::size_t i = 0; i + 1 < unscrambled.size(); i += 2) s += 0xFFFFFFFFu - u16At(unscrambled, i);
  return ~s;
}

bool validateFirmwareImage(std::string_view bytes, FirmwareImage& out, std::string* error,
                           const FirmwareKeys& keys) {
  if (bytes.size() <= kFirmwareHeaderSize) return fail(out, error, kTooShort);
  if (bytes.substr(0, 4) == kProtectedMagic) return validateProtected(bytes, out, error);
  return validatePlain(bytes, out, error, keys);
}

bool readFirmwareFile(const std::string& path, FirmwareImage& out, std::string* error, const FirmwareKeys& keys) {
  out = FirmwareImage{};
  // Only a regular file: a pipe named like an image would hold the stream
  // worker until a writer came.
  bx::platform::RegularFileReader in(path);
  if (!in.is_open()) {
    const std::string why = bx::platform::file_refusal_text(in.refusal());
    return fail(out, error, "cannot read " + path + (why.empty() ? "" : " (" + why + ")"));
  }
  const std::size_t size = in.size();
  // Larger than any valid image: its first four bytes tell which text it gets.
  if (size > kMaxFirmwareFileSize) {
    char head[4] = {};
    std::size_t got = 0;
    while (got < sizeof head) {
      const long n = in.read(head + got, sizeof head - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const bool protectedKind = got == 4 && std::string_view(head, 4) == kProtectedMagic;
    return fail(out, error, protectedKind ? kDamaged : kWrongSize);
  }
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const long n = in.read(bytes.data() + done, size - done);
    if (n < 0) return fail(out, error, "cannot read " + path);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  if (!validateFirmwareImage(bytes, out, error, keys)) return false;
  out.path = path;
  return true;
}

}  // namespace bxtarvik
