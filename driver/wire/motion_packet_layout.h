#pragma once
// The motion packet's layout: a fixed header whose 16-bit fields give the
// byte offset of each optional block (0 for none), the vector block at byte
// 84, then the blocks, all within one 1400-byte datagram. Cards before
// firmware 1.1 read an older header 80 bytes longer.
//
// The space budget is worked out here once: what the vector block leaves
// free for the blocks after it, and where the blocks appended before the
// laser and THC blocks must end.

#include <cstddef>
#include <cstdint>

namespace bxtarvik {

constexpr int kPacketBytes = 1400;
constexpr int kMotionHeaderBytes = 84;
constexpr int kV0HeaderBytes = 164;
constexpr int kV0HeaderGrowth = kV0HeaderBytes - kMotionHeaderBytes;

// Header fields of the newer layout.
namespace packet {
constexpr int kOutputs0 = 8;
constexpr int kOutputs1 = 12;
constexpr int kSpindles = 16;  // 12 floats
constexpr int kFlags = 64;
constexpr int kAxisFormatOffset = 68;
constexpr int kEcatBitsOffset = 70;
constexpr int kEcatValuesOffset = 72;  // 32 bits
constexpr int kLadderOffset = 76;
constexpr int kSyncOutputsOffset = 78;
constexpr int kLaserOffset = 80;
constexpr int kThcOffset = 82;
constexpr uint32_t kExtraFloatFlag = 0x20;
}  // namespace packet

// Room each optional block takes, with its alignment.
constexpr int kThcBlockRoom = 52;           // THC_PARAMS 48 + 4
constexpr int kLadderBlockRoom = 68;        // LADDER_EXCHANGE
constexpr int kSyncOutputsBlockRoom = 108;  // SYNC_OUTPUTS
constexpr int kLaserBlockRoom = 36;         // LASER_PWM 32 + 4

// Which optional blocks a session's packets may carry.
struct PacketBlocks {
  bool layout11 = true;  // the newer header (firmware 1.1 or later)
  bool thc = false;
  bool ladder = false;
  bool syncOutputs = false;
  bool laserPwm = false;
};

struct PacketBudget {
  // 32-bit words the vector block leaves unused for the blocks after it.
  int extraWords = 0;
  // Byte the ladder exchange and EtherCAT blocks must end by: the laser and
  // THC blocks follow them, and the older header grows the packet.
  int blockLimit = kPacketBytes;
};

PacketBudget packetBudget(const PacketBlocks& blocks);

// 32-bit words the vector block may use after byte 100 (the AXIS_FORMAT
// block of 8 + 8 × axes bytes and the extra words kept out).
constexpr int vectorBlockWords(int axisCount, int extraWords) {
  return (1292 - 8 * axisCount) / 4 - extraWords - 4;
}

}  // namespace bxtarvik
