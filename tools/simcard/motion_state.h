#pragma once
// The card's side of the motion stream: the vector FIFO, the expected packet
// sequence and an open gap, the slot formats, the synchronized output
// changes, the spindles, and what the tests observe of it.

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "motion_packet.h"
#include "sim_config.h"

namespace bx::simcard {

struct QueuedVector {
  DecodedVector vector;
  uint64_t packet = 0;  // serial of the packet that brought it
};

// One vector as the card executed it.
struct ExecutedVector {
  int64_t tick = 0;
  int64_t clock_ns = 0;  // monotonic clock when it ran
  uint32_t number = 0;
  int32_t line = 0;
  std::array<double, kMaxMotors> position{};  // commanded position of each motor afterwards
};

struct MotionCounters {
  uint64_t packets = 0;          // motion packets decoded
  uint64_t vector_packets = 0;   // of them with vectors, queued
  uint64_t dropped_packets = 0;  // not decodable
  uint64_t gaps = 0;             // gaps opened
  uint64_t resend_requests = 0;  // 0x5000nnnn refusals sent
  uint64_t duplicates = 0;       // packets older than the expected one
  uint64_t after_gap = 0;        // packets dropped while a gap was open
  uint64_t vectors_queued = 0;
  uint64_t vectors_executed = 0;
  uint64_t vectors_while_disarmed = 0;
  uint64_t vectors_overflowed = 0;
  uint64_t underruns = 0;        // FIFO_UNDERRUN sent
  uint64_t dry_ticks = 0;        // ticks the FIFO stood empty from an underrun to the next vector
  uint64_t order_breaks = 0;     // executed vector numbers that did not follow the last one
  uint64_t layout_refusals = 0;  // packets of the layout the firmware does not speak
  uint64_t link_timeouts = 0;
  uint64_t late_messages = 0;  // "milisec since last posStream" texts sent
  uint64_t sync_changes = 0;   // synchronized changes applied at their vectors
  uint64_t after_trip = 0;     // packets dropped while the card waits for sequence 0 after a probe trip
  uint64_t flag_08 = 0;        // packets whose flags carried 0x08, and 0x10
  uint64_t flag_10 = 0;
  uint64_t overspeed_steps = 0;  // motor steps in one vector beyond the motor's velocity (see Overspeed)
  uint64_t cycle_ticks = 0;      // servo ticks, drive on, in which a card-run cycle owned the motion
};

// The largest step of one vector beyond what the motor's downloaded velocity
// allows in one period: what a gantry slave set to the wrong side, or a cycle
// asked for more than its axis can do, looks like on the card.
struct Overspeed {
  int64_t tick = 0;
  uint32_t number = 0;  // the vector's number
  int motor = -1;
  double step = 0;   // counts moved by the vector
  double limit = 0;  // counts the velocity allows in one period
};

struct SpindleRun {
  double rpm = 0;          // what the card measures
  double revolutions = 0;  // angle, in turns
  uint64_t index_pulses = 0;
  bool stall = false;       // injected: the spindle stops whatever it is told
  bool no_encoder = false;  // injected: the card measures nothing
  bool no_index = false;    // injected: no index pulse
};

struct MotionState {
  uint16_t expected_sequence = 0;
  bool gap_open = false;
  bool waiting_for_zero = false;  // after a probe trip: only sequence 0 restarts the stream
  int gap_statuses = 0;           // status reports since the last resend request
  std::deque<QueuedVector> fifo;
  std::deque<int> packet_remaining;  // vectors left of each queued packet (command queue)
  uint64_t packet_serial = 0;
  std::array<SlotFormat, kMaxMotors> slots{};
  uint32_t last_executed = 0;  // SYSTEM_STATUS byte 200
  bool numbering_started = false;
  bool last_vector_moved = false;
  bool underrun_sent = false;
  bool dry = false;               // empty since an underrun
  int64_t last_packet_tick = -1;  // -1: none since the session or the arm
  uint32_t last_flags = 0;
  float last_value = 0;
  std::vector<SyncChange> pending_sync;
  uint16_t sync_refused = 0;
  uint64_t sync_switched = 0;  // outputs switched by synchronized changes (SYSTEM_STATUS byte 208)
  uint64_t sync_owned = 0;     // outputs a change switched that the header has not caught up with
  uint32_t ladder_bits = 0;
  uint32_t ladder_bits_mask = 0;
  std::array<float, kMaxSpindles> spindle_command{};
  std::array<SpindleRun, kMaxSpindles> spindle{};
  std::vector<uint8_t> laser, thc, ladder, ecat_bits, ecat_values;  // the last blocks received
  std::vector<uint8_t> thc_v0;  // the THC bytes 48-95 of the last older-layout header that had them

  std::deque<ExecutedVector> executed;  // the newest, bounded
  std::deque<int32_t> fifo_levels;      // reported at each status, bounded
  std::deque<int64_t> underrun_ticks;   // the tick of each FIFO_UNDERRUN sent, bounded
  MotionCounters counters;
  Overspeed worst_overspeed;  // the largest overspeed step seen (motor -1: none)

  static constexpr size_t kExecutedKept = 16384;
  static constexpr size_t kLevelsKept = 65536;
  static constexpr size_t kSyncPendingMax = 128;
};

}  // namespace bx::simcard
