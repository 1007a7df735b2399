#pragma once
// The simulated card without sockets or threads: it takes datagrams and servo
// ticks and emits datagrams through an Outbox. Each area of the card (session,
// configuration, status, motion, cycles, ...) lives in its own file and plugs
// into one dispatch table of message handlers, a list of per-tick hooks, a
// list of SYSTEM_STATUS fillers, a list of MOTOR_STATUS value sources and a
// list of reset hooks; a new area registers its own and touches nothing else.
//
// It is also the conformance checker of the host's wire format: every message
// is decoded strictly, and each deviation (a wrong length, a non-zero reserved
// field, a value out of range) is counted under a text that names it.
//
// Not thread-safe: SimCard serialises every call under its mutex.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "card_state.h"
#include "sim_config.h"

namespace bx::simcard {

// One datagram as it reached the card.
struct Datagram {
  const uint8_t* data = nullptr;
  size_t size = 0;
  platform::UdpPeer from;
  uint32_t id_word = 0;
  uint16_t id = 0;          // low 16 bits of the id word
  int64_t arrived_ns = -1;  // since the card started, when it reached the socket; -1: when taken in
};

// Where the card's datagrams go (SimCard applies link faults and sends them).
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void send(const platform::UdpPeer& to, const uint8_t* data, size_t size) = 0;
};

// Why the card drops its drive or its stream state.
enum class ResetReason {
  kNewSession,  // SET_SESSION_ID: drive off, motion flushed, sequence 0 expected
  kArm,         // ENABLE_DRIVE on: motion flushed, sequence 0 expected
  kDisarm,      // drive off: by the host, E-stop, key-lock, a limit, a fault or the link watch
  kReboot,      // power cycle: everything the host downloaded is gone
};

// A received datagram kept for the tests (bounded journal).
struct JournalEntry {
  int64_t time_ns = 0;  // since the card started, when it reached the card's socket
  int64_t tick = 0;
  uint32_t id_word = 0;
  platform::UdpPeer from;
  std::vector<uint8_t> bytes;
};

struct CardCounters {
  uint64_t received = 0;         // datagrams the card took in (after injected loss)
  uint64_t sent = 0;             // datagrams the card emitted (before injected loss)
  uint64_t refusals = 0;         // refusals sent
  uint64_t unknown_ids = 0;      // refused with 100
  uint64_t without_session = 0;  // refused with 351 (or dropped) for want of a session
  uint64_t malformed = 0;        // too short to read, or without the frame magic
  uint64_t violations = 0;       // conformance violations, all kinds
  uint64_t injected_refusals = 0;
  uint64_t injected_ignores = 0;
  uint64_t status_reports = 0;  // SYSTEM_STATUS datagrams sent
  uint64_t ticks = 0;
  uint64_t arms = 0;
  uint64_t disarms = 0;
  uint64_t sessions = 0;
};

class CardCore;

using Handler = void (*)(CardCore& card, const Datagram& d);
using TickHook = void (*)(CardCore& card);
using StatusFiller = void (*)(const CardCore& card, uint8_t* status);  // the 224-byte SYSTEM_STATUS
using ResetHook = void (*)(CardCore& card, ResetReason reason);
using StatusHook = void (*)(CardCore& card);  // after each status report went out
// After each vector the FIFO ran; before holds every motor's commanded position before it.
using VectorHook = void (*)(CardCore& card, const std::array<double, kMaxMotors>& before);
// One MOTOR_STATUS value type: which motors carry it, and each motor's value.
struct MotorValueSource {
  uint8_t type = 0;
  uint8_t size = 0;  // 2, 4 or 8 bytes
  uint32_t (*mask)(const CardCore& card) = nullptr;
  void (*put)(const CardCore& card, int motor, uint8_t* out) = nullptr;
};

class CardCore {
 public:
  CardCore(const SimCardConfig& config, Outbox* outbox);

  // --- driven by SimCard ---
  void receive(const Datagram& d, int64_t now_ns);
  void run_tick();  // one servo tick: hooks, safety checks, status when due
  void reboot();

  // The card's own address and port (the IDENTIFY reply names the address).
  void set_self(const platform::UdpPeer& self) { self_ = self; }
  const platform::UdpPeer& self() const { return self_; }

  // --- time ---
  int64_t tick() const { return tick_; }
  // The monotonic clock (ns) when the current tick ran; SimCard sets it
  // before each tick, so observers can set the card's work against host times.
  int64_t clock_ns() const { return clock_ns_; }
  void set_clock_ns(int64_t ns) { clock_ns_ = ns; }
  double seconds_per_tick() const { return 1.0 / config_.servo_hz; }
  // Milliseconds as whole ticks, at least 1.
  int64_t ticks_for_ms(double ms) const;
  // The card's time stamp (SYSTEM_STATUS bytes 52 and 56) at the current tick.
  uint32_t timestamp() const;

  // --- registration (areas call these from their register function) ---
  void add_handler(uint16_t id, const char* name, Handler handler, bool needs_session = true);
  void add_tick_hook(TickHook hook) { tick_hooks_.push_back(hook); }
  void add_status_filler(StatusFiller filler) { status_fillers_.push_back(filler); }
  void add_motor_value(const MotorValueSource& source) { motor_values_.push_back(source); }
  void add_reset_hook(ResetHook hook) { reset_hooks_.push_back(hook); }
  void add_status_hook(StatusHook hook) { status_hooks_.push_back(hook); }
  void add_vector_hook(VectorHook hook) { vector_hooks_.push_back(hook); }
  void run_vector_hooks(const std::array<double, kMaxMotors>& before) {
    for (VectorHook hook : vector_hooks_) hook(*this, before);
  }
  const char* message_name(uint16_t id) const;

  // --- for handlers ---
  SimCardConfig& config() { return config_; }
  const SimCardConfig& config() const { return config_; }
  CardState& state() { return state_; }
  const CardState& state() const { return state_; }
  CardCounters& counters() { return counters_; }
  const CardCounters& counters() const { return counters_; }

  // Sends bytes whose id word is already written.
  void send(const platform::UdpPeer& to, const uint8_t* data, size_t size);
  // To the session's host; nothing without a session.
  void send_to_host(const uint8_t* data, size_t size);
  // Writes magic and id | REPLY_BIT into data and sends it to the request's sender.
  void reply(const Datagram& request, uint8_t* data, size_t size);
  // A 12-byte acknowledgement (reply header, 0 at byte 8).
  void acknowledge(const Datagram& request);
  // A refusal: magic, id | REPLY_BIT | ERROR_BIT, the code at byte 8.
  void refuse(const Datagram& request, uint32_t code);
  void refuse_to(const platform::UdpPeer& to, uint16_t id, uint32_t code);
  void send_card_message(const std::string& text);

  // Counts one conformance violation under its text.
  void violation(const std::string& text);
  // A length check: a violation when size differs; true when the fields can be read.
  bool check_length(const Datagram& d, size_t expected);
  // A violation for each non-zero byte range [from, to) of a reserved field.
  void check_zero(const Datagram& d, size_t from, size_t to, const char* field);

  // Drive changes; every one runs the reset hooks.
  void arm(uint16_t mask);
  void disarm();
  void start_session(uint32_t id, const platform::UdpPeer& host, uint32_t period_ms, uint32_t host_word);

  // A digital input's state for an input word (index in bits 0-14, bit 15 active-low); false for none.
  bool input_word_active(int16_t word) const { return input_word_active(static_cast<uint16_t>(word)); }
  bool input_word_active(uint16_t word) const;
  bool input(int n) const;

  // --- injected answers ---
  void inject_answer(uint16_t id, bool refuse, uint32_t code, int count);  // count < 0: always
  void clear_injected_answers() { injected_.clear(); }

  // --- observation ---
  const std::map<std::string, uint64_t>& violation_texts() const { return violation_texts_; }
  const std::deque<JournalEntry>& journal() const { return journal_; }
  uint64_t received_of(uint16_t id) const;
  const std::map<uint16_t, uint64_t>& received_per_id() const { return received_per_id_; }
  const std::map<uint16_t, uint64_t>& sent_per_id() const { return sent_per_id_; }
  uint64_t sent_of(uint16_t id) const;
  void clear_journal();

  static constexpr size_t kJournalCapacity = 4096;

 private:
  struct Entry {
    Handler handler = nullptr;
    const char* name = "";
    bool needs_session = true;
  };
  struct InjectedAnswer {
    uint16_t id;
    bool refuse;
    uint32_t code;
    int remaining;
  };

  void record(const Datagram& d, int64_t now_ns);
  bool take_injected(const Datagram& d);
  void run_reset_hooks(ResetReason reason);
  void safety_checks();
  void emit_status();

  SimCardConfig config_;
  Outbox* outbox_;
  CardState state_;
  CardCounters counters_;
  int64_t tick_ = 0;
  int64_t clock_ns_ = 0;
  platform::UdpPeer self_;

  std::map<uint16_t, Entry> handlers_;
  std::vector<TickHook> tick_hooks_;
  std::vector<StatusFiller> status_fillers_;
  std::vector<MotorValueSource> motor_values_;
  std::vector<ResetHook> reset_hooks_;
  std::vector<StatusHook> status_hooks_;
  std::vector<VectorHook> vector_hooks_;
  std::vector<InjectedAnswer> injected_;

  std::map<std::string, uint64_t> violation_texts_;
  std::deque<JournalEntry> journal_;
  std::map<uint16_t, uint64_t> received_per_id_;
  std::map<uint16_t, uint64_t> sent_per_id_;
};

// The areas of the card; each adds its handlers and hooks.
void register_session_area(CardCore& card);
void register_configuration_area(CardCore& card);
void register_status_area(CardCore& card);
void register_motion_area(CardCore& card);
void register_homing_area(CardCore& card);
void register_probe_area(CardCore& card);
void register_rigid_tap_area(CardCore& card);
void register_threading_area(CardCore& card);
void register_tuning_area(CardCore& card);
void register_ethercat_area(CardCore& card);

// The EtherCAT output blocks of one motion packet (each as sent, empty when absent).
void take_ecat_blocks(CardCore& card, const std::vector<uint8_t>& bits, const std::vector<uint8_t>& values);
void register_scope_area(CardCore& card);
// Writes value (size bytes, little-endian) into the card's variable memory;
// false outside it.
bool poke_scope_memory(CardCore& card, uint32_t address, uint64_t value, uint32_t size);
void register_thc_area(CardCore& card);
// ABORT_SEQ ends the card's torch-height control: Z stays where it is.
void stop_thc(CardCore& card);
void register_ladder_area(CardCore& card);
void register_bootloader_area(CardCore& card);
// True for the messages the card's bootloader answers.
bool bootloader_speaks(uint16_t id);

// Moves a motor to position (counts) as a cycle does: commanded, actual,
// step generator and encoder together, noted as moving when it changed.
void move_motor(CardCore& card, int motor, double position);
// The counts per unit of a motor's downloaded record (1 when it has none).
double motor_scale(const CardCore& card, int motor);
// True when the motor is armed on the card.
bool motor_enabled(const CardCore& card, int motor);
// True when the motor changed position within the last few ticks.
bool motor_moving(const CardCore& card, int motor);

// Every area of the card, in the order they hook in.
void register_all_areas(CardCore& card);

}  // namespace bx::simcard
