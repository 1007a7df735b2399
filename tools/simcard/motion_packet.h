#pragma once
// The card's decoder of motion packets, in both header layouts: the newer
// MOTION_PACKET (84-byte header) and MOTION_PACKET_V0 (164-byte header, for
// firmware before 1.1). It rebuilds every vector from the base positions, the
// group masks and the deltas, reads the optional blocks, and names every rule
// of the layout a packet breaks: lengths, offsets, alignment, magic and ids,
// the word count W, the mask bits, reserved bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_config.h"

namespace bx::simcard {

struct SlotFormat {
  uint16_t kind = 3;    // 3: driven by the stream; 0: not driven; other: a source of the card's own
  uint16_t source = 0;  // the slot whose position this slot follows
  float scale = 1.0f;
};

struct DecodedVector {
  uint32_t number = 0;
  int32_t line = 0;
  float extra = 0;                                // the speed ratio, when the packet carries it
  std::array<int64_t, kMaxMotors> thousandths{};  // slot positions, thousandths of a motor unit
};

struct SyncChange {
  uint32_t vector = 0;
  uint16_t kind = 0;  // 0 card outputs, 1 ladder bits
  uint16_t word = 0;  // kind 0: 0 outputs 0-31, 1 outputs 32-63
  uint32_t mask = 0;
  uint32_t values = 0;
};

struct DecodedPacket {
  bool v0 = false;
  uint32_t outputs[2] = {0, 0};
  std::array<float, kMaxSpindles> spindle{};
  uint32_t flags = 0;
  uint16_t count = 0;
  uint16_t sequence = 0;
  uint32_t words = 0;  // W
  float value = 0;     // feed of the newest segment x override
  std::vector<DecodedVector> vectors;
  std::optional<std::array<SlotFormat, kMaxMotors>> axis_format;
  std::vector<SyncChange> sync;
  std::optional<std::array<uint8_t, 32>> laser;  // LASER_PWM as sent
  std::optional<std::array<uint8_t, 48>> thc;    // THC_PARAMS as sent
  std::vector<uint8_t> ladder;                   // LADDER_EXCHANGE as sent
  std::vector<uint8_t> ecat_bits, ecat_values;   // EtherCAT output blocks as sent
  // V0 only: the laser and THC values of the header.
  float v0_laser_freq = 0, v0_laser_power = 0;
  std::optional<std::array<uint8_t, 48>> v0_thc;  // header bytes 48-95, when any is set
};

// Decodes one packet for a card of axis_count slots (1-24). Problems go to
// violations, one text each. False when the vectors cannot be read at all
// (the packet is then dropped whole); true with a usable packet otherwise.
bool decode_motion_packet(const uint8_t* data, size_t size, int axis_count, DecodedPacket* out,
                          std::vector<std::string>* violations);

// Vectors per group for a packet of axis_count slots with or without the extra float.
inline int group_size(int axis_count, bool extra_float) {
  const int m = axis_count + (extra_float ? 1 : 0) + 1;
  return m >= 32 ? 1 : 32 / m;
}

}  // namespace bx::simcard
