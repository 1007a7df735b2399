// A byte stream from the serial port cut at arbitrary points (the first input
// bytes choose the cuts): every line taken ends at its only line feed, the
// buffer never holds much more than the longest frame, and when no run
// without a line feed is longer than a frame the lines do not depend on the
// cuts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "process/modbus_ascii.h"
#include "process/serial_link.h"

namespace {

std::vector<std::string> lines(const std::string& stream, const std::vector<size_t>& cuts, bool check) {
  bxtarvik::LineAssembler a;
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    const size_t n = cuts.empty() ? stream.size() : 1 + cuts[i % cuts.size()] % 80;
    const size_t take = std::min(n, stream.size() - at);
    a.append(stream.data() + at, take);
    at += take;
    std::string line;
    while (a.takeLine(line)) {
      if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
      out.push_back(line);
    }
    // What stays has no line feed: never more than a frame.
    if (check && a.pending() > bxtarvik::kModbusAsciiMaxFrame) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t cutBytes = size > 0 ? data[0] % 16 : 0;
  if (size < 1 + cutBytes) return 0;
  std::vector<size_t> cuts(data + 1, data + 1 + cutBytes);
  const std::string stream(reinterpret_cast<const char*>(data + 1 + cutBytes), size - 1 - cutBytes);
  const auto split = lines(stream, cuts, true);
  size_t run = 0, longest = 0;
  for (const char c : stream) {
    run = c == '\n' ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  if (longest <= bxtarvik::kModbusAsciiMaxFrame && split != lines(stream, {}, false)) std::abort();
  return 0;
}
