#pragma once
// Motion packets for the card tests, packed from the byte tables of the
// protocol with the test's own code: vectors as absolute slot positions in
// thousandths, delta-coded against the first vector, unchanged slots left out
// through the group masks.

#include <array>
#include <cstdint>
#include <vector>

#include "card_client.h"

namespace simtest {

struct TestVector {
  std::vector<int64_t> slots;  // thousandths, one per axis slot
  uint32_t number = 0;
  int32_t line = 0;
  float extra = 0;
};

struct TestSlot {
  uint16_t kind = 3;
  uint16_t source = 0;
  float scale = 1.0f;
};

struct TestSync {
  uint32_t vector;
  uint16_t kind;
  uint16_t word;
  uint32_t mask;
  uint32_t values;
};

struct PacketSpec {
  int axes = 6;
  bool extra_float = false;
  uint16_t sequence = 0;
  float value = 0;
  uint32_t outputs[2] = {0, 0};
  std::array<float, 12> spindle{};
  uint32_t flags = 0;  // besides 0x20, which extra_float sets
  std::vector<TestVector> vectors;
  std::vector<TestSlot> axis_format;  // empty: no AXIS_FORMAT block
  std::vector<TestSync> sync;         // empty: no SYNC_OUTPUTS block
  bool laser = false;                 // a 32-byte LASER_PWM block
};

// A MOTION_PACKET (id 0xB0E3).
Bytes motion_packet(const PacketSpec& spec);
// The same in the older layout (id 0xB0E2, 164-byte header).
Bytes motion_packet_v0(const PacketSpec& spec);

// count vectors numbered from first, slot 0 moving by step thousandths a vector
// from start, the other slots still.
std::vector<TestVector> ramp(int axes, uint32_t first, int count, int64_t start, int64_t step,
                             int32_t line = 7);

}  // namespace simtest
