// The decoders of the cycles' answers: the frame header of an acknowledgement
// or refusal, and the positions a PROBE_LATCH reports. Neither reads past the
// datagram; a refusal's code is the word after the header when the datagram
// holds one, else 0; the latch holds only whole positions, at most 20.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wire/cycle_messages.h"
#include "wire/frame_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bxtarvik::FrameHeader answer;
  if (bxtarvik::decodeAnswer(data, size, answer)) {
    if (size < 8 || answer.magic != bxtarvik::FRAME_MAGIC) std::abort();
    uint32_t word = 0;
    if (answer.refused() && size >= 12) std::memcpy(&word, data + 8, 4);  // the fuzz hosts are little-endian
    if (answer.errorCode != word) std::abort();
  }
  bxtarvik::ProbeLatchPositions latched;
  if (bxtarvik::decodeProbeLatch(data, size, latched)) {
    if (size <= 8 || latched.count < 0 || latched.count > bxtarvik::kProbeLatchMotors) std::abort();
    if (static_cast<size_t>(latched.count) * 8 > size - 8) std::abort();
    for (int i = 0; i < latched.count; ++i) {
      double v = 0;
      std::memcpy(&v, data + 8 + 8 * static_cast<size_t>(i), 8);
      const double got = latched.positions[static_cast<size_t>(i)];
      if (std::memcmp(&v, &got, 8) != 0) std::abort();
    }
  }
  return 0;
}
