#pragma once
// The card's torch-height control: what THC_ON asked for, the Z model it
// corrects against, and the knobs of its answer. A plain record in CardState;
// thc_area.cpp steps it once per servo tick.

#include <cstdint>
#include <vector>

#include "platform/udp_socket.h"

namespace bx::simcard {

struct ThcSim {
  // Knobs. Refusals and silence come from CardCore::inject_answer.
  int answer_delay_ms = 0;  // the acknowledgement goes this late (0: at once)
  // The arc: tip volts = surface_volts + volts_per_unit x (Z - surface), Z in units.
  double surface_volts = 100.0;
  double volts_per_unit = 10.0;
  double surface = 0.0;
  double max_speed = 20.0;  // Z units per second at a correction speed of 100 %

  // What the host sent.
  uint64_t thc_on_received = 0;
  std::vector<uint8_t> last_thc_on;
  uint64_t aborts = 0;

  // The loop.
  bool on = false;  // the card runs THC and owns Z
  int z_motor = -1;
  uint32_t motor_mask = 0;
  int64_t active_tick = 0;     // the delay runs out here
  double base = 0;             // Z (counts) when the loop took over
  double up = 0, down = 0;     // limits, counts
  double z = 0;                // Z as the loop holds it (counts)
  int direction = 0;           // +1 raising, -1 lowering, 0 holding (this tick)
  int64_t moved_tick = -1000;  // the loop's last move of Z
  float tip = 0, reference = 0, last_good = 0;
  bool check_hand_back = false;  // the next vector must not jump Z
  uint64_t hand_back_jumps = 0;

  int64_t answer_tick = -1;  // a delayed acknowledgement is due here
  platform::UdpPeer answer_to;
};

}  // namespace bx::simcard
