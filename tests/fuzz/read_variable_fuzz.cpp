// READ_VARIABLE replies over any bytes and every type: an answer is a value
// of the asked type, a verdict is a refusal code above 0, anything else keeps
// the read waiting.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "wire/variable_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  for (uint32_t type = 0; type <= 10; ++type) {
    double value = -0.5;
    int code = 0;
    const int r =
        bxtarvik::decodeReadVariableReply(size > 0 ? copy.get() : nullptr, size, type, &value, &code);
    if (r == 1) {
      if (type < 1 || type > 9 || size < bxtarvik::kReadVariableBytes) std::abort();
      if (type <= 7 && (!std::isfinite(value) || value != std::floor(value))) std::abort();
    } else if (r == -1) {
      if (code <= 0 || size < 12) std::abort();
    } else if (r != 0 || value != -0.5) {
      std::abort();
    }
  }
  return 0;
}
