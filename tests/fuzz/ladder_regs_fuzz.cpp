// The card's register report over any bytes: decoded, at most 50 words and
// a cut only inside them; then twice through the register sync (the first
// may offer the card's values, the second settles against them): no read
// past the datagram, and the exchange block that follows fits its room.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bxcore/bxcore.h"
#include "service/ladder_register_sync.h"
#include "support/ladder_planner.h"
#include "wire/ladder_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bxtarvik::LadderRegsReport report;
  if (bxtarvik::decodeLadderRegs(data, size, report)) {
    if (size < bxtarvik::kLadderRegsHeadBytes || report.wordCount < 0 || report.wordCount > 50) std::abort();
    if (report.cutAt >= report.wordCount || report.cutAt < -1) std::abort();
  } else if (size >= bxtarvik::kLadderRegsHeadBytes) {
    std::abort();
  }
  bxtarvik::LadderRegisterSync sync;
  sync.bind(bxtest::ladderPlanner(), true);
  if (!sync.present()) std::abort();
  sync.onReply(data, size);
  sync.onReply(data, size);
  if (sync.wordCount() < 0 || sync.wordCount() > 50) std::abort();
  uint8_t block[16 + 12 * 16];
  for (const int room : {4, 16}) {
    const int n = sync.appendExchangeBlock(block, room, 1000);
    if (n < 0 || n > 16 + 12 * room) std::abort();
  }
  return 0;
}
