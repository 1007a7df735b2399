/*
 * Turns the host's datagrams and servo ticks into replies, status reports and changes of the
 * card's state. A datagram passes the frame check, the journal, the bootloader filter and the
 * injected answers before the handler table picks the function that deals with it. A tick runs the
 * areas' hooks, then the safety checks, then the status reports if a session is due one. The areas
 * share one configuration and one state; arming, disarming, a new session and a reboot change that
 * state first and then run the reset hooks. Areas must be registered before datagrams arrive,
 * since an id without a handler is refused as unknown.
 */
#include "card_core.h"

#include <algorithm>
#include <cmath>

#include "wire.h"

namespace bx::simcard {

// The configured inputs are only the starting levels; a reboot keeps the current ones. The outbox
// is not owned and may be null, in which case datagrams are counted but go nowhere.
CardCore::CardCore(const SimCardConfig& config, Outbox* outbox) : config_(config), outbox_(outbox) {
  state_.inputs = config_.inputs;
}

// Rounds to the nearest tick: at 1000 Hz, 2.6 ms gives 3 ticks, and 0.2 ms gives 1 instead of 0.
int64_t CardCore::ticks_for_ms(double ms) const {
  return std::max<int64_t>(1, std::llround(ms * config_.servo_hz / 1000.0));
}

uint32_t CardCore::timestamp() const {
  // Written as a negated test so that a NaN also gives 0.
  if (!(config_.tick_us > 0)) return 0;
  const double us = static_cast<double>(tick_) * 1e6 / config_.servo_hz;
  // Goes through 64 bits so that a long run wraps at 32 bits. At 1000 Hz with tick_us 50, tick
  // 5000 is 5000000 us and gives 100000.
  return static_cast<uint32_t>(static_cast<uint64_t>(us / config_.tick_us));
}

// Registering an id again replaces its earlier entry. The name pointer is stored, not copied, so
// it must outlive the card.
void CardCore::add_handler(uint16_t id, const char* name, Handler handler, bool needs_session) {
  handlers_[id] = Entry{handler, name, needs_session};
}

// Gives an empty string for an unknown id, not null, so the violation texts can build a
// std::string from it.
const char* CardCore::message_name(uint16_t id) const {
  const auto it = handlers_.find(id);
  return it == handlers_.end() ? "" : it->second.name;
}

// Copies the bytes, because the datagram only points at its data. When the journal is full the
// oldest entry goes.
void CardCore::record(const Datagram& d, int64_t now_ns) {
  ++counters_.received;
  ++received_per_id_[d.id];
  if (journal_.size() >= kJournalCapacity) journal_.pop_front();
  // A busy card takes datagrams in late; the journal keeps when they came.
  journal_.push_back(JournalEntry{d.arrived_ns >= 0 ? d.arrived_ns : now_ns, tick_, d.id_word, d.from,
                                  std::vector<uint8_t>(d.data, d.data + d.size)});
}

void CardCore::clear_journal() { journal_.clear(); }

uint64_t CardCore::received_of(uint16_t id) const {
  const auto it = received_per_id_.find(id);
  return it == received_per_id_.end() ? 0 : it->second;
}

// Replies and refusals count here too, under the low 16 bits of their id word.
uint64_t CardCore::sent_of(uint16_t id) const {
  const auto it = sent_per_id_.find(id);
  return it == sent_per_id_.end() ? 0 : it->second;
}

void CardCore::receive(const Datagram& in, int64_t now_ns) {
  // Comes before any counting, so what a deaf card misses appears in neither the counters nor the
  // journal.
  if (state_.boot.restarting || state_.boot.silent) return;  // restarting, or struck dumb by a test
  // The size is tested first, so the magic and the id word are read only from a datagram that
  // holds them.
  if (in.size < 8 || get_u32(in.data) != kFrameMagic) {
    ++counters_.malformed;
    violation(in.size < 8 ? "datagram shorter than its 8-byte header" : "datagram without the frame magic");
    return;
  }
  Datagram d = in;
  d.id_word = get_u32(d.data + 4);
  d.id = static_cast<uint16_t>(d.id_word & 0xFFFF);
  // Recorded before the filters below, so ignored and refused requests are journalled too. The
  // bootloader's end handler relies on its own request being the last entry.
  record(d, now_ns);
  // Only counted: the request is still handled by its low 16 bits.
  if ((d.id_word & 0xFFFF0000u) != 0) {
    violation("a request's id word carries bits beyond the message id");
  }
  if (config_.bootloader && !bootloader_speaks(d.id)) return;  // the bootloader speaks nothing else
  // Comes before the table lookup, so an injected answer also works for an id that has no handler.
  if (take_injected(d)) return;

  const auto it = handlers_.find(d.id);
  if (it == handlers_.end()) {
    ++counters_.unknown_ids;
    refuse(d, code::kUnknownMessage);
    return;
  }
  if (it->second.needs_session && !state_.session.active) {
    ++counters_.without_session;
    // A stream that outlives the card's session is dropped without an answer;
    // a request is told why it was refused.
    if (d.id != msg::kMotionPacket && d.id != msg::kMotionPacketV0) refuse(d, code::kSessionMismatch);
    return;
  }
  it->second.handler(*this, d);
}

// An entry with count 2 answers twice: remaining goes from 2 to 1, then to 0 and is erased. A
// remaining of -1 is not counted down and stays until replaced or cleared.
bool CardCore::take_injected(const Datagram& d) {
  for (auto it = injected_.begin(); it != injected_.end(); ++it) {
    if (it->id != d.id) continue;
    if (it->refuse) {
      ++counters_.injected_refusals;
      refuse(d, it->code);
    } else {
      ++counters_.injected_ignores;
    }
    if (it->remaining > 0 && --it->remaining == 0) injected_.erase(it);
    return true;
  }
  return false;
}

// Keeps at most one entry per id, the newest. A count of 0 just removes the old one.
void CardCore::inject_answer(uint16_t id, bool refuse, uint32_t code, int count) {
  injected_.erase(
      std::remove_if(injected_.begin(), injected_.end(), [&](const InjectedAnswer& a) { return a.id == id; }),
      injected_.end());
  if (count != 0) injected_.push_back(InjectedAnswer{id, refuse, code, count < 0 ? -1 : count});
}

void CardCore::send(const platform::UdpPeer& to, const uint8_t* data, size_t size) {
  ++counters_.sent;
  // Anything shorter than 8 bytes has no id word to count under.
  if (size >= 8) ++sent_per_id_[static_cast<uint16_t>(get_u32(data + 4) & 0xFFFF)];
  if (outbox_ != nullptr) outbox_->send(to, data, size);
}

void CardCore::send_to_host(const uint8_t* data, size_t size) {
  if (state_.session.active) send(state_.session.host, data, size);
}

// Overwrites the first 8 bytes of data, so a caller's own fields start at byte 8 and the buffer
// must hold at least the header.
void CardCore::reply(const Datagram& request, uint8_t* data, size_t size) {
  put_u32(data, kFrameMagic);
  put_u32(data + 4, request.id | kReplyBit);
  send(request.from, data, size);
}

void CardCore::acknowledge(const Datagram& request) {
  uint8_t out[12] = {};
  reply(request, out, sizeof(out));
}

void CardCore::refuse(const Datagram& request, uint32_t code) { refuse_to(request.from, request.id, code); }

void CardCore::refuse_to(const platform::UdpPeer& to, uint16_t id, uint32_t code) {
  uint8_t out[12];
  put_u32(out, kFrameMagic);
  put_u32(out + 4, id | kReplyBit | kErrorBit);
  put_u32(out + 8, code);
  ++counters_.refusals;
  send(to, out, sizeof(out));
}

void CardCore::send_card_message(const std::string& text) {
  uint8_t out[kMaxDatagram] = {};
  // Longer text is cut so that the 10 bytes of header and length still fit. The length at byte 8
  // is that of the cut text, and no terminator is sent.
  const size_t n = std::min(text.size(), kMaxDatagram - 10);
  put_u32(out, kFrameMagic);
  put_u32(out + 4, msg::kCardMessage);
  put_u16(out + 8, static_cast<uint16_t>(n));
  std::copy_n(text.data(), n, out + 10);
  send_to_host(out, 10 + n);
}

void CardCore::violation(const std::string& text) {
  ++counters_.violations;
  ++violation_texts_[text];
}

// A datagram that is too long is a violation but still readable. With 12 expected, 16 bytes gives
// true and 8 bytes gives false.
bool CardCore::check_length(const Datagram& d, size_t expected) {
  if (d.size == expected) return true;
  violation(std::string(message_name(d.id)) + " is " + std::to_string(d.size) + " bytes, expected " +
            std::to_string(expected));
  return d.size >= expected;
}

void CardCore::check_zero(const Datagram& d, size_t from, size_t to, const char* field) {
  // The range is cut at the datagram's end so that a short one is not read past it. The text names
  // the last byte inclusively: 8 to 12 shows as 8-11.
  if (!all_zero(d.data, from, std::min(to, d.size))) {
    violation(std::string(message_name(d.id)) + ": " + field + " (bytes " + std::to_string(from) + "-" +
              std::to_string(to - 1) + ") not zero");
  }
}

void CardCore::run_reset_hooks(ResetReason reason) {
  for (ResetHook hook : reset_hooks_) hook(*this, reason);
}

// The hooks run last, so they see the new mask and the cleared faults.
void CardCore::arm(uint16_t mask) {
  state_.drive_on = true;
  state_.enabled_mask = mask;
  state_.latched_faults = 0;
  state_.extended_error = 0;
  ++counters_.arms;
  run_reset_hooks(ResetReason::kArm);
}

// The hooks run even when the drive was already off; only the counter needs a real change from on
// to off.
void CardCore::disarm() {
  const bool was_on = state_.drive_on;
  state_.drive_on = false;
  state_.enabled_mask = 0;
  if (was_on) ++counters_.disarms;
  run_reset_hooks(ResetReason::kDisarm);
}

void CardCore::start_session(uint32_t id, const platform::UdpPeer& host, uint32_t period_ms,
                             uint32_t host_word) {
  Session& s = state_.session;
  s.active = true;
  s.id = id;
  s.host = host;
  s.period_ms = period_ms;
  s.host_word = host_word;
  s.status_period_ticks = ticks_for_ms(period_ms);
  // The first report comes on the next tick, not after a full period. A session started at tick
  // 500 with a 10-tick period reports at 501, 511 and 521.
  s.next_status_tick = tick_ + 1;
  ++counters_.sessions;
  // The drive goes off without a call to disarm, so this does not count as a disarm and the hooks
  // see kNewSession.
  state_.drive_on = false;
  state_.enabled_mask = 0;
  run_reset_hooks(ResetReason::kNewSession);
}

// Replaces the whole state and puts back what a power cycle does not change. The tick count,
// counters, journal and injected answers lie outside the state and carry on.
void CardCore::reboot() {
  const SimCardConfig config = config_;
  const ReportOverrides overrides = state_.overrides;
  const bool estop = state_.estop, keylock = state_.keylock;
  const std::array<uint32_t, 3> inputs = state_.inputs;
  const auto home_switch = state_.home_switch;
  const auto surface = state_.cycles.probe.surface;
  // Holds the flash and any restart in progress, so it has to survive the reset.
  BootloaderState boot = std::move(state_.boot);
  state_ = CardState{};
  state_.boot = std::move(boot);
  state_.inputs = inputs;  // the machine's switches and surfaces stay as they are
  state_.home_switch = home_switch;
  state_.cycles.probe.surface = surface;
  state_.estop = estop;
  state_.keylock = keylock;
  state_.overrides = overrides;
  config_ = config;
  run_reset_hooks(ResetReason::kReboot);
}

bool CardCore::input(int n) const {
  // Three words of 32 inputs. Input 37 is bit 5 of word 1; an index outside 0 to 95 reads as off.
  if (n < 0 || n >= 96) return false;
  return ((state_.inputs[static_cast<size_t>(n / 32)] >> (n % 32)) & 1u) != 0;
}

bool CardCore::input_word_active(uint16_t word) const {
  // Must be tested first: taken as an active-low word it would name input 32767, which reads as
  // off and would come out active.
  if (word == 0xFFFF) return false;
  const bool active_low = (word & 0x8000) != 0;
  const bool level = input(word & 0x7FFF);
  return active_low ? !level : level;
}

// The order matters: the safety checks see what the hooks did in this tick, and a report in the
// same tick already shows a drive they dropped.
void CardCore::run_tick() {
  ++tick_;
  ++counters_.ticks;
  for (TickHook hook : tick_hooks_) hook(*this);
  safety_checks();
  Session& s = state_.session;
  if (s.active && tick_ >= s.next_status_tick) {
    emit_status();
    s.next_status_tick = tick_ + s.status_period_ticks;
  }
}

// The card drops its drive by itself on E-stop, on the operator key-lock and
// on a hard limit of an enabled motor that has just become active.
void CardCore::safety_checks() {
  bool limit_tripped = false;
  // Limits the loop to the motor array when more motors are configured.
  const int n = std::min(config_.motors, kMaxMotors);
  for (int m = 0; m < n; ++m) {
    MotorState& ms = state_.motors[static_cast<size_t>(m)];
    const bool lo = ms.axis.present && input_word_active(ms.axis.limit_lo);
    const bool hi = ms.axis.present && input_word_active(ms.axis.limit_hi);
    const bool enabled = m < 16 && ((state_.enabled_mask >> m) & 1u) != 0;
    // Only a limit that has just become active trips, so a machine standing on a limit switch can
    // be armed and driven off it. Motors from 16 up have no bit in the mask.
    if (enabled && ((lo && !ms.limit_lo_was) || (hi && !ms.limit_hi_was))) limit_tripped = true;
    // Updated with the drive off as well, so a switch reached while disarmed does not count as new
    // after arming.
    ms.limit_lo_was = lo;
    ms.limit_hi_was = hi;
  }
  // E-stop and key-lock are levels, not edges: arming while either is on lasts only until this
  // check.
  if (state_.drive_on && (state_.estop || state_.keylock || limit_tripped)) disarm();
}

void CardCore::emit_status() {
  // MOTOR_STATUS first: a limit bit reaches the host before the disarm it caused.
  uint8_t motor[kMaxDatagram] = {};
  put_u32(motor, kFrameMagic);
  put_u32(motor + 4, msg::kMotorStatus);
  size_t len = 8;
  for (const MotorValueSource& source : motor_values_) {
    // Cut to 20 bits so that it cannot run into the count above it in the header word.
    const uint32_t mask = source.mask(*this) & 0xFFFFF;
    if (mask == 0) continue;
    const int count = __builtin_popcount(mask);
    // Leaves room for the header word, the values and the 4-byte end mark. The first source that
    // does not fit ends the list, so later ones are left out too.
    if (len + 4 + static_cast<size_t>(count) * source.size + 4 > kMaxDatagram) break;
    // Type 2 for motors 0 and 2 has mask 5 and count 2, which gives 0x20200005. The values follow
    // in rising motor order.
    put_u32(motor + len,
            (static_cast<uint32_t>(source.type) << 28) | (static_cast<uint32_t>(count) << 20) | mask);
    len += 4;
    for (int m = 0; m < 20; ++m) {
      if (((mask >> m) & 1u) == 0) continue;
      source.put(*this, m, motor + len);
      len += source.size;
    }
  }
  // Sources with an empty mask were skipped, so no real header word is 0 and the end mark cannot
  // be mistaken for one.
  put_u32(motor + len, 0);  // end of the stream
  len += 4;
  send_to_host(motor, len);

  uint8_t system[224] = {};
  put_u32(system, kFrameMagic);
  put_u32(system + 4, msg::kSystemStatus);
  for (StatusFiller filler : status_fillers_) filler(*this, system);
  // The test's overrides come last, over what every area wrote.
  const ReportOverrides& o = state_.overrides;
  // A bit that is in both overrides ends up clear.
  put_u32(system + 8, (get_u32(system + 8) | o.status_set) & ~o.status_clear);
  if (o.fifo_level) put_i32(system + 36, *o.fifo_level);
  if (o.command_level >= 0) put_u16(system + 40, static_cast<uint16_t>(o.command_level));
  if (o.command_capacity >= 0) put_i32(system + 44, o.command_capacity);
  ++counters_.status_reports;
  // A test can shorten the report, but the 8-byte header is kept and the buffer's 224 bytes are
  // the upper limit.
  send_to_host(system, static_cast<size_t>(std::clamp(o.status_bytes, 8, static_cast<int>(sizeof(system)))));

  // Counted down after the reports went out, so the number set is a number of reports, not ticks.
  for (MotorState& ms : state_.motors)
    if (ms.bad_position_reports > 0) --ms.bad_position_reports;
  for (StatusHook hook : status_hooks_) hook(*this);
}

void move_motor(CardCore& card, int motor, double position) {
  if (motor < 0 || motor >= kMaxMotors) return;
  MotorState& ms = card.state().motors[static_cast<size_t>(motor)];
  // Moving to the position already commanded does not count as motion.
  if (position != ms.commanded) ms.last_move_tick = card.tick();
  ms.commanded = ms.actual = ms.stepgen = ms.encoder = position;
}

// The result is finite and above 0 even for a missing record or a bad motor index, so callers can
// divide by it.
double motor_scale(const CardCore& card, int motor) {
  if (motor < 0 || motor >= kMaxMotors) return 1;
  const AxisRecord& a = card.state().motors[static_cast<size_t>(motor)].axis;
  return a.present && std::isfinite(a.scale) && a.scale > 0 ? a.scale : 1.0;
}

bool motor_enabled(const CardCore& card, int motor) {
  const CardState& s = card.state();
  // The mask has 16 bits, so motors from 16 up are not enabled.
  return s.drive_on && motor >= 0 && motor < 16 && ((s.enabled_mask >> motor) & 1u) != 0;
}

bool motor_moving(const CardCore& card, int motor) {
  if (motor < 0 || motor >= kMaxMotors) return false;
  // A motor that moved at tick 100 counts as moving up to tick 109.
  return card.tick() - card.state().motors[static_cast<size_t>(motor)].last_move_tick < 10;
}

// Hooks and fillers are appended to their lists, so this order is also the order in which they
// run, and a later status filler can overwrite an earlier one's bytes.
void register_all_areas(CardCore& card) {
  register_session_area(card);
  register_configuration_area(card);
  register_status_area(card);
  register_motion_area(card);
  register_homing_area(card);
  register_probe_area(card);
  register_rigid_tap_area(card);
  register_threading_area(card);
  register_tuning_area(card);
  register_ethercat_area(card);
  register_scope_area(card);
  register_thc_area(card);
  register_ladder_area(card);
  register_bootloader_area(card);
}

}  // namespace bx::simcard
