#pragma once
// The ladder engine of the cards that carry one: its run state and scan
// figures, the ring of requests it writes for the host, its bit and word
// registers, and the knobs a test turns to make it misbehave.

#include <array>
#include <cstdint>

namespace bx::simcard {

struct LadderRequestSlot {
  uint32_t type = 0;
  uint32_t argument = 0;
};

struct LadderCounters {
  uint64_t status_replies = 0;
  uint64_t reads = 0;
  uint64_t writes = 0;             // bit and word writes applied (both forms)
  uint64_t blocks = 0;             // exchange blocks applied
  uint64_t entries = 0;            // exchange entries applied
  uint64_t regs_sent = 0;          // register reports sent
  uint64_t writes_unanswered = 0;  // writes swallowed by no_ack
  uint64_t blocks_dropped = 0;     // blocks swallowed by drop_blocks
};

struct LadderState {
  bool running = true;
  bool ready = true;
  int32_t stop_reason = 0;
  uint32_t crash_address = 0;
  uint32_t scan_counter = 0;
  uint32_t last_scan_us = 0;
  uint32_t max_scan_us = 0;
  uint32_t request_counter = 0;
  std::array<LadderRequestSlot, 8> ring{};  // request k sits in slot k mod 8
  uint32_t motors = 0;
  uint32_t contention = 0;

  uint32_t bits = 0;
  std::array<double, 50> words{};  // as the ladder holds them, already in word_type
  uint32_t word_type = 2;          // 5 double, 3 float, anything else 32-bit integer
  uint32_t applied_sequence = 0;   // of the last exchange block applied

  // Knobs.
  bool refuse = false;  // answer the status with a refusal, as firmware without a ladder does
  uint32_t refusal_code = 100;
  uint32_t status_bytes = 760;  // 752 leaves motors and contention out
  int max_read_bytes = 400;     // longest register read answered in one reply
  bool no_ack = false;          // writes are neither applied nor acknowledged
  bool ignore_entries = false;  // blocks are taken (sequence applied) but their values are not
  bool drop_blocks = false;     // blocks are not taken at all
  int overwrite_register = -1;  // 0-31 a bit, 32-81 a word the ladder keeps setting each scan
  double overwrite_value = 0;
  bool regs_valid = true;  // register report flag bit 0
  bool regs_take = true;   // and bit 1

  LadderCounters counters;
};

}  // namespace bx::simcard
