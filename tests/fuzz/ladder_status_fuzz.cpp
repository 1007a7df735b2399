// The ladder's status reply over any bytes: decoded only with its exact reply
// word and at least 752 bytes, motors and contention only from 760, and every
// request slot decodes to a command, an Aux index or a refusal.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/ladder_wire.h"
#include "wire/ladder_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bxtarvik::LadderStatus s;
  if (!bxtarvik::decodeLadderStatus(data, size, s)) return 0;
  if (size < bxtarvik::ladder::kStatusMinBytes) std::abort();
  if (size < bxtarvik::ladder::kStatusFullBytes && (s.motors != 0 || s.contention != 0)) std::abort();
  const std::array<std::string, 4> mdi{"G0 X0", "", "M5", ""};
  for (size_t i = 0; i < s.requestType.size(); ++i) {
    const bxtarvik::LadderRequest r =
        bxtarvik::decodeLadderRequest(s.requestType[i], s.requestArgument[i], mdi);
    const int outcomes = (r.hostCommand != 0) + (r.auxIndex >= 0) + !r.refusal.empty();
    if (outcomes != 1 || r.auxIndex > 15) std::abort();
  }
  (void)bxtarvik::ladderStopReasonText(s.stopReason);
  return 0;
}
