#pragma once
// The card's scope: its two sample streams, the channel set it samples at
// 1 kHz, and the memory its variables are read from. The knob fields are
// what tests set to make the card misbehave.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/udp_socket.h"

namespace bx::simcard {

struct ScopeStreamState {
  bool on = false;
  int32_t first_motor = 0;
  int32_t second_motor = 0;
  int64_t last_request_tick = 0;  // the last request that switched it on (keep-alive)
  int64_t next_packet_tick = 0;
  uint32_t counter = 0;  // samples sent
  uint64_t packets = 0;
  // Knobs: the next packet comes this many ms after the previous one (0: on
  // time); this many packets to come are one byte short.
  int next_interval_ms = 0;
  int short_packets = 0;
};

struct ScopeChannelSource {
  uint8_t source_class = 0;
  uint8_t value_type = 0;
  uint16_t index = 0;
  uint32_t parameter = 0;
};

struct ScopeChannelsState {
  bool active = false;  // a set with specs was accepted
  uint16_t set_id = 0;
  std::vector<ScopeChannelSource> specs;
  uint32_t accepted = 0;
  int64_t last_request_tick = 0;
  uint32_t sample_number = 0;     // the card's counter, one per ms
  std::vector<uint32_t> pending;  // raw values of the samples not yet sent, sample-major
  int pending_samples = 0;
  uint64_t packets = 0;
  // Knobs.
  bool unsupported = false;     // refuse every set with 100 (firmware without channel sampling)
  int samples_per_packet = 10;  // m; limited so that a packet fits 1400 bytes
  uint32_t skip_ahead = 0;      // added once to the counter of the next packet
  bool silent = false;          // accepts sets but sends no data
};

struct ScopeState {
  std::array<ScopeStreamState, 2> streams{};
  ScopeChannelsState channels;
  // Variables: one RAM block at ram_base; reads elsewhere are refused with 315.
  uint32_t ram_base = 0x80000000u;
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000, 0);
  uint64_t variable_reads = 0;
  // Knob: READ_VARIABLE requests go unanswered.
  bool variables_silent = false;
};

}  // namespace bx::simcard
