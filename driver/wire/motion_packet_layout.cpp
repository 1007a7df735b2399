/*
 * Turns a session's choice of optional blocks into the two limits that keep vectors and blocks
 * from overrunning one packet.
 */
#include "wire/motion_packet_layout.h"

namespace bxtarvik {

PacketBudget packetBudget(const PacketBlocks& b) {
  PacketBudget budget;
  // The blocks' room and 3 bytes more, in whole words.
  const int reserved = 3 + (b.layout11 ? 0 : kV0HeaderGrowth) + (b.thc ? kThcBlockRoom : 0) +
                       (b.ladder ? kLadderBlockRoom : 0) + (b.syncOutputs ? kSyncOutputsBlockRoom : 0) +
                       (b.laserPwm ? kLaserBlockRoom : 0);
  // The 3 added bytes round up: THC and laser give 3 + 52 + 36 = 91, hence 22 words.
  budget.extraWords = reserved >> 2;
  budget.blockLimit = kPacketBytes - (b.layout11 ? 0 : kV0HeaderGrowth) - (b.laserPwm ? kLaserBlockRoom : 0) -
                      (b.thc ? kThcBlockRoom : 0);
  return budget;
}

}  // namespace bxtarvik
