// The motion stream on the card: motion packets in the layout the firmware
// speaks, the packet sequence with resend requests for a gap, the vector FIFO
// run one vector per servo tick, synchronized output changes switched at
// their vectors, the link watch, and the spindles turning at their commands.
//
// Choices of ours, where the card's side is open:
// - Slot kind 3 drives its motor from the slot's source; a slot whose source
//   is another motor makes that motor follow it (a gantry slave).
// - The command level counts the packets that still have vectors queued.
// - FIFO_UNDERRUN goes once when the FIFO runs dry right after a vector that
//   moved a motor; the next executed vector re-arms it.
// - Packet flags 0x08 and 0x10 (the host took its positions back after a
//   thread or a tap) change nothing on the card; they are only counted.
// - A vector that steps a motor further than its downloaded velocity allows
//   in one period is run as it comes (a real card would fault or rack the
//   machine) and counted, with the largest such step kept, for the tests.

#include <algorithm>
#include <cmath>
#include <string>

#include "card_core.h"
#include "ladder_area.h"
#include "wire.h"

namespace bx::simcard {
namespace {

constexpr uint32_t kFaultLinkTimeout = 0x00800000;
constexpr uint32_t kFaultFifoOverflow = 0x02000000;
constexpr int64_t kLateMessageMs = 50;
constexpr double kSpindleAccelRpmPerS = 10000.0;

MotionState& motion(CardCore& card) { return card.state().motion; }

uint16_t packet_id(const SimCardConfig& c) {
  return speaks_layout_11(c) ? msg::kMotionPacket : msg::kMotionPacketV0;
}
int axis_count(const SimCardConfig& c) { return std::clamp(c.motors, 1, kMaxMotors); }

void reset_slots(MotionState& m) {
  for (int s = 0; s < kMaxMotors; ++s)
    m.slots[static_cast<size_t>(s)] = SlotFormat{3, static_cast<uint16_t>(s), 1.0f};
}

void request_resend(CardCore& card) {
  MotionState& m = motion(card);
  const Session& s = card.state().session;
  ++m.counters.resend_requests;
  m.gap_statuses = 0;
  card.refuse_to(s.host, packet_id(card.config()), code::kResendBase | m.expected_sequence);
}

// Outputs a synchronized change switched stay as it left them until the
// header's word agrees: the host learns of the switch one status later.
void apply_header(CardCore& card, const DecodedPacket& p) {
  CardState& st = card.state();
  MotionState& m = st.motion;
  const uint64_t header = static_cast<uint64_t>(p.outputs[0]) | (static_cast<uint64_t>(p.outputs[1]) << 32);
  m.sync_owned &= ~(~(header ^ st.outputs));  // released where the header caught up
  st.outputs = (header & ~m.sync_owned) | (st.outputs & m.sync_owned);
  m.spindle_command = p.spindle;
  m.last_flags = p.flags;
  if (p.flags & 0x08) ++m.counters.flag_08;
  if (p.flags & 0x10) ++m.counters.flag_10;
  if (p.axis_format) m.slots = *p.axis_format;
  if (p.laser) m.laser.assign(p.laser->begin(), p.laser->end());
  if (p.thc) m.thc.assign(p.thc->begin(), p.thc->end());
  if (p.v0_thc) m.thc_v0.assign(p.v0_thc->begin(), p.v0_thc->end());
  if (!p.ladder.empty()) {
    m.ladder = p.ladder;
    apply_ladder_exchange(card, p.ladder.data(), p.ladder.size());
  }
  if (!p.ecat_bits.empty()) m.ecat_bits = p.ecat_bits;
  if (!p.ecat_values.empty()) m.ecat_values = p.ecat_values;
  take_ecat_blocks(card, p.ecat_bits, p.ecat_values);
}

void queue_sync(CardCore& card, const SyncChange& c) {
  MotionState& m = motion(card);
  if (m.pending_sync.size() >= MotionState::kSyncPendingMax) {
    ++m.sync_refused;
    return;
  }
  m.pending_sync.push_back(c);
}

void queue_vectors(CardCore& card, DecodedPacket& p) {
  MotionState& m = motion(card);
  for (const SyncChange& c : p.sync) queue_sync(card, c);
  int queued = 0;
  const uint64_t serial = ++m.packet_serial;
  for (DecodedVector& v : p.vectors) {
    if (static_cast<int>(m.fifo.size()) >= card.config().fifo_capacity) {
      ++m.counters.vectors_overflowed;
      card.state().latched_faults |= kFaultFifoOverflow;
      continue;
    }
    m.fifo.push_back(QueuedVector{v, serial});
    ++queued;
  }
  if (queued > 0) m.packet_remaining.push_back(queued);
  m.counters.vectors_queued += static_cast<uint64_t>(queued);
  m.last_value = p.value;
}

void note_arrival(CardCore& card) {
  MotionState& m = motion(card);
  if (card.state().drive_on && m.last_packet_tick >= 0) {
    const int64_t ms = static_cast<int64_t>(static_cast<double>(card.tick() - m.last_packet_tick) * 1000.0 /
                                            card.config().servo_hz);
    if (ms > kLateMessageMs) {
      ++m.counters.late_messages;
      card.send_card_message("####Tarvik milisec since last posStream:" + std::to_string(ms));
    }
  }
  m.last_packet_tick = card.tick();
}

void on_motion_packet(CardCore& card, const Datagram& d) {
  MotionState& m = motion(card);
  if (d.id != packet_id(card.config())) {
    ++m.counters.layout_refusals;
    card.refuse(d, code::kUnknownMessage);
    return;
  }
  DecodedPacket p;
  std::vector<std::string> problems;
  const bool usable = decode_motion_packet(d.data, d.size, axis_count(card.config()), &p, &problems);
  for (const std::string& text : problems) card.violation(text);
  if (!usable) {
    ++m.counters.dropped_packets;
    return;
  }
  ++m.counters.packets;
  note_arrival(card);
  if (p.count == 0) {
    apply_header(card, p);
    return;
  }
  if (!card.state().drive_on) {
    m.counters.vectors_while_disarmed += p.count;
    apply_header(card, p);
    return;
  }
  if (m.waiting_for_zero) {
    // After a probe trip the host restarts its stream at sequence 0; what it
    // sent before it learned of the trip is dropped without a resend request.
    if (p.sequence != 0) {
      ++m.counters.after_trip;
      return;
    }
    m.waiting_for_zero = false;
    m.expected_sequence = 0;
    m.numbering_started = false;
  }
  const int16_t ahead = static_cast<int16_t>(static_cast<uint16_t>(p.sequence - m.expected_sequence));
  if (ahead < 0) {
    ++m.counters.duplicates;
    return;
  }
  if (ahead > 0) {
    if (!m.gap_open) {
      m.gap_open = true;
      ++m.counters.gaps;
      request_resend(card);
    } else {
      ++m.counters.after_gap;
    }
    return;
  }
  m.gap_open = false;
  ++m.expected_sequence;
  ++m.counters.vector_packets;
  apply_header(card, p);
  queue_vectors(card, p);
}

void on_set_outputs(CardCore& card, const Datagram& d) {
  if (!card.check_length(d, 32)) return;
  card.check_zero(d, 20, 32, "tail");
  const SyncChange c{get_u32(d.data + 8), 0, 0, get_u32(d.data + 12), get_u32(d.data + 16)};
  if ((c.values & ~c.mask) != 0) card.violation("SET_OUTPUTS: values outside the mask");
  queue_sync(card, c);
}

void apply_sync_changes(CardCore& card, uint32_t number) {
  CardState& st = card.state();
  MotionState& m = st.motion;
  auto due = [number](const SyncChange& c) { return static_cast<int32_t>(c.vector - number) <= 0; };
  for (const SyncChange& c : m.pending_sync) {
    if (!due(c)) continue;
    ++m.counters.sync_changes;
    if (c.kind == 1) {
      m.ladder_bits = (m.ladder_bits & ~c.mask) | (c.values & c.mask);
      m.ladder_bits_mask |= c.mask;
      continue;
    }
    const int shift = c.word == 1 ? 32 : 0;
    const uint64_t mask = static_cast<uint64_t>(c.mask) << shift;
    const uint64_t values = static_cast<uint64_t>(c.values) << shift;
    st.outputs = (st.outputs & ~mask) | (values & mask);
    m.sync_switched |= mask;
    m.sync_owned |= mask;
  }
  m.pending_sync.erase(std::remove_if(m.pending_sync.begin(), m.pending_sync.end(), due),
                       m.pending_sync.end());
}

// Counts allowed per vector: the record's velocity (units/s) times its
// counts per unit over one vector period, with a margin for the host's
// rounding. 0: the card knows no velocity for the motor.
double step_limit(const CardCore& card, int motor) {
  const AxisRecord& a = card.state().motors[static_cast<size_t>(motor)].axis;
  if (!a.present || !(a.velocity > 0) || !(a.scale > 0)) return 0;
  const double hz = card.config().vector_hz > 0 ? card.config().vector_hz : card.config().servo_hz;
  return static_cast<double>(a.velocity) * static_cast<double>(a.scale) / hz * 1.02 + 1.0;
}

void check_step(CardCore& card, int motor, double from, double to, uint32_t number) {
  const double limit = step_limit(card, motor);
  const double step = std::fabs(to - from);
  if (!(limit > 0) || step <= limit) return;
  MotionState& m = motion(card);
  ++m.counters.overspeed_steps;
  Overspeed& worst = m.worst_overspeed;
  if (worst.motor < 0 || step / limit > worst.step / worst.limit)
    worst = Overspeed{card.tick(), number, motor, step, limit};
}

void execute(CardCore& card, const QueuedVector& q) {
  CardState& st = card.state();
  MotionState& m = st.motion;
  const DecodedVector& v = q.vector;
  const int a = axis_count(card.config());
  bool moved = false;
  std::array<double, kMaxMotors> before{};
  for (size_t i = 0; i < kMaxMotors; ++i) before[i] = st.motors[i].commanded;
  ExecutedVector record;
  record.tick = card.tick();
  record.clock_ns = card.clock_ns();
  record.number = v.number;
  record.line = v.line;
  for (int motor = 0; motor < std::min(card.config().motors, kMaxMotors); ++motor) {
    MotorState& ms = st.motors[static_cast<size_t>(motor)];
    ms.last_vector = static_cast<int32_t>(v.number);
    const SlotFormat& f = m.slots[static_cast<size_t>(motor)];
    if (motor < a && f.kind == 3 && f.source < a) {
      const double position = static_cast<double>(v.thousandths[f.source]) / 1000.0;
      if (position != ms.commanded) {
        moved = true;
        ms.last_move_tick = card.tick();
        check_step(card, motor, ms.commanded, position, v.number);
      }
      ms.commanded = ms.actual = ms.stepgen = ms.encoder = position;
    }
    record.position[static_cast<size_t>(motor)] = ms.commanded;
  }
  if (m.numbering_started && v.number != m.last_executed + 1) {
    ++m.counters.order_breaks;
    card.violation("executed vector numbers jump (a vector lost, repeated or out of order)");
  }
  m.numbering_started = true;
  m.last_executed = v.number;
  st.executing_line = v.line;
  apply_sync_changes(card, v.number);
  if (!m.packet_remaining.empty() && --m.packet_remaining.front() <= 0) m.packet_remaining.pop_front();
  ++m.counters.vectors_executed;
  if (m.executed.size() >= MotionState::kExecutedKept) m.executed.pop_front();
  m.executed.push_back(record);
  m.last_vector_moved = moved;
  m.underrun_sent = false;
  m.dry = false;
  card.run_vector_hooks(before);
}

void send_underrun(CardCore& card) {
  MotionState& m = motion(card);
  ++m.counters.underruns;
  m.underrun_sent = true;
  m.dry = true;
  if (m.underrun_ticks.size() >= MotionState::kLevelsKept) m.underrun_ticks.pop_front();
  m.underrun_ticks.push_back(card.tick());
  uint8_t out[12];
  put_u32(out, kFrameMagic);
  put_u32(out + 4, msg::kFifoUnderrun);
  put_u32(out + 8, m.last_executed);
  card.send_to_host(out, sizeof(out));
}

void run_spindles(CardCore& card) {
  CardState& st = card.state();
  MotionState& m = st.motion;
  const double dt = card.seconds_per_tick();
  const double step = kSpindleAccelRpmPerS * dt;
  for (size_t j = 0; j < kMaxSpindles; ++j) {
    SpindleRun& run = m.spindle[j];
    const SpindleSlot& slot = st.spindles.slots[j];
    const bool configured = st.spindles.present && slot.kind != 0;
    double target = static_cast<double>(m.spindle_command[j]);
    if (j == 0 && st.cycles.spindle0_rpm) target = *st.cycles.spindle0_rpm;
    if (!configured || run.stall) target = 0.0;
    if (!std::isfinite(target)) target = 0;
    run.rpm += std::clamp(target - run.rpm, -step, step);
    const double before = run.revolutions;
    run.revolutions += run.rpm / 60.0 * dt;
    if (!run.no_index && std::floor(run.revolutions) != std::floor(before)) ++run.index_pulses;
    st.spindle_rpm[j] = configured && slot.feedback && !run.no_encoder ? static_cast<float>(run.rpm) : 0.0f;
  }
}

void motion_tick(CardCore& card) {
  CardState& st = card.state();
  MotionState& m = st.motion;
  run_spindles(card);
  if (!st.drive_on) return;
  const int64_t timeout_ms = st.session.host_word == kHostWordLegacy ? card.config().legacy_link_timeout_ms
                                                                     : card.config().link_timeout_ms;
  if (m.last_packet_tick >= 0 &&
      card.tick() - m.last_packet_tick > card.ticks_for_ms(static_cast<double>(timeout_ms))) {
    ++m.counters.link_timeouts;
    st.latched_faults |= kFaultLinkTimeout;
    card.disarm();
    return;
  }
  if (cycle_owns_motion(st.cycles)) {
    ++m.counters.cycle_ticks;
    return;
  }
  if (!m.fifo.empty()) {
    const QueuedVector q = m.fifo.front();
    m.fifo.pop_front();
    execute(card, q);
  } else if (m.last_vector_moved && !m.underrun_sent) {
    send_underrun(card);
  }
  if (m.fifo.empty() && m.dry) ++m.counters.dry_ticks;
}

void fill_motion_status(const CardCore& card, uint8_t* s) {
  const MotionState& m = card.state().motion;
  put_i32(s + 36, static_cast<int32_t>(m.fifo.size()));
  put_u16(s + 40, static_cast<uint16_t>(std::min<size_t>(m.packet_remaining.size(), 0xFFFF)));
  put_u32(s + 200, m.last_executed);
  put_u16(s + 204, static_cast<uint16_t>(m.pending_sync.size()));
  put_u16(s + 206, m.sync_refused);
  put_u64(s + 208, m.sync_switched);
}

void after_status(CardCore& card) {
  // A gap still open is asked for again after every second status report.
  MotionState& m = motion(card);
  if (m.gap_open && ++m.gap_statuses >= 2) request_resend(card);
  // The level each status reported, for the tests.
  if (m.fifo_levels.size() >= MotionState::kLevelsKept) m.fifo_levels.pop_front();
  m.fifo_levels.push_back(static_cast<int32_t>(m.fifo.size()));
}

void on_motion_reset(CardCore& card, ResetReason reason) {
  MotionState& m = motion(card);
  if (reason == ResetReason::kReboot) {
    m = MotionState{};
    reset_slots(m);
    return;
  }
  m.fifo.clear();
  m.packet_remaining.clear();
  m.last_vector_moved = false;
  m.underrun_sent = false;
  m.dry = false;
  if (reason == ResetReason::kDisarm) return;
  // A new session or an arm: the stream starts again at sequence 0.
  m.expected_sequence = 0;
  m.gap_open = false;
  m.waiting_for_zero = false;
  m.numbering_started = false;
  m.pending_sync.clear();
  m.last_packet_tick = reason == ResetReason::kArm ? card.tick() : -1;
}

}  // namespace

void register_motion_area(CardCore& card) {
  reset_slots(card.state().motion);
  card.add_handler(msg::kMotionPacket, "MOTION_PACKET", on_motion_packet);
  card.add_handler(msg::kMotionPacketV0, "MOTION_PACKET_V0", on_motion_packet);
  card.add_handler(msg::kSetOutputs, "SET_OUTPUTS", on_set_outputs);
  card.add_tick_hook(motion_tick);
  card.add_status_filler(fill_motion_status);
  card.add_status_hook(after_status);
  card.add_reset_hook(on_motion_reset);
}

}  // namespace bx::simcard
