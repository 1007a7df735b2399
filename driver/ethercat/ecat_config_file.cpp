/*
 * Finds and reads the EtherCAT configuration that lies beside the machine configuration. The
 * content passes through fixed stages: inflate if compressed, decode Base64, undo the byte
 * scrambling, parse the JSON and read the devices from it. A leading marker selects the newer
 * scrambling, its absence the older one. The caller's device list is replaced only after the last
 * stage has succeeded.
 */
#include "ethercat/ecat_config_file.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "ethercat/base64.h"
#include "ethercat/ecat_model_reader.h"
#include "platform/regular_file.h"

namespace bxtarvik {
namespace {

constexpr std::string_view kFileName = "EtherCAT.config";

bool startsWithMarker(std::string_view text, const EcatScrambleKeys& keys) {
  return text.size() >= keys.marker.size() &&
         std::equal(keys.marker.begin(), keys.marker.end(), text.begin());
}

// Inflates the zlib stream into out, never holding more than limit bytes: the
// output grows with what really inflates, not with what the length field
// claims. False when the stream is damaged, incomplete or longer than limit.
bool inflateBounded(std::string_view stream, uint64_t limit, std::string& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  std::array<unsigned char, 64 * 1024> chunk;
  const auto* in = reinterpret_cast<const unsigned char*>(stream.data());
  std::size_t inLeft = stream.size();
  int status = Z_OK;
  bool ok = false;
  while (true) {
    if (zs.avail_in == 0 && inLeft > 0) {
      // zlib counts input in a uInt, which may be narrower than size_t, so a long stream is fed in
      // pieces.
      const std::size_t step = std::min<std::size_t>(inLeft, std::numeric_limits<uInt>::max());
      zs.next_in = const_cast<unsigned char*>(in);
      zs.avail_in = static_cast<uInt>(step);
      in += step;
      inLeft -= step;
    }
    // One byte more than the limit allows shows a stream that is too long.
    const uint64_t room = limit + 1 - out.size();
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(std::min<uint64_t>(chunk.size(), room));
    status = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = static_cast<std::size_t>(zs.next_out - chunk.data());
    // With limit 100 and 100 bytes already out, room is 1; if that byte gets filled, the stream is
    // too long and is refused. Because out never passes limit, room is never below 1.
    if (out.size() + produced > limit) break;
    out.append(reinterpret_cast<const char*>(chunk.data()), produced);
    if (status == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (status == Z_BUF_ERROR && zs.avail_in == 0 && inLeft == 0) break;  // stream cut short
    if (status != Z_OK && status != Z_BUF_ERROR) break;
  }
  inflateEnd(&zs);
  return ok;
}

}  // namespace

// Trailing separators of the folder are dropped, so "/a//m.json" gives "/a/EtherCAT.config", while
// "/m.json" and "C:\m.json" keep their root. A bare file name gives a bare file name.
std::string etherCatConfigPath(const std::string& machineConfigPath) {
  const std::size_t cut = machineConfigPath.find_last_of("/\\");
  if (cut == std::string::npos) {
    // "C:machine.json": the drive prefix is the folder part.
    if (machineConfigPath.size() >= 2 && machineConfigPath[1] == ':' &&
        std::isalpha(static_cast<unsigned char>(machineConfigPath[0]))) {
      return machineConfigPath.substr(0, 2) + std::string(kFileName);
    }
    return std::string(kFileName);
  }
  std::size_t end = cut;
  while (end > 0 && (machineConfigPath[end - 1] == '/' || machineConfigPath[end - 1] == '\\')) --end;
  std::string folder = machineConfigPath.substr(0, end);
  // A root folder ("/", "C:\") keeps its separator.
  if (folder.empty() || (folder.size() == 2 && folder[1] == ':')) {
    folder = machineConfigPath.substr(0, end + 1);
    return folder + std::string(kFileName);
  }
  return folder + "/" + std::string(kFileName);
}

// Returns 0 when out holds marked text or an inflated body, -1 when no usable length leads the
// data and -2 when the stream does not inflate within that length. On failure out holds the raw
// input, so a caller can still try it as uncompressed text.
int inflateConfigBody(std::string_view raw, std::string& out, const EcatScrambleKeys& keys) {
  if (startsWithMarker(raw, keys)) {
    out.assign(raw);
    return 0;
  }
  if (raw.size() < 8) {
    out.assign(raw);
    return -1;
  }
  uint64_t length = 0;
  // The length is little-endian: the bytes 2C 01 followed by six zeros make 300. It serves as an
  // upper bound, so a shorter body is accepted.
  for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(raw[i]);
  if (length == 0 || length > kMaxEcatConfigBody) {
    out.assign(raw);
    return -1;
  }
  std::string body;
  if (!inflateBounded(raw.substr(8), length, body)) {
    out.assign(raw);
    return -2;
  }
  out = std::move(body);
  return 0;
}

// Treats the bytes as four equal quarters and rearranges the four bytes at each offset k, with the
// permutation chosen by k % 4. Ten bytes give quarters of two: offset 0 exchanges bytes 0, 2, 4
// and 6, offset 1 bytes 1, 3, 5 and 7, and the last two stay in place.
void exchangeQuarters(std::string& bytes, const std::array<QuarterPermutation, 4>& perms) {
  const std::size_t q = bytes.size() / 4;
  for (std::size_t k = 0; k < q; ++k) {
    const QuarterPermutation& p = perms[k % 4];
    // All four are copied first, as the writes below go to the same places.
    const char read[4] = {bytes[k], bytes[q + k], bytes[2 * q + k], bytes[3 * q + k]};
    for (std::size_t j = 0; j < 4; ++j) bytes[j * q + k] = read[p[j] & 3];
  }
}

// The order matters: the offset is subtracted before the XOR, and the quarters are exchanged last,
// because the key runs along the positions before the exchange. Text without the marker gives an
// empty result; bad Base64 throws.
std::string unscrambleMarkedText(std::string_view text, const EcatScrambleKeys& keys) {
  if (!startsWithMarker(text, keys)) return {};
  std::string bytes = decodeBase64(text.substr(keys.marker.size()));
  const auto& key = keys.newerKey;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The cast back to unsigned char wraps the subtraction modulo 256: 3 less an offset of 5 is
    // 254.
    const auto b = static_cast<unsigned char>(static_cast<unsigned char>(bytes[i]) - keys.byteOffset);
    bytes[i] = static_cast<char>(b ^ static_cast<unsigned char>(key[i % key.size()]));
  }
  exchangeQuarters(bytes, keys.quarterPermutations);
  return bytes;
}

// Unmarked text is Base64 from its first character and uses the older key, with no exchange of
// quarters.
std::string unscrambleConfigText(std::string_view text, const EcatScrambleKeys& keys) {
  if (startsWithMarker(text, keys)) return unscrambleMarkedText(text, keys);
  std::string bytes = decodeBase64(text);
  const auto& key = keys.olderKey;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(static_cast<unsigned char>(bytes[i]) - keys.byteOffset);
    bytes[i] = static_cast<char>(b ^ static_cast<unsigned char>(key[i % key.size()]));
  }
  return bytes;
}

bool parseEtherCatConfig(std::string_view content, std::vector<EcatDevice>& devices, const EcatScrambleKeys& keys) {
  try {
    std::string body;
    // The result code is not needed: on failure body holds the content unchanged, and the next
    // step tries it as plain scrambled text.
    inflateConfigBody(content, body, keys);
    const std::string plain = unscrambleConfigText(body, keys);
    body = std::string();
    if (plain.empty()) return false;
    const auto document = nlohmann::json::parse(plain, nullptr, /*allow_exceptions=*/true,
                                                /*ignore_comments=*/false);
    // Read into a local list first, so an exception here leaves the caller's devices as they were.
    std::vector<EcatDevice> read = readEcatDevices(document);
    devices = std::move(read);
    return true;
  } catch (...) {
    // Bad Base64, bad JSON, a wrongly typed value or exhausted memory.
    return false;
  }
}

// The file is read up to kMaxEcatConfigFile bytes. The reason in why, which may be null, is set
// only when the read reports an error; content that does not parse returns false without one.
bool loadEtherCatConfig(const std::string& path, std::vector<EcatDevice>& devices,
                        const EcatScrambleKeys& keys, std::string* why) {
  std::string content;
  try {
    const bx::platform::FileRead read =
        bx::platform::read_regular_file(path, content, static_cast<std::size_t>(kMaxEcatConfigFile));
    if (!read.ok()) {
      if (why != nullptr) *why = read.why();
      return false;
    }
  } catch (...) {
    return false;
  }
  return parseEtherCatConfig(content, devices, keys);
}

}  // namespace bxtarvik
