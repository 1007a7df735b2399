// The card's two scope stream packets over any bytes: a packet is taken
// exactly when it is long enough, and every value but stream 2's float comes
// out finite and whole.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wire/scope_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  double samples[bxtarvik::kStream2Samples][4];
  const bool one = bxtarvik::decodeStream1(data, size, samples);
  if (one != (size >= bxtarvik::kStream1Bytes)) std::abort();
  for (int i = 0; one && i < bxtarvik::kStream1Samples; ++i) {
    for (double v : samples[i])
      if (!std::isfinite(v) || v != std::floor(v)) std::abort();
  }
  uint16_t motor = 0;
  const bool two = bxtarvik::decodeStream2(data, size, samples, &motor);
  if (two != (size >= bxtarvik::kStream2Bytes)) std::abort();
  for (int i = 0; two && i < bxtarvik::kStream2Samples; ++i) {
    if (!std::isfinite(samples[i][1]) || !std::isfinite(samples[i][2]) || samples[i][3] != 0.0) std::abort();
    if (std::fabs(samples[i][2]) > 32768) std::abort();
  }
  return 0;
}
